// One facade call: the service object taken for the length of the call, the
// part of the common prologue the method runs, then its operation; and the
// macro that writes a facade method from its row of the method table.

#ifndef TOLVA_ENGINE_API_METHOD_DISPATCH_H_
#define TOLVA_ENGINE_API_METHOD_DISPATCH_H_

#include <functional>
#include <memory>

#include <grpcpp/support/status.h>

#include "engine/api/grpc_status.h"
#include "engine/api/service_views.h"
#include "engine/host/status.h"

namespace tolva {

class TolvaService;

// The part of the common prologue a method runs (see control_methods.h).
enum class Prologue {
  kNone,
  kMutex,
  kFull,
  kGuardFirst,
};

using ServiceOperation = std::function<Status(ServiceViews& views)>;

// Runs `operation` on the service after `prologue`, holding the service (and
// the mutex, where the prologue takes it) until the operation returns.
// 14 "server is closing" once the service is gone; the guard's refusal when
// it refuses.
grpc::Status Dispatch(const std::weak_ptr<TolvaService>& service, Prologue prologue,
                      const ServiceOperation& operation);

}  // namespace tolva

// Defines `facade::method` from one row of the method table. The facade has
// a member `service_`, the weak reference to the service.
#define TOLVA_DEFINE_FACADE_METHOD(facade, method, request_type, reply_type, prologue, ...)     \
  grpc::Status facade::method(grpc::ServerContext* context, const tvapi::request_type* request, \
                              tvapi::reply_type* reply) {                                       \
    TOLVA_ANSWER_##prologue(__VA_ARGS__)                                                        \
  }
#define TOLVA_ANSWER_kUnserved(...) return ::tolva::ToGrpcStatus(__VA_ARGS__);
#define TOLVA_ANSWER_kNone(...) TOLVA_ANSWER_SERVED(kNone, __VA_ARGS__)
#define TOLVA_ANSWER_kMutex(...) TOLVA_ANSWER_SERVED(kMutex, __VA_ARGS__)
#define TOLVA_ANSWER_kFull(...) TOLVA_ANSWER_SERVED(kFull, __VA_ARGS__)
#define TOLVA_ANSWER_kGuardFirst(...) TOLVA_ANSWER_SERVED(kGuardFirst, __VA_ARGS__)
#define TOLVA_ANSWER_SERVED(prologue, ...)                                                         \
  return ::tolva::Dispatch(service_, ::tolva::Prologue::prologue,                                  \
                           [&]([[maybe_unused]] ::tolva::ServiceViews& views) -> ::tolva::Status { \
                             return __VA_ARGS__;                                                   \
                           });

// Declares the facade method of one row.
#define TOLVA_DECLARE_FACADE_METHOD(method, request_type, reply_type, prologue, ...)    \
  grpc::Status method(grpc::ServerContext* context, const tvapi::request_type* request, \
                      tvapi::reply_type* reply) override;

#endif  // TOLVA_ENGINE_API_METHOD_DISPATCH_H_

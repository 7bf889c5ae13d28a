// The public control service: one thin facade per method, written from the
// method table (control_methods.h). Each takes its weak reference to
// TolvaService for the length of the call, runs its part of the common
// prologue and answers with its operation; a handful of methods answer a
// fixed status.

#ifndef TOLVA_ENGINE_API_PUBLIC_SERVICE_H_
#define TOLVA_ENGINE_API_PUBLIC_SERVICE_H_

#include <memory>

#include "engine/api/control_methods.h"
#include "engine/api/method_dispatch.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolva {

class TolvaService;

class TolvaPublicService : public tvapi::TolvaAPIPublic::Service {
 public:
  explicit TolvaPublicService(const std::shared_ptr<TolvaService>& service);

  TOLVA_PUBLIC_METHODS(TOLVA_DECLARE_FACADE_METHOD)

 private:
  const std::weak_ptr<TolvaService> service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_PUBLIC_SERVICE_H_

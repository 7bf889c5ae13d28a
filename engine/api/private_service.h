// The private control service (used by the command-line tool): facades of
// Test, ExtendedVersion and ExtendedVirtualDriveCreate, written from the
// method table (control_methods.h).

#ifndef TOLVA_ENGINE_API_PRIVATE_SERVICE_H_
#define TOLVA_ENGINE_API_PRIVATE_SERVICE_H_

#include <memory>

#include "engine/api/control_methods.h"
#include "engine/api/method_dispatch.h"
#include "tolvaapi_private_service.grpc.pb.h"

namespace tolva {

class TolvaService;

class TolvaPrivateAPIService : public tvapi::TolvaAPIPrivate::Service {
 public:
  explicit TolvaPrivateAPIService(const std::shared_ptr<TolvaService>& service);

  TOLVA_PRIVATE_METHODS(TOLVA_DECLARE_FACADE_METHOD)

 private:
  const std::weak_ptr<TolvaService> service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_PRIVATE_SERVICE_H_

// Version, Ping, ServiceStatus, Test and ExtendedVersion: what a client calls
// to find the engine, learn which one it is and watch it, before it manages
// any drive. They answer while the service is inactive too, so none takes the
// service mutex or runs the activation guard.

#ifndef TOLVA_ENGINE_API_IDENTITY_OPERATIONS_H_
#define TOLVA_ENGINE_API_IDENTITY_OPERATIONS_H_

#include <memory>

#include "engine/host/engine_identity.h"
#include "engine/host/status.h"

class TolvaHandle;

namespace tvapi {
class ExtendedVersionReply;
class ExtendedVersionRequest;
class PingReply;
class PingRequest;
class ServiceStatusReply;
class ServiceStatusRequest;
class TestReply;
class TestRequest;
class VersionReply;
class VersionRequest;
}  // namespace tvapi

namespace tolva {

// What the identity operations read of the service: values that are set
// during initialisation, each readable without the service mutex.
class IdentityService {
 public:
  virtual ~IdentityService() = default;
  virtual EngineIdentity identity() const = 0;
  virtual bool service_active() const = 0;
  virtual bool reboot_pending() const = 0;
  // The kernel control channel.
  virtual const std::shared_ptr<TolvaHandle>& kernel() const = 0;
};

class IdentityOperations {
 public:
  explicit IdentityOperations(const IdentityService& service) : service_(service) {}

  Status Version(const tvapi::VersionRequest& request, tvapi::VersionReply* reply);
  Status Ping(const tvapi::PingRequest& request, tvapi::PingReply* reply);
  Status ServiceStatus(const tvapi::ServiceStatusRequest& request,
                       tvapi::ServiceStatusReply* reply);
  // The kernel driver's request counters.
  Status Test(const tvapi::TestRequest& request, tvapi::TestReply* reply);
  // The kernel driver's version, when it answers.
  Status ExtendedVersion(const tvapi::ExtendedVersionRequest& request,
                         tvapi::ExtendedVersionReply* reply);

 private:
  const IdentityService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_IDENTITY_OPERATIONS_H_

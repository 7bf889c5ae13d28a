/*
 * Fills the replies by which a client recognises and watches the engine. Version, Ping and
 * ServiceStatus answer from constants, the request or values read off the service, and return OK.
 * Test and ExtendedVersion ask the kernel driver through the service's control channel and treat a
 * failure differently: the first answers an error, the second leaves its field out.
 */
#include "engine/api/identity_operations.h"

#include <cstdint>
#include <string>

#include "common/ping.h"
#include "common/release_version.h"
#include "engine/platform/kernel_requests.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

constexpr int32_t kGpuType = 50;

}  // namespace

Status IdentityOperations::Version(const tvapi::VersionRequest& request,
                                   tvapi::VersionReply* reply) {
  // One copy serves both halves of the UUID, so they come from the same read.
  EngineIdentity identity = service_.identity();
  reply->set_server_version(std::string(ReleaseVersionText()));
  reply->set_uuid_low(identity.uuid_low);
  reply->set_uuid_high(identity.uuid_high);
  reply->set_gpu_type(kGpuType);
  reply->set_product_line(std::string(ProductLine()));
  return Status();
}

Status IdentityOperations::Ping(const tvapi::PingRequest& request, tvapi::PingReply* reply) {
  reply->set_seed(PingAnswer(request.seed()));
  return Status();
}

Status IdentityOperations::ServiceStatus(const tvapi::ServiceStatusRequest& request,
                                         tvapi::ServiceStatusReply* reply) {
  reply->set_service_ready(service_.service_active());
  // Not measured: each answered call reports true, even while the service is not ready.
  reply->set_controller_available(true);
  reply->set_need_reboot(service_.reboot_pending());
  return Status();
}

Status IdentityOperations::Test(const tvapi::TestRequest& request, tvapi::TestReply* reply) {
  // Total GPU, in-flight GPU, total CPU, in-flight CPU: not the reply's order.
  uint32_t counters[4] = {};
  if (ioctl_get_test_info(service_.kernel(), counters) < 0)
    return Status(StatusCode::kInternal, "Failed to get test info");
  reply->set_total_gpu_request(static_cast<int32_t>(counters[0]));
  reply->set_inflight_gpu_request(static_cast<int32_t>(counters[1]));
  reply->set_total_cpu_request(static_cast<int32_t>(counters[2]));
  reply->set_inflight_cpu_request(static_cast<int32_t>(counters[3]));
  return Status();
}

Status IdentityOperations::ExtendedVersion(const tvapi::ExtendedVersionRequest& request,
                                           tvapi::ExtendedVersionReply* reply) {
  std::string version;
  // A driver that does not answer leaves the version field empty under an OK status, so a client
  // has to look at the field, not the status.
  if (ioctl_get_version(service_.kernel(), &version) == 0) reply->set_kmod_version(version);
  return Status();
}

}  // namespace tolva

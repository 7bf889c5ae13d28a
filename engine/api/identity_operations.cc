// The operations clients use to find, identify and watch the engine before
// they manage drives. None takes the service mutex or runs the activation
// guard: they answer also while the service is not active.

#include <cstring>
#include <string>

#include "common/ping.h"
#include "common/release_version.h"
#include "engine/host/config_store.h"
#include "engine/host/tolva_service.h"
#include "engine/platform/kernel_requests.h"

namespace tolva {
namespace {

constexpr int32_t kGpuType = 50;

}  // namespace

grpc::Status TolvaService::Version(grpc::ServerContext* context,
                                   const tvapi::VersionRequest* request,
                                   tvapi::VersionReply* reply) {
  reply->set_server_version(std::string(ReleaseVersionText()));
  reply->set_uuid_low(config->message().uuid_low());
  reply->set_uuid_high(config->message().uuid_high());
  reply->set_gpu_type(kGpuType);
  reply->set_product_line(std::string(ProductLine()));
  return grpc::Status::OK;
}

grpc::Status TolvaService::Ping(grpc::ServerContext* context, const tvapi::PingRequest* request,
                                tvapi::PingReply* reply) {
  reply->set_seed(PingAnswer(request->seed()));
  return grpc::Status::OK;
}

grpc::Status TolvaService::ServiceStatus(grpc::ServerContext* context,
                                         const tvapi::ServiceStatusRequest* request,
                                         tvapi::ServiceStatusReply* reply) {
  reply->set_service_ready(service_active);
  reply->set_controller_available(true);
  reply->set_need_reboot(mcdm_switch_pending || hags_switch_pending);
  return grpc::Status::OK;
}

grpc::Status TolvaService::Test(grpc::ServerContext* context, const tvapi::TestRequest* request,
                                tvapi::TestReply* reply) {
  // Total GPU, in-flight GPU, total CPU, in-flight CPU: not the reply's order.
  uint32_t counters[4] = {};
  if (ioctl_get_test_info(kernel, counters) < 0)
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to get test info");
  reply->set_total_gpu_request(static_cast<int32_t>(counters[0]));
  reply->set_inflight_gpu_request(static_cast<int32_t>(counters[1]));
  reply->set_total_cpu_request(static_cast<int32_t>(counters[2]));
  reply->set_inflight_cpu_request(static_cast<int32_t>(counters[3]));
  return grpc::Status::OK;
}

grpc::Status TolvaService::ExtendedVersion(grpc::ServerContext* context,
                                           const tvapi::ExtendedVersionRequest* request,
                                           tvapi::ExtendedVersionReply* reply) {
  std::string version;
  if (ioctl_get_version(kernel, &version) == 0) reply->set_kmod_version(version);
  return grpc::Status::OK;
}

grpc::Status TolvaService::NVMeoFTargetAnswer() {
  return grpc::Status::OK;
}

grpc::Status TolvaService::RemoteTargetAnswer() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}

}  // namespace tolva

/*
 * Forwards three listings to one repository that combines an NVMe and a SCSI source, both built on
 * the orchestrator's sync API. The orchestrator is needed only during construction and is not
 * kept.
 */
#include "mgr/internal/usecases/block_device_usecase.h"

namespace tolvamgr::usecases {

BlockDeviceUsecase::BlockDeviceUsecase(std::shared_ptr<ResourceOrchestrator> orch)
    : bdRepo(raid::resource::NVMeDriveRepo(orch->GetSyncAPI()),
             raid::resource::SCSIDriveRepo(orch->GetSyncAPI())) {}

common::Result<std::map<std::string, common::BlockDevice>> BlockDeviceUsecase::GetMap(
    const services::Context& ctx) const {
  auto answer = bdRepo.Map(ctx);
  // Builds a fresh result, so entries that came along with the error are dropped and not passed on
  // as a complete listing.
  if (answer.err) return {{}, answer.err};
  return answer;
}

common::Result<std::vector<common::BlockDevice>> BlockDeviceUsecase::GetList(
    const services::Context& ctx) const {
  auto answer = bdRepo.List(ctx);
  if (answer.err) return {{}, answer.err};
  return answer;
}

common::Result<std::map<std::string, common::BlockDevice>> BlockDeviceUsecase::GetDeviceMap(
    const services::Context& ctx) const {
  auto answer = bdRepo.DevicePathMap(ctx);
  if (answer.err) return {{}, answer.err};
  return answer;
}

}  // namespace tolvamgr::usecases

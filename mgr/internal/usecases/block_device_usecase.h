// The host's NVMe and SCSI block devices as the engine lists them now, merged; asked afresh on
// every call. A failed listing answers an empty result with its error.
#ifndef TOLVA_MGR_INTERNAL_USECASES_BLOCK_DEVICE_USECASE_H_
#define TOLVA_MGR_INTERNAL_USECASES_BLOCK_DEVICE_USECASE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/raid/resource/device_repos.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

class BlockDeviceUsecase {
 public:
  explicit BlockDeviceUsecase(std::shared_ptr<ResourceOrchestrator> orch);

  // By uuid (NQN or WWID).
  common::Result<std::map<std::string, common::BlockDevice>> GetMap(
      const services::Context& ctx) const;
  common::Result<std::vector<common::BlockDevice>> GetList(const services::Context& ctx) const;
  // By device path.
  common::Result<std::map<std::string, common::BlockDevice>> GetDeviceMap(
      const services::Context& ctx) const;

 private:
  raid::resource::BlockDeviceRepo bdRepo;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_BLOCK_DEVICE_USECASE_H_

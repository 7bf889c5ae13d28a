// Whether a request to change a physical drive can succeed, answered from the in-memory model
// before the request is queued as a task. Each check answers none or a StatusError with the
// API answer code; none of them calls the engine or changes anything.
#ifndef TOLVA_MGR_INTERNAL_USECASES_PHYSICAL_DRIVE_PRECHECK_H_
#define TOLVA_MGR_INTERNAL_USECASES_PHYSICAL_DRIVE_PRECHECK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/usecases/block_device_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/host_info.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

class PhysicalDrivePrecheck {
 public:
  PhysicalDrivePrecheck(std::shared_ptr<ResourceOrchestrator> orch,
                        std::shared_ptr<const HostInfo> host);

  // The drive to check further; readOnly requests never meet the busy refusal.
  common::Result<entity::PhysicalDriveRef> CheckSource(uint64_t uuid, bool readOnly) const;
  // `size` is the restricted size in bytes, 0 for none.
  common::Error CheckCreate(const std::string& device, uint64_t size,
                            const std::vector<common::BlockDevice>& bdList) const;
  common::Error CheckDelete(const entity::PhysicalDriveEntity& pd) const;
  common::Error CheckReplace(const entity::PhysicalDriveEntity& pd, const std::string& newDevice,
                             const std::vector<common::BlockDevice>& bdList) const;
  common::Error CheckCanReplace(const entity::PhysicalDriveEntity& pd) const;
  common::Error CheckLocate(const entity::PhysicalDriveEntity& pd) const;
  common::Error CheckSetHotspare(const entity::PhysicalDriveEntity& pd) const;
  common::Error CheckUnsetGlobalHotspare(const entity::PhysicalDriveEntity& pd) const;
  common::Error CheckMarker(const entity::PhysicalDriveEntity& pd,
                            common::PhysicalDriveMarker marker) const;

 private:
  // False when a drive already has the device's path or its uuid as identifier.
  bool isDeviceAvailable(const common::BlockDevice& bd) const;
  common::Error checkMaxPdNum(const common::BlockDevice& bd) const;

  // The checks never fetch block devices themselves; the handler supplies them.
  BlockDeviceUsecase bdUsecase;
  PhysicalDriveUsecase pdUsecase;
  DriveGroupUsecase dgUsecase;
  std::shared_ptr<const HostInfo> host;
};

// The first device, in list order, whose path or uuid is `device`; null when none.
const common::BlockDevice* findBlockDevice(const std::vector<common::BlockDevice>& bdList,
                                           const std::string& device);

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_PHYSICAL_DRIVE_PRECHECK_H_

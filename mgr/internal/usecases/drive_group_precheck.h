// Whether a request to change a drive group can succeed, answered from the in-memory model
// before the request is queued as a task. Each check answers none or a StatusError with the
// API answer code; none of them calls the engine or changes anything.
#ifndef TOLVA_MGR_INTERNAL_USECASES_DRIVE_GROUP_PRECHECK_H_
#define TOLVA_MGR_INTERNAL_USECASES_DRIVE_GROUP_PRECHECK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/host_info.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

class DriveGroupPrecheck {
 public:
  DriveGroupPrecheck(std::shared_ptr<ResourceOrchestrator> orch,
                     std::shared_ptr<const HostInfo> host);

  // The attached group to check further; readOnly requests never meet the busy refusal.
  common::Result<entity::DriveGroupRef> CheckSource(uint64_t uuid, bool readOnly) const;
  common::Error CheckCreate(common::DriveGroupMode mode, int stripSize, bool journal) const;
  common::Error CheckCreatePDTargets(common::DriveGroupMode mode,
                                     const std::vector<entity::PhysicalDriveRef>& pds,
                                     bool journal) const;
  common::Error CheckMDImport(const std::string& device1, const std::string& device2,
                              const std::vector<common::BlockDevice>& bdList) const;
  common::Error CheckSetAutoFailover(const entity::DriveGroupEntity& dg, bool enable) const;
  common::Error CheckSetHotspare(const entity::DriveGroupEntity& dg,
                                 const entity::PhysicalDriveEntity& pd) const;
  common::Error CheckUnsetHotspare(const entity::DriveGroupEntity& dg,
                                   const entity::PhysicalDriveEntity& pd) const;
  common::Error CheckCopyback(const entity::DriveGroupEntity& dg,
                              const entity::PhysicalDriveEntity& srcPD,
                              const entity::PhysicalDriveEntity& dstPD, bool spare) const;
  // Whether `dstPD` is a candidate to take a copy of `srcPD`'s data.
  bool CheckCopybackDst(const entity::DriveGroupEntity& dg,
                        const entity::PhysicalDriveEntity& srcPD,
                        const entity::PhysicalDriveEntity& dstPD) const;
  common::Error CheckSetSpeed(const entity::DriveGroupEntity& dg,
                              common::DriveGroupSpeedMode speed) const;
  common::Error CheckSetSPDKBdev(const entity::DriveGroupEntity& dg, bool enable) const;
  common::Error CheckRescue(const entity::DriveGroupEntity& dg) const;
  common::Error CheckSetJournalMode(const entity::DriveGroupEntity& dg,
                                    common::DriveGroupJournalMode mode) const;
  common::Error CheckSetManualOnline(const entity::DriveGroupEntity& dg) const;
  common::Error CheckSetCX(const entity::DriveGroupEntity& dg,
                           const entity::ControllerEntity& cx) const;
  common::Error CheckLocate(const entity::DriveGroupEntity& dg) const;
  common::Error CheckStartCopyback(const entity::DriveGroupEntity& dg) const;
  common::Error CheckStopCopyback(const entity::DriveGroupEntity& dg) const;
  common::Error CheckSetPDVWC(const entity::DriveGroupEntity& dg, bool isEnable) const;

 private:
  common::Error checkCreateRaid1EFI(const common::BlockDevice& bd1,
                                    const common::BlockDevice& bd2) const;
  common::Error checkMd(const common::BlockDevice& bd1, const common::BlockDevice& bd2) const;

  PhysicalDriveUsecase pdUsecase;
  DriveGroupUsecase dgUsecase;
  std::shared_ptr<const HostInfo> host;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_DRIVE_GROUP_PRECHECK_H_

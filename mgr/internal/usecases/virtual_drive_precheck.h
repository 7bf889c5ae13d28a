// Whether a request to change a virtual drive or a controller can succeed, answered from the
// in-memory model before the request is queued as a task. Each check answers none or a
// StatusError with the API answer code; none of them calls the engine or changes anything.
#ifndef TOLVA_MGR_INTERNAL_USECASES_VIRTUAL_DRIVE_PRECHECK_H_
#define TOLVA_MGR_INTERNAL_USECASES_VIRTUAL_DRIVE_PRECHECK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/virtual_drive.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/export_target_usecase.h"
#include "mgr/internal/usecases/resource_orchestrator.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::usecases {

// The bytes of a virtual drive by its group's stripe shift; 0 when the shift leaves no bits.
uint64_t virtualDriveBytes(uint64_t blockNum, uint32_t stripShift);

class VirtualDrivePrecheck {
 public:
  explicit VirtualDrivePrecheck(std::shared_ptr<ResourceOrchestrator> orch);

  // The attached drive to check further; readOnly requests never meet the busy refusal.
  common::Result<entity::VirtualDriveRef> CheckSource(uint64_t uuid, bool readOnly) const;
  common::Error CheckCreate(const entity::DriveGroupEntity& dg, uint64_t size,
                            const std::string& serial) const;
  common::Error CheckDelete(const entity::VirtualDriveEntity& vd) const;
  common::Error CheckExport(const entity::VirtualDriveEntity& vd,
                            const std::vector<uint64_t>& ets) const;
  common::Error CheckUnexport(const entity::VirtualDriveEntity& vd,
                              const std::vector<uint64_t>& etUUIDs) const;
  common::Error CheckAddCache(const entity::VirtualDriveEntity& srcVD,
                              const entity::VirtualDriveEntity& cacheVD, uint64_t iu) const;
  common::Error CheckCanAddCache(const entity::VirtualDriveEntity& vd) const;
  common::Error CheckSetIU(const entity::VirtualDriveEntity& vd, uint64_t iu) const;
  common::Error CheckBeTargetCache(const entity::VirtualDriveEntity& srcVD,
                                   const entity::VirtualDriveEntity& cacheVD) const;
  common::Error CheckCanBeCache(const entity::VirtualDriveEntity& vd) const;
  common::Error CheckRemoveCache(const entity::VirtualDriveEntity& vd) const;

 private:
  VirtualDriveUsecase vdUsecase;
  ExportTargetUsecase etUsecase;
};

class ControllerPrecheck {
 public:
  explicit ControllerPrecheck(std::shared_ptr<ResourceOrchestrator> orch);

  common::Result<entity::ControllerRef> CheckSource(uint64_t uuid, bool readOnly) const;
  common::Error CheckEnable(const entity::ControllerEntity& cx) const;
  common::Error CheckDisable(const entity::ControllerEntity& cx) const;

 private:
  ControllerUsecase cxUsecase;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_VIRTUAL_DRIVE_PRECHECK_H_

// The task actions that create and change virtual drives.
#ifndef TOLVA_MGR_INTERNAL_TASK_VIRTUAL_DRIVE_ACTIONS_H_
#define TOLVA_MGR_INTERNAL_TASK_VIRTUAL_DRIVE_ACTIONS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "mgr/internal/entity/virtual_drive.h"
#include "mgr/internal/task/task.h"
#include "mgr/internal/task/usecase_views.h"

namespace tolvamgr::task {

using VdUsecaseRef = std::shared_ptr<VirtualDriveUsecase>;

// `size` in bytes, 0 for all free space; the created drive is the task's value. The group is
// looked up through `dgUsecase`, the drive made through `vdUsecase`.
std::shared_ptr<resultTaskAction<entity::VirtualDriveRef>> CreateVirtualDrive(
    uint64_t dgUuid, uint64_t size, std::string serial, VdUsecaseRef vdUsecase,
    std::shared_ptr<DriveGroupUsecase> dgUsecase);
std::shared_ptr<taskAction> DeleteVirtualDrive(uint64_t uuid, bool force, VdUsecaseRef vdUsecase);
std::shared_ptr<taskAction> AddVirtualDriveCache(uint64_t uuid, uint64_t targetUuid,
                                                 int indirectionUnitSize, VdUsecaseRef usecase);
std::shared_ptr<taskAction> RemoveVirtualDriveCache(uint64_t uuid, bool force,
                                                    VdUsecaseRef usecase);

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_VIRTUAL_DRIVE_ACTIONS_H_

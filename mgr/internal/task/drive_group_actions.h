// The task actions that create and change drive groups.
#ifndef TOLVA_MGR_INTERNAL_TASK_DRIVE_GROUP_ACTIONS_H_
#define TOLVA_MGR_INTERNAL_TASK_DRIVE_GROUP_ACTIONS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/task/task.h"
#include "mgr/internal/task/usecase_views.h"

namespace tolvamgr::task {

using DgUsecaseRef = std::shared_ptr<DriveGroupUsecase>;
using CxUsecaseRef = std::shared_ptr<ControllerUsecase>;

// Gathers the arguments of CreateDriveGroup so that callers set them by name. It is taken by value
// and its list and usecase are moved on, so a caller who is finished with it can move it in.
struct CreateDriveGroupParams {
  // The drives for the new group, passed to the usecase in this order; the size of the list is the
  // number of drives shown in the events.
  std::vector<uint64_t> PdUuids;
  common::DriveGroupMode Mode = common::DGM_UNKNOWN;
  common::DriveGroupInitType InitType = common::DGIT_DEFAULT;
  int StripSize = 0;
  uint64_t CxUuid = 0;  // 0: no controller
  bool Journal = false;
  // Null unless the caller sets it, and the create call goes through it without a check, so it
  // must be filled in.
  DgUsecaseRef Usecase;
};

// The created group is the task's value.
std::shared_ptr<resultTaskAction<entity::DriveGroupRef>> CreateDriveGroup(
    CreateDriveGroupParams params);
// This and the factories below only wrap their arguments; the group is looked up when the task's
// row is run.
std::shared_ptr<taskAction> DeleteDriveGroup(uint64_t uuid, DgUsecaseRef usecase);
std::shared_ptr<taskAction> LocateDriveGroup(uint64_t uuid, DgUsecaseRef usecase);
std::shared_ptr<taskAction> UnlocateDriveGroup(uint64_t uuid, DgUsecaseRef usecase);
// The group comes first, then the drives to add as its hot-spares.
std::shared_ptr<taskAction> AddDriveGroupHotspares(uint64_t dgUuid, std::vector<uint64_t> pdUuids,
                                                   DgUsecaseRef usecase);
std::shared_ptr<taskAction> RemoveDriveGroupHotspares(uint64_t dgUuid,
                                                      std::vector<uint64_t> pdUuids,
                                                      DgUsecaseRef usecase);
// The four speed factories take the same enum, but each leads to its own usecase method and its
// own event ids, from 1036 to 1043.
std::shared_ptr<taskAction> SetDriveGroupRebuildSpeed(uint64_t dgUuid,
                                                      common::DriveGroupSpeedMode speedMode,
                                                      DgUsecaseRef usecase);
std::shared_ptr<taskAction> SetDriveGroupInitSpeed(uint64_t dgUuid,
                                                   common::DriveGroupSpeedMode speedMode,
                                                   DgUsecaseRef usecase);
std::shared_ptr<taskAction> SetDriveGroupResyncSpeed(uint64_t dgUuid,
                                                     common::DriveGroupSpeedMode speedMode,
                                                     DgUsecaseRef usecase);
std::shared_ptr<taskAction> SetDriveGroupCcSpeed(uint64_t dgUuid,
                                                 common::DriveGroupSpeedMode speedMode,
                                                 DgUsecaseRef usecase);
// Mind the order of the two UUIDs, which have the same type: group first, controller second. The
// usecases follow in the opposite order, but their types differ, so the compiler catches a swap
// there.
std::shared_ptr<taskAction> SetDriveGroupController(uint64_t dgUuid, uint64_t cxUuid,
                                                    CxUsecaseRef cxUsecase, DgUsecaseRef dgUsecase);
std::shared_ptr<taskAction> EnableDriveGroupAutoFailover(uint64_t uuid, DgUsecaseRef usecase);
std::shared_ptr<taskAction> DisableDriveGroupAutoFailover(uint64_t dgUuid, DgUsecaseRef usecase);
std::shared_ptr<taskAction> EnableDriveGroupSpdkBdev(uint64_t dgUuid, DgUsecaseRef usecase);
std::shared_ptr<taskAction> DisableDriveGroupSpdkBdev(uint64_t dgUuid, DgUsecaseRef usecase);
// The chosen mode is printed in the success and failure events alike.
std::shared_ptr<taskAction> SetDriveGroupJournalMode(uint64_t dgUuid,
                                                     common::DriveGroupJournalMode journalMode,
                                                     DgUsecaseRef usecase);
// Takes no on/off flag, unlike the paired enable and disable tasks above.
std::shared_ptr<taskAction> SetDriveGroupRescueMode(uint64_t dgUuid, DgUsecaseRef usecase);

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_DRIVE_GROUP_ACTIONS_H_

// The task actions that create and change physical drives.
#ifndef TOLVA_MGR_INTERNAL_TASK_PHYSICAL_DRIVE_ACTIONS_H_
#define TOLVA_MGR_INTERNAL_TASK_PHYSICAL_DRIVE_ACTIONS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/task/task.h"
#include "mgr/internal/task/usecase_views.h"

namespace tolvamgr::task {

using PdUsecaseRef = std::shared_ptr<PhysicalDriveUsecase>;

// `restrictedSize` in bytes, 0 for none; the created drive is the task's value.
std::shared_ptr<resultTaskAction<entity::PhysicalDriveRef>> CreatePhysicalDrive(
    std::string device, bool doorbellForward, uint64_t restrictedSize,
    std::chrono::nanoseconds refreshTimeout, PdUsecaseRef usecase);
// Only builds the action; nothing is deleted until it is executed with a TaskCtx. The action
// shares ownership of `usecase`, which must not be null. The same holds for the functions below.
std::shared_ptr<taskAction> DeletePhysicalDrive(uint64_t uuid, PdUsecaseRef usecase);
// Turns locating on for the drive; UnlocatePhysicalDrive is the counterpart that turns it off.
std::shared_ptr<taskAction> LocatePhysicalDrive(uint64_t uuid, PdUsecaseRef usecase);
std::shared_ptr<taskAction> UnlocatePhysicalDrive(uint64_t uuid, PdUsecaseRef usecase);
// Takes no drive groups, unlike SetPhysicalDriveHotspare.
std::shared_ptr<taskAction> SetPhysicalDriveHotspareGlobal(uint64_t uuid, PdUsecaseRef usecase);
std::shared_ptr<taskAction> UnsetPhysicalDriveHotspareGlobal(uint64_t uuid, PdUsecaseRef usecase);
// `dgUuids` holds the uuids of the drive groups the hotspare is meant for; the list is not checked
// here.
std::shared_ptr<taskAction> SetPhysicalDriveHotspare(uint64_t uuid, std::vector<uint64_t> dgUuids,
                                                     PdUsecaseRef usecase);
// The use case receives `marker` as its text, not as the enum value.
std::shared_ptr<taskAction> MarkPhysicalDrive(uint64_t uuid, common::PhysicalDriveMarker marker,
                                              PdUsecaseRef usecase);
// `uuid` is the drive to be replaced, `newDevice` the device that replaces it.
std::shared_ptr<taskAction> ReplacePhysicalDrive(uint64_t uuid, std::string newDevice,
                                                 PdUsecaseRef usecase);

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_PHYSICAL_DRIVE_ACTIONS_H_

// What the task actions call of the use cases, each view with only the operations the actions
// use, and the views over the service's own use cases.
#ifndef TOLVA_MGR_INTERNAL_TASK_USECASE_VIEWS_H_
#define TOLVA_MGR_INTERNAL_TASK_USECASE_VIEWS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/entity/virtual_drive.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::usecases {
// These are only declared, which is enough for the shared_ptr parameters of ViewOf. They share
// their names with the interfaces below, so inside tolvamgr::task the bare name means the view and
// the service's class needs the usecases:: prefix.
class ConsistencyCheckUsecase;
class ControllerUsecase;
class DriveGroupUsecase;
class PhysicalDriveUsecase;
class VirtualDriveUsecase;
}  // namespace tolvamgr::usecases

namespace tolvamgr::task {

using Token = services::Context;
using Uuids = std::vector<uint64_t>;

// Operations that change something take the caller's context first and report through the returned
// error; GetDetail takes no context and is const.
class PhysicalDriveUsecase {
 public:
  virtual ~PhysicalDriveUsecase() = default;
  virtual common::Result<entity::PhysicalDriveRef> GetDetail(uint64_t uuid) const = 0;
  // doorbellForward and restrictedSize convert into each other silently: passing 4096, true in the
  // wrong order compiles and arrives as true and 1. The timeout accepts coarser chrono units, so
  // std::chrono::seconds(5) becomes 5000000000 ns, while a bare integer does not compile.
  virtual common::Result<entity::PhysicalDriveRef> Create(
      const Token& ctx, const std::string& device, bool doorbellForward, uint64_t restrictedSize,
      std::chrono::nanoseconds refreshTimeout) = 0;
  virtual common::Error Delete(const Token& ctx, uint64_t uuid) = 0;
  virtual common::Error Locate(const Token& ctx, uint64_t uuid, bool on) = 0;
  virtual common::Error SetHotspareGlobal(const Token& ctx, uint64_t uuid) = 0;
  virtual common::Error CancelHotspareGlobal(const Token& ctx, uint64_t uuid) = 0;
  // One drive and the groups it is to serve; DriveGroupUsecase::AddHotspares states the relation
  // from the other side, one group and its drives.
  virtual common::Error SetHotspare(const Token& ctx, uint64_t uuid, const Uuids& dgUuids) = 0;
  virtual common::Error Mark(const Token& ctx, uint64_t uuid, const std::string& marker) = 0;
  virtual common::Error Replace(const Token& ctx, uint64_t uuid, const std::string& device) = 0;
};

class DriveGroupUsecase {
 public:
  virtual ~DriveGroupUsecase() = default;
  virtual common::Result<entity::DriveGroupRef> GetDetail(uint64_t uuid) const = 0;
  // Unlike the later SetJournal, which takes a DriveGroupJournalMode, creation takes the journal
  // choice as a plain bool.
  virtual common::Result<entity::DriveGroupRef> Create(const Token& ctx, const Uuids& pdUuids,
                                                       common::DriveGroupMode mode,
                                                       common::DriveGroupInitType initType,
                                                       int stripSize, uint64_t cxUuid,
                                                       bool journal) = 0;
  virtual common::Error Delete(const Token& ctx, uint64_t uuid) = 0;
  virtual common::Error Locate(const Token& ctx, uint64_t uuid, bool on) = 0;
  // `uuid` is the group and `pdUuids` the drives. Both kinds of uuid are plain uint64_t, so the
  // compiler does not notice a mix-up.
  virtual common::Error AddHotspares(const Token& ctx, uint64_t uuid, const Uuids& pdUuids) = 0;
  virtual common::Error RemoveHotspares(const Token& ctx, uint64_t uuid, const Uuids& pdUuids) = 0;
  // The four speed setters share one signature and one enum, so calling the wrong one compiles;
  // only the method name tells which speed is changed.
  virtual common::Error SetRebuildSpeed(const Token& ctx, uint64_t uuid,
                                        common::DriveGroupSpeedMode speed) = 0;
  virtual common::Error SetInitSpeed(const Token& ctx, uint64_t uuid,
                                     common::DriveGroupSpeedMode speed) = 0;
  virtual common::Error SetResyncSpeed(const Token& ctx, uint64_t uuid,
                                       common::DriveGroupSpeedMode speed) = 0;
  virtual common::Error SetCcSpeed(const Token& ctx, uint64_t uuid,
                                   common::DriveGroupSpeedMode speed) = 0;
  // The group comes first and the controller second; swapped, they still compile.
  virtual common::Error SetPreferCx(const Token& ctx, uint64_t uuid, uint64_t cxUuid) = 0;
  virtual common::Error SetAutoFailover(const Token& ctx, uint64_t uuid, bool on) = 0;
  virtual common::Error SetSpdkBdev(const Token& ctx, uint64_t uuid, bool on) = 0;
  virtual common::Error SetJournal(const Token& ctx, uint64_t uuid,
                                   common::DriveGroupJournalMode mode) = 0;
  // There is no on/off flag here, unlike SetAutoFailover, and this view has no operation to leave
  // the mode.
  virtual common::Error SetRescueMode(const Token& ctx, uint64_t uuid) = 0;
};

class VirtualDriveUsecase {
 public:
  virtual ~VirtualDriveUsecase() = default;
  virtual common::Result<entity::VirtualDriveRef> GetDetail(uint64_t uuid) const = 0;
  // `size` arrives from the create action unchanged, so 0 still means all free space here. On
  // success the reference must point to a drive, because the action reads its Id.
  virtual common::Result<entity::VirtualDriveRef> Create(const Token& ctx, uint64_t dgUuid,
                                                         uint64_t size,
                                                         const std::string& serial) = 0;
  virtual common::Error Delete(const Token& ctx, uint64_t uuid, bool force) = 0;
  // Both uuids name virtual drives: the action looks up each of them through this same view before
  // reporting their ids.
  virtual common::Error AddCache(const Token& ctx, uint64_t uuid, uint64_t targetUuid,
                                 int indirectionUnitSize) = 0;
  virtual common::Error RemoveCache(const Token& ctx, uint64_t uuid, bool force) = 0;
};

// Read-only on purpose of its callers: the service's class can also enable, disable, replace and
// delete, but none of that is reachable through this view.
class ControllerUsecase {
 public:
  virtual ~ControllerUsecase() = default;
  virtual common::Result<entity::ControllerRef> GetDetail(uint64_t uuid) const = 0;
};

// Most operations name no object because there is a single check state; only the manual start and
// the excluded list name drive groups.
class ConsistencyCheckUsecase {
 public:
  virtual ~ConsistencyCheckUsecase() = default;
  virtual common::Error StartManualTask(const Token& ctx, const Uuids& dgUuids,
                                        common::ConsistencyCheckPolicy policy) = 0;
  virtual common::Error StopCurrentTask(const Token& ctx) = 0;
  virtual common::Error SetSchedule(const Token& ctx, common::ConsistencyCheckScheduleMode mode,
                                    uint64_t baseEpoch) = 0;
  virtual common::Error SetPolicy(const Token& ctx, common::ConsistencyCheckPolicy policy) = 0;
  // An empty list is still a request: the service's use case then marks no group but sends the
  // empty list to the client.
  virtual common::Error SetExcludedDgs(const Token& ctx, const Uuids& dgUuids) = 0;
};

// The consistency-check service's store of the specific-time schedule.
class SpecificTimeScheduleSetter {
 public:
  virtual ~SpecificTimeScheduleSetter() = default;
  // Takes the same mode and epoch as ConsistencyCheckUsecase::SetSchedule, but no context.
  virtual common::Error SetScheduleSetting(common::ConsistencyCheckScheduleMode mode,
                                           uint64_t baseEpoch) = 0;
};

// The views over the service's use cases.
std::shared_ptr<PhysicalDriveUsecase> ViewOf(std::shared_ptr<usecases::PhysicalDriveUsecase> uc);
// The pointer's static type picks the overload, so a literal nullptr is ambiguous between the five
// and needs a typed shared_ptr.
std::shared_ptr<DriveGroupUsecase> ViewOf(std::shared_ptr<usecases::DriveGroupUsecase> uc);
std::shared_ptr<VirtualDriveUsecase> ViewOf(std::shared_ptr<usecases::VirtualDriveUsecase> uc);
// The service's class does not derive from the view, so the result has to be an object of its own
// that forwards calls, not a cast of `uc`.
std::shared_ptr<ControllerUsecase> ViewOf(std::shared_ptr<usecases::ControllerUsecase> uc);
std::shared_ptr<ConsistencyCheckUsecase> ViewOf(
    std::shared_ptr<usecases::ConsistencyCheckUsecase> uc);

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_USECASE_VIEWS_H_

/*
 * Builds the four virtual drive actions, each from a struct holding one request's arguments and a
 * constant row describing that kind of action. A factory at the end moves the arguments and use
 * case handles into the struct and pairs it with its row. The row's lookups put drive and group
 * ids into the event parameters, and its call hands the arguments to the use case with the task's
 * context. Rows hold no request data, so all actions of a kind can share one.
 */
#include "mgr/internal/task/virtual_drive_actions.h"

#include "mgr/internal/task/action_row.h"

namespace tolvamgr::task {

namespace {

// The factory fills this by position, so the member order is part of its contract: DgUuid and Size
// are both uint64_t and would swap without a compile error. Value is the type the task yields.
struct CreateVirtualDriveAction {
  using Value = entity::VirtualDriveRef;
  uint64_t DgUuid = 0;
  uint64_t Size = 0;
  std::string Serial;
  VdUsecaseRef VdUsecase;
  std::shared_ptr<DriveGroupUsecase> DgUsecase;
  // ordered_json keeps insertion order instead of sorting the keys. Neither use case handle is
  // among the fields.
  nlohmann::ordered_json Fields() const {
    return AuditFields("DgUuid", DgUuid, "Size", Size, "Serial", Serial);
  }
};

// These two also write their use case, as an empty object, as they always have.
struct deleteVirtualDriveAction {
  uint64_t Uuid = 0;
  bool Force = false;
  VdUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("Uuid", Uuid, "Force", Force, "Usecase", EmptyObject{});
  }
};

// Uuid is the drive that gets the cache and TargetUuid the second drive of the pair; the
// positional fill in the factory depends on this order.
struct addVirtualDriveCacheAction {
  uint64_t Uuid = 0;
  uint64_t TargetUuid = 0;
  int IndirectionUnitSize = 0;
  VdUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("Uuid", Uuid, "TargetUuid", TargetUuid, "IndirectionUnitSize",
                       IndirectionUnitSize, "Usecase", EmptyObject{});
  }
};

// Same members as the delete action, but the audit fields leave the use case out: uuid 7 with
// force gives just Uuid 7 and Force true.
struct removeVirtualDriveCacheAction {
  uint64_t Uuid = 0;
  bool Force = false;
  VdUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const { return AuditFields("Uuid", Uuid, "Force", Force); }
};

// Works for any action with `Uuid` and `Usecase` members. The create action has neither, so it
// needs a lookup of its own.
common::Error FindVd(const auto& a, EventParams& p) {
  return FindTarget(*a.Usecase, a.Uuid, p, "vd_id", "dg_id");
}

const ActionRow<CreateVirtualDriveAction> kCreateVd{
    .name = "CreateVirtualDrive",
    .success = 1060,
    .failure = 1061,
    .lookups = {[](const auto& a, EventParams& p) {
      // The drive has no id yet, so only the group can be looked up here; `succeeded` adds vd_id
      // from the drive that Create returned.
      return FindTarget(*a.DgUsecase, a.DgUuid, p, "dg_id");
    }},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return a.VdUsecase->Create(ctx, a.DgUuid, a.Size, a.Serial); },
    .succeeded = [](const auto&, const entity::VirtualDriveRef& vd,
                    EventParams& p) { p["vd_id"] = std::to_string(vd->Id); },
};

// Delete returns only an error, so the ids for the event have to come from the lookup. NoValue
// adapts that bare error to what a row's call returns.
const ActionRow<deleteVirtualDriveAction> kDeleteVd{
    .name = "DeleteVirtualDrive",
    .success = 1062,
    .failure = 1063,
    .lookups = {FindVd},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->Delete(ctx, a.Uuid, a.Force)); },
};

const ActionRow<addVirtualDriveCacheAction> kAddCache{
    .name = "AddVirtualDriveCache",
    .success = 1064,
    .failure = 1065,
    .lookups = {[](const auto& a, EventParams& p) {
                  // The numbered keys keep the two drives apart: for uuid 7 and target 9, drive 7
                  // is reported under vd_id1 and drive 9 under vd_id2. With shared keys, one would
                  // replace the other.
                  return FindTarget(*a.Usecase, a.Uuid, p, "vd_id1", "dg_id1");
                },
                [](const auto& a, EventParams& p) {
                  return FindTarget(*a.Usecase, a.TargetUuid, p, "vd_id2", "dg_id2");
                }},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->AddCache(ctx, a.Uuid, a.TargetUuid, a.IndirectionUnitSize));
        },
};

const ActionRow<removeVirtualDriveCacheAction> kRemoveCache{
    .name = "RemoveVirtualDriveCache",
    .success = 1066,
    .failure = 1067,
    .lookups = {FindVd},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->RemoveCache(ctx, a.Uuid, a.Force));
        },
};

}  // namespace

std::shared_ptr<resultTaskAction<entity::VirtualDriveRef>> CreateVirtualDrive(
    uint64_t dgUuid, uint64_t size, std::string serial, VdUsecaseRef vdUsecase,
    std::shared_ptr<DriveGroupUsecase> dgUsecase) {
  // The braces follow the declaration order of the struct's members. The string and both handles
  // were taken by value, so moving them leaves the caller's copies intact.
  return ResultAction(
      kCreateVd, CreateVirtualDriveAction{dgUuid, size, std::move(serial), std::move(vdUsecase),
                                          std::move(dgUsecase)});
}

std::shared_ptr<taskAction> DeleteVirtualDrive(uint64_t uuid, bool force, VdUsecaseRef vdUsecase) {
  return PlainAction(kDeleteVd, deleteVirtualDriveAction{uuid, force, std::move(vdUsecase)});
}

std::shared_ptr<taskAction> AddVirtualDriveCache(uint64_t uuid, uint64_t targetUuid,
                                                 int indirectionUnitSize, VdUsecaseRef usecase) {
  // uuid must stay ahead of targetUuid, or the cache would be added to the wrong drive.
  return PlainAction(kAddCache, addVirtualDriveCacheAction{uuid, targetUuid, indirectionUnitSize,
                                                           std::move(usecase)});
}

std::shared_ptr<taskAction> RemoveVirtualDriveCache(uint64_t uuid, bool force,
                                                    VdUsecaseRef usecase) {
  return PlainAction(kRemoveCache, removeVirtualDriveCacheAction{uuid, force, std::move(usecase)});
}

}  // namespace tolvamgr::task

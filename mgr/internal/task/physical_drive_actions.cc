/*
 * Builds the task actions on physical drives from two halves: a struct with the request's
 * arguments and use case, and a constant row with the action's name, its event codes and the
 * lambdas that do the work. A factory at the end moves its arguments into the struct and pairs it
 * with its row; the use case is called only once the action is given a TaskCtx. Requests name an
 * existing drive by uuid, while events carry a pd_id, which comes through FindPd or, for a new
 * drive, from the created entity.
 */
#include "mgr/internal/task/physical_drive_actions.h"

#include "mgr/internal/task/action_row.h"

namespace tolvamgr::task {

namespace {

// Value is the type that Create yields and the task keeps. Fields leaves Usecase out, since it is
// a collaborator and not part of the request.
struct createPhysicalDriveAction {
  using Value = entity::PhysicalDriveRef;
  std::string Device;
  bool DoorbellForward = false;
  uint64_t RestrictedSize = 0;
  std::chrono::nanoseconds RefreshTimeout{0};
  PdUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("Device", Device, "DoorbellForward", DoorbellForward, "RestrictedSize",
                       RestrictedSize, "RefreshTimeout", RefreshTimeout);
  }
};

// The actions that name one drive by its uuid.
struct OneDrive {
  uint64_t Uuid = 0;
  PdUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const { return AuditFields("Uuid", Uuid); }
};
// The derived structs add no members; they are distinct types so that each operation has its own
// ActionRow type, and the row carries the whole difference in behavior.
struct deletePhysicalDriveAction : OneDrive {};
struct locatePhysicalDriveAction : OneDrive {};
struct unlocatePhysicalDriveAction : OneDrive {};
struct setPhysicalDriveHotspareGlobalAction : OneDrive {};
struct unsetPhysicalDriveHotspareGlobalAction : OneDrive {};

// DgUuids goes to the use case as given: an empty list or a repeated uuid is not filtered here.
struct setPhysicalDriveHotspareAction {
  uint64_t Uuid = 0;
  std::vector<uint64_t> DgUuids;
  PdUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const { return AuditFields("Uuid", Uuid, "DgUuids", DgUuids); }
};

// The audit fields get the marker as the enum value, whereas the event and the use case get its
// text from String.
struct markPhysicalDriveAction {
  uint64_t Uuid = 0;
  common::PhysicalDriveMarker Marker = common::PDM_UNKNOWN;
  PdUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const { return AuditFields("Uuid", Uuid, "Marker", Marker); }
};

// Uuid names the drive being replaced and NewDevice the device that takes its place.
struct replacePhysicalDriveAction {
  uint64_t Uuid = 0;
  std::string NewDevice;
  PdUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("Uuid", Uuid, "NewDevice", NewDevice);
  }
};

// Takes any action that has Usecase and Uuid, so one function serves each row below except
// kCreatePd. Usecase is dereferenced here and must not be null. The error of FindTarget is passed
// on unchanged.
common::Error FindPd(const auto& a, EventParams& p) {
  return FindTarget(*a.Usecase, a.Uuid, p, "pd_id");
}

// There is no lookup, because the drive has no uuid before it exists. On success pd_id is taken
// from the returned entity, so an Id of 3 is recorded as "3"; that entity is dereferenced and must
// not be null when Create reports no error. On failure there is no drive to name, and the event
// gives the device instead.
const ActionRow<createPhysicalDriveAction> kCreatePd{
    .name = "CreatePhysicalDrive",
    .success = 1006,
    .failure = 1007,
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return a.Usecase->Create(ctx, a.Device, a.DoorbellForward, a.RestrictedSize,
                                   a.RefreshTimeout);
        },
    .succeeded = [](const auto&, const entity::PhysicalDriveRef& pd,
                    EventParams& p) { p["pd_id"] = std::to_string(pd->Id); },
    .failed = [](const auto& a, EventParams& p) { p["device"] = a.Device; },
};

// Delete yields no entity, so the event can name the drive only through the lookup.
const ActionRow<deletePhysicalDriveAction> kDeletePd{
    .name = "DeletePhysicalDrive",
    .success = 1008,
    .failure = 1009,
    .lookups = {FindPd},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->Delete(ctx, a.Uuid)); },
};

// Locate and unlocate share one use case method; the last argument, true here and false in
// kUnlocatePd, turns locating on or off. Swapping them would leave names and event codes
// contradicting the effect.
const ActionRow<locatePhysicalDriveAction> kLocatePd{
    .name = "LocatePhysicalDrive",
    .success = 1010,
    .failure = 1011,
    .lookups = {FindPd},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->Locate(ctx, a.Uuid, true)); },
};

const ActionRow<unlocatePhysicalDriveAction> kUnlocatePd{
    .name = "UnlocatePhysicalDrive",
    .success = 1012,
    .failure = 1013,
    .lookups = {FindPd},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->Locate(ctx, a.Uuid, false)); },
};

const ActionRow<setPhysicalDriveHotspareGlobalAction> kSetGlobal{
    .name = "SetPhysicalDriveHotspareGlobal",
    .success = 1014,
    .failure = 1015,
    .lookups = {FindPd},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->SetHotspareGlobal(ctx, a.Uuid)); },
};

// The use case calls this operation CancelHotspareGlobal; the audit name and the event codes keep
// the "Unset" wording.
const ActionRow<unsetPhysicalDriveHotspareGlobalAction> kUnsetGlobal{
    .name = "UnsetPhysicalDriveHotspareGlobal",
    .success = 1016,
    .failure = 1017,
    .lookups = {FindPd},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->CancelHotspareGlobal(ctx, a.Uuid));
        },
};

// Codes go in pairs, even for success and odd for failure, and must match the rows of the
// manager's event type table, where the recorder looks up name, severity and template.
const ActionRow<setPhysicalDriveHotspareAction> kSetHotspare{
    .name = "SetPhysicalDriveHotspare",
    .success = 1018,
    .failure = 1019,
    .lookups = {FindPd},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetHotspare(ctx, a.Uuid, a.DgUuids));
        },
};

// The marker text is added in the before step, which does not depend on the outcome of Mark. The
// same String conversion feeds the event and the use case, so both carry the same word.
const ActionRow<markPhysicalDriveAction> kMark{
    .name = "MarkPhysicalDrive",
    .success = 1024,
    .failure = 1025,
    .lookups = {FindPd},
    .before = [](const auto& a, EventParams& p) { p["marker"] = std::string(String(a.Marker)); },
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->Mark(ctx, a.Uuid, std::string(String(a.Marker))));
        },
};

// In this event pd_id stands for the replaced drive and "device" for the new one, unlike
// kCreatePd, where "device" is what the failed creation was asked to use.
const ActionRow<replacePhysicalDriveAction> kReplace{
    .name = "ReplacePhysicalDrive",
    .success = 1026,
    .failure = 1027,
    .lookups = {FindPd},
    .before = [](const auto& a, EventParams& p) { p["device"] = a.NewDevice; },
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->Replace(ctx, a.Uuid, a.NewDevice));
        },
};

}  // namespace

std::shared_ptr<resultTaskAction<entity::PhysicalDriveRef>> CreatePhysicalDrive(
    std::string device, bool doorbellForward, uint64_t restrictedSize,
    std::chrono::nanoseconds refreshTimeout, PdUsecaseRef usecase) {
  // The braces fill the struct in the order its fields are declared, so reordering the fields
  // means reordering this list as well.
  return ResultAction(kCreatePd,
                      createPhysicalDriveAction{std::move(device), doorbellForward, restrictedSize,
                                                refreshTimeout, std::move(usecase)});
}

std::shared_ptr<taskAction> DeletePhysicalDrive(uint64_t uuid, PdUsecaseRef usecase) {
  // The inner braces initialize the OneDrive base and the outer ones the derived struct; the other
  // factories for OneDrive actions do the same.
  return PlainAction(kDeletePd, deletePhysicalDriveAction{{uuid, std::move(usecase)}});
}

std::shared_ptr<taskAction> LocatePhysicalDrive(uint64_t uuid, PdUsecaseRef usecase) {
  return PlainAction(kLocatePd, locatePhysicalDriveAction{{uuid, std::move(usecase)}});
}

std::shared_ptr<taskAction> UnlocatePhysicalDrive(uint64_t uuid, PdUsecaseRef usecase) {
  return PlainAction(kUnlocatePd, unlocatePhysicalDriveAction{{uuid, std::move(usecase)}});
}

std::shared_ptr<taskAction> SetPhysicalDriveHotspareGlobal(uint64_t uuid, PdUsecaseRef usecase) {
  return PlainAction(kSetGlobal, setPhysicalDriveHotspareGlobalAction{{uuid, std::move(usecase)}});
}

std::shared_ptr<taskAction> UnsetPhysicalDriveHotspareGlobal(uint64_t uuid, PdUsecaseRef usecase) {
  return PlainAction(kUnsetGlobal,
                     unsetPhysicalDriveHotspareGlobalAction{{uuid, std::move(usecase)}});
}

std::shared_ptr<taskAction> SetPhysicalDriveHotspare(uint64_t uuid, std::vector<uint64_t> dgUuids,
                                                     PdUsecaseRef usecase) {
  // The uuid list is moved into the action, which therefore owns it for as long as the task waits
  // or runs.
  return PlainAction(kSetHotspare,
                     setPhysicalDriveHotspareAction{uuid, std::move(dgUuids), std::move(usecase)});
}

std::shared_ptr<taskAction> MarkPhysicalDrive(uint64_t uuid, common::PhysicalDriveMarker marker,
                                              PdUsecaseRef usecase) {
  return PlainAction(kMark, markPhysicalDriveAction{uuid, marker, std::move(usecase)});
}

std::shared_ptr<taskAction> ReplacePhysicalDrive(uint64_t uuid, std::string newDevice,
                                                 PdUsecaseRef usecase) {
  return PlainAction(kReplace,
                     replacePhysicalDriveAction{uuid, std::move(newDevice), std::move(usecase)});
}

}  // namespace tolvamgr::task

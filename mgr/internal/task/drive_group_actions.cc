/*
 * Builds the task actions that create, delete, locate and reconfigure drive groups. An action is a
 * struct of arguments, and structs with the same arguments share a base; a constant ActionRow for
 * its type holds the task name, event ids, target lookups, event parameters and the usecase call.
 * The factories at the end join the two, through ResultAction for creation, which yields the new
 * group, and through PlainAction for the rest. Calls work on UUIDs while event texts show short
 * ids, so the rows for existing groups use lookups to put "dg_id" into the event parameters.
 */
#include "mgr/internal/task/drive_group_actions.h"

#include "mgr/internal/task/action_row.h"

namespace tolvamgr::task {

namespace {

// The one action here with a result: Value names the type that the usecase's Create yields and
// that kCreate's succeeded callback receives. The factory fills the fields by position, so a
// reordering must be made there too.
struct createDriveGroupAction {
  using Value = entity::DriveGroupRef;
  std::vector<uint64_t> PdUuids;
  common::DriveGroupMode Mode = common::DGM_UNKNOWN;
  common::DriveGroupInitType InitType = common::DGIT_DEFAULT;
  int StripSize = 0;
  uint64_t CxUuid = 0;
  bool Journal = false;
  DgUsecaseRef Usecase;
  // The keys come out in the order written, as ordered_json keeps insertion order. The usecase is
  // a collaborator and not an argument of the request, so it is left out.
  nlohmann::ordered_json Fields() const {
    return AuditFields("PdUuids", PdUuids, "Mode", Mode, "InitType", InitType, "StripSize",
                       StripSize, "CxUuid", CxUuid, "Journal", Journal);
  }
};

// The actions that name their group as `Uuid`.
struct ByUuid {
  // This name is also the key in the audit fields, which is what keeps this base apart from
  // ByDgUuid, otherwise the same in shape.
  uint64_t Uuid = 0;
  DgUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const { return AuditFields("Uuid", Uuid); }
};
// Empty derived types give each operation its own ActionRow type while the fields and Fields()
// stay in the base. They remain aggregates, so the factories need a second pair of braces to reach
// the base.
struct deleteDriveGroupAction : ByUuid {};
struct locateDriveGroupAction : ByUuid {};
struct unlocateDriveGroupAction : ByUuid {};

// The actions that name their group as `DgUuid` and take nothing more.
struct ByDgUuid {
  uint64_t DgUuid = 0;
  DgUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const { return AuditFields("DgUuid", DgUuid); }
};
struct enableDriveGroupAutoFailoverAction : ByDgUuid {};
struct disableDriveGroupAutoFailoverAction : ByDgUuid {};
struct enableDriveGroupSpdkBdevAction : ByDgUuid {};
struct disableDriveGroupSpdkBdevAction : ByDgUuid {};
struct setDriveGroupRescueModeAction : ByDgUuid {};

// PdUuids holds the drives to add or to remove, depending on which derived type carries it.
struct Hotspares {
  uint64_t DgUuid = 0;
  std::vector<uint64_t> PdUuids;
  DgUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("DgUuid", DgUuid, "PdUuids", PdUuids);
  }
};
struct addDriveGroupHotsparesAction : Hotspares {};
struct removeDriveGroupHotsparesAction : Hotspares {};

// Shared by the four speed settings. The struct does not say which speed is meant; that is decided
// by the derived type and the usecase method its row calls.
struct Speed {
  uint64_t DgUuid = 0;
  common::DriveGroupSpeedMode SpeedMode = common::DGSM_PLACE_HOLDER;
  DgUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("DgUuid", DgUuid, "SpeedMode", SpeedMode);
  }
};
struct setDriveGroupRebuildSpeedAction : Speed {};
struct setDriveGroupInitSpeedAction : Speed {};
struct setDriveGroupResyncSpeedAction : Speed {};
struct setDriveGroupCcSpeedAction : Speed {};

// Holds two usecases, as the group and the controller are looked up in different places. There is
// no member called Usecase, so the shared FindByDgUuid cannot serve this type.
struct setDriveGroupControllerAction {
  uint64_t DgUuid = 0;
  uint64_t CxUuid = 0;
  CxUsecaseRef CxUsecase;
  DgUsecaseRef DgUsecase;
  nlohmann::ordered_json Fields() const { return AuditFields("DgUuid", DgUuid, "CxUuid", CxUuid); }
};

struct setDriveGroupJournalModeAction {
  uint64_t DgUuid = 0;
  common::DriveGroupJournalMode JournalMode = common::DGJ_ALWAYS_OFF;
  DgUsecaseRef Usecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("DgUuid", DgUuid, "JournalMode", JournalMode);
  }
};

// A template over the action type, so one function serves the three ByUuid rows. It hands
// FindTarget the parameters and the key "dg_id" for the event text, and returns the error of the
// lookup. The usecase is dereferenced, so it must not be null.
common::Error FindByUuid(const auto& a, EventParams& p) {
  return FindTarget(*a.Usecase, a.Uuid, p, "dg_id");
}
// Same lookup for structs whose member is DgUuid; it asks only for that member and Usecase, so it
// fits ByDgUuid, Hotspares, Speed and the journal action alike.
common::Error FindByDgUuid(const auto& a, EventParams& p) {
  return FindTarget(*a.Usecase, a.DgUuid, p, "dg_id");
}
// Fills ${speed}, which appears in the success and the failure texts of the four speed events;
// hence the rows use it as their before step and not as succeeded.
void SpeedName(const auto& a, EventParams& p) {
  p["speed"] = std::string(String(a.SpeedMode));
}

// There is no lookup, since the group does not exist yet. Its "dg_id" can be set only in
// succeeded, from the group that Create returned, and so the failure text of 1029 does without it.
const ActionRow<createDriveGroupAction> kCreate{
    .name = "CreateDriveGroup",
    .success = 1028,
    .failure = 1029,
    .before =
        [](const auto& a, EventParams& p) {
          // Set ahead of the call because the failure text names the mode and the number of drives
          // as well.
          p["mode"] = std::string(String(a.Mode));
          // Counts the list as given: five UUIDs give "5", and a UUID listed twice counts twice.
          p["number"] = std::to_string(a.PdUuids.size());
        },
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return a.Usecase->Create(ctx, a.PdUuids, a.Mode, a.InitType, a.StripSize, a.CxUuid,
                                   a.Journal);
        },
    .succeeded = [](const auto&, const entity::DriveGroupRef& dg,
                    EventParams& p) { p["dg_id"] = std::to_string(dg->Id); },
};

// Delete is given only the UUID and returns no value, so the lookup is the one source of the
// "dg_id" that both event texts print.
const ActionRow<deleteDriveGroupAction> kDelete{
    .name = "DeleteDriveGroup",
    .success = 1030,
    .failure = 1031,
    .lookups = {FindByUuid},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->Delete(ctx, a.Uuid)); },
};

// Locate and unlocate share one usecase method; the final true or false is the whole difference
// between the two calls, while names and event ids stay separate.
const ActionRow<locateDriveGroupAction> kLocate{
    .name = "LocateDriveGroup",
    .success = 1032,
    .failure = 1033,
    .lookups = {FindByUuid},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->Locate(ctx, a.Uuid, true)); },
};

const ActionRow<unlocateDriveGroupAction> kUnlocate{
    .name = "UnlocateDriveGroup",
    .success = 1034,
    .failure = 1035,
    .lookups = {FindByUuid},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->Locate(ctx, a.Uuid, false)); },
};

// The event texts name the group but not the drives, so the row needs no parameter beyond the
// looked-up "dg_id". The drives can still be seen in the audit fields.
const ActionRow<addDriveGroupHotsparesAction> kAddHotspares{
    .name = "AddDriveGroupHotspares",
    .success = 1020,
    .failure = 1021,
    .lookups = {FindByDgUuid},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->AddHotspares(ctx, a.DgUuid, a.PdUuids));
        },
};

const ActionRow<removeDriveGroupHotsparesAction> kRemoveHotspares{
    .name = "RemoveDriveGroupHotspares",
    .success = 1022,
    .failure = 1023,
    .lookups = {FindByDgUuid},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->RemoveHotspares(ctx, a.DgUuid, a.PdUuids));
        },
};

// The first of four rows of one shape. They differ in name, ids and usecase method, so a copied
// row must change all of these: with the wrong method it would still compile, since all four
// methods are called with the same arguments.
const ActionRow<setDriveGroupRebuildSpeedAction> kRebuildSpeed{
    .name = "SetDriveGroupRebuildSpeed",
    .success = 1036,
    .failure = 1037,
    .lookups = {FindByDgUuid},
    .before = SpeedName,
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetRebuildSpeed(ctx, a.DgUuid, a.SpeedMode));
        },
};

const ActionRow<setDriveGroupInitSpeedAction> kInitSpeed{
    .name = "SetDriveGroupInitSpeed",
    .success = 1038,
    .failure = 1039,
    .lookups = {FindByDgUuid},
    .before = SpeedName,
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetInitSpeed(ctx, a.DgUuid, a.SpeedMode));
        },
};

const ActionRow<setDriveGroupResyncSpeedAction> kResyncSpeed{
    .name = "SetDriveGroupResyncSpeed",
    .success = 1040,
    .failure = 1041,
    .lookups = {FindByDgUuid},
    .before = SpeedName,
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetResyncSpeed(ctx, a.DgUuid, a.SpeedMode));
        },
};

// Its ids, 1042 and 1043, lead to texts that speak of the speed of consistency check, the one
// place where Cc is spelled out for the user.
const ActionRow<setDriveGroupCcSpeedAction> kCcSpeed{
    .name = "SetDriveGroupCcSpeed",
    .success = 1042,
    .failure = 1043,
    .lookups = {FindByDgUuid},
    .before = SpeedName,
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetCcSpeed(ctx, a.DgUuid, a.SpeedMode));
        },
};

const ActionRow<setDriveGroupControllerAction> kController{
    .name = "SetDriveGroupController",
    .success = 1044,
    .failure = 1045,
    .lookups = {[](const auto& a, EventParams& p) {
                  // The group is the first lookup and the controller the second. Each writes its
                  // own key, so neither overwrites the other's.
                  return FindTarget(*a.DgUsecase, a.DgUuid, p, "dg_id");
                },
                [](const auto& a, EventParams& p) {
                  return FindTarget(*a.CxUsecase, a.CxUuid, p, "cx_id");
                }},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          // Only the group's usecase makes the change; the controller's usecase serves the lookup
          // alone.
          return NoValue(a.DgUsecase->SetPreferCx(ctx, a.DgUuid, a.CxUuid));
        },
};

// Enabling and disabling go through the same SetAutoFailover with a flag, but keep separate rows
// so that each has its own task name and event ids: 1046 and 1047 here, 1048 and 1049 for the
// other.
const ActionRow<enableDriveGroupAutoFailoverAction> kEnableAutoFailover{
    .name = "EnableDriveGroupAutoFailover",
    .success = 1046,
    .failure = 1047,
    .lookups = {FindByDgUuid},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetAutoFailover(ctx, a.DgUuid, true));
        },
};

const ActionRow<disableDriveGroupAutoFailoverAction> kDisableAutoFailover{
    .name = "DisableDriveGroupAutoFailover",
    .success = 1048,
    .failure = 1049,
    .lookups = {FindByDgUuid},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetAutoFailover(ctx, a.DgUuid, false));
        },
};

// The event texts call this feature SPDK and leave out the Bdev of the task name; the two are tied
// together by the id alone.
const ActionRow<enableDriveGroupSpdkBdevAction> kEnableSpdk{
    .name = "EnableDriveGroupSpdkBdev",
    .success = 1050,
    .failure = 1051,
    .lookups = {FindByDgUuid},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->SetSpdkBdev(ctx, a.DgUuid, true)); },
};

// The task list has always shown this name with a small d; clients match it as it stands.
const ActionRow<disableDriveGroupSpdkBdevAction> kDisableSpdk{
    .name = "disableDriveGroupSpdkBdev",
    .success = 1052,
    .failure = 1053,
    .lookups = {FindByDgUuid},
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetSpdkBdev(ctx, a.DgUuid, false));
        },
};

// The key "mode" holds the journal mode here, whereas kCreate uses the same key for the drive
// group mode. They do not clash, as each event has its own parameters. It is set before the call
// because the text of 1055 prints it too.
const ActionRow<setDriveGroupJournalModeAction> kJournal{
    .name = "SetDriveGroupJournalMode",
    .success = 1054,
    .failure = 1055,
    .lookups = {FindByDgUuid},
    .before = [](const auto& a, EventParams& p) { p["mode"] = std::string(String(a.JournalMode)); },
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.Usecase->SetJournal(ctx, a.DgUuid, a.JournalMode));
        },
};

// The call takes no flag, and the success text says that rescue mode was enabled, so this action
// only goes one way.
const ActionRow<setDriveGroupRescueModeAction> kRescue{
    .name = "SetDriveGroupRescueMode",
    .success = 1056,
    .failure = 1057,
    .lookups = {FindByDgUuid},
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.Usecase->SetRescueMode(ctx, a.DgUuid)); },
};

}  // namespace

std::shared_ptr<resultTaskAction<entity::DriveGroupRef>> CreateDriveGroup(
    CreateDriveGroupParams params) {
  // Moves the drive list and the usecase out of the by-value parameter and copies the plain
  // values. The order must follow createDriveGroupAction: CxUuid and StripSize, for example, are
  // both integers, and a swap might be caught only as a narrowing error.
  return ResultAction(
      kCreate, createDriveGroupAction{std::move(params.PdUuids), params.Mode, params.InitType,
                                      params.StripSize, params.CxUuid, params.Journal,
                                      std::move(params.Usecase)});
}

std::shared_ptr<taskAction> DeleteDriveGroup(uint64_t uuid, DgUsecaseRef usecase) {
  // The outer braces are for deleteDriveGroupAction and the inner ones for its ByUuid base. The
  // other actions with a base are built in the same way.
  return PlainAction(kDelete, deleteDriveGroupAction{{uuid, std::move(usecase)}});
}
std::shared_ptr<taskAction> LocateDriveGroup(uint64_t uuid, DgUsecaseRef usecase) {
  return PlainAction(kLocate, locateDriveGroupAction{{uuid, std::move(usecase)}});
}
std::shared_ptr<taskAction> UnlocateDriveGroup(uint64_t uuid, DgUsecaseRef usecase) {
  return PlainAction(kUnlocate, unlocateDriveGroupAction{{uuid, std::move(usecase)}});
}

std::shared_ptr<taskAction> AddDriveGroupHotspares(uint64_t dgUuid, std::vector<uint64_t> pdUuids,
                                                   DgUsecaseRef usecase) {
  return PlainAction(kAddHotspares, addDriveGroupHotsparesAction{
                                        {dgUuid, std::move(pdUuids), std::move(usecase)}});
}
std::shared_ptr<taskAction> RemoveDriveGroupHotspares(uint64_t dgUuid,
                                                      std::vector<uint64_t> pdUuids,
                                                      DgUsecaseRef usecase) {
  return PlainAction(kRemoveHotspares, removeDriveGroupHotsparesAction{
                                           {dgUuid, std::move(pdUuids), std::move(usecase)}});
}

std::shared_ptr<taskAction> SetDriveGroupRebuildSpeed(uint64_t dgUuid,
                                                      common::DriveGroupSpeedMode speedMode,
                                                      DgUsecaseRef usecase) {
  // The row and the struct must name the same operation, since the row is typed on the struct; the
  // Speed base alone would not match it.
  return PlainAction(kRebuildSpeed,
                     setDriveGroupRebuildSpeedAction{{dgUuid, speedMode, std::move(usecase)}});
}
std::shared_ptr<taskAction> SetDriveGroupInitSpeed(uint64_t dgUuid,
                                                   common::DriveGroupSpeedMode speedMode,
                                                   DgUsecaseRef usecase) {
  return PlainAction(kInitSpeed,
                     setDriveGroupInitSpeedAction{{dgUuid, speedMode, std::move(usecase)}});
}
std::shared_ptr<taskAction> SetDriveGroupResyncSpeed(uint64_t dgUuid,
                                                     common::DriveGroupSpeedMode speedMode,
                                                     DgUsecaseRef usecase) {
  return PlainAction(kResyncSpeed,
                     setDriveGroupResyncSpeedAction{{dgUuid, speedMode, std::move(usecase)}});
}
std::shared_ptr<taskAction> SetDriveGroupCcSpeed(uint64_t dgUuid,
                                                 common::DriveGroupSpeedMode speedMode,
                                                 DgUsecaseRef usecase) {
  return PlainAction(kCcSpeed, setDriveGroupCcSpeedAction{{dgUuid, speedMode, std::move(usecase)}});
}

std::shared_ptr<taskAction> SetDriveGroupController(uint64_t dgUuid, uint64_t cxUuid,
                                                    CxUsecaseRef cxUsecase,
                                                    DgUsecaseRef dgUsecase) {
  // Single braces, as this struct has no base. Both UUIDs are uint64_t, so swapping them would
  // compile and send the group's UUID as the controller's.
  return PlainAction(kController, setDriveGroupControllerAction{
                                      dgUuid, cxUuid, std::move(cxUsecase), std::move(dgUsecase)});
}

std::shared_ptr<taskAction> EnableDriveGroupAutoFailover(uint64_t uuid, DgUsecaseRef usecase) {
  // The value is stored as DgUuid despite the parameter's name, so the audit key is "DgUuid", just
  // as for the disabling action.
  return PlainAction(kEnableAutoFailover,
                     enableDriveGroupAutoFailoverAction{{uuid, std::move(usecase)}});
}
std::shared_ptr<taskAction> DisableDriveGroupAutoFailover(uint64_t dgUuid, DgUsecaseRef usecase) {
  return PlainAction(kDisableAutoFailover,
                     disableDriveGroupAutoFailoverAction{{dgUuid, std::move(usecase)}});
}
std::shared_ptr<taskAction> EnableDriveGroupSpdkBdev(uint64_t dgUuid, DgUsecaseRef usecase) {
  return PlainAction(kEnableSpdk, enableDriveGroupSpdkBdevAction{{dgUuid, std::move(usecase)}});
}
std::shared_ptr<taskAction> DisableDriveGroupSpdkBdev(uint64_t dgUuid, DgUsecaseRef usecase) {
  return PlainAction(kDisableSpdk, disableDriveGroupSpdkBdevAction{{dgUuid, std::move(usecase)}});
}

std::shared_ptr<taskAction> SetDriveGroupJournalMode(uint64_t dgUuid,
                                                     common::DriveGroupJournalMode journalMode,
                                                     DgUsecaseRef usecase) {
  // Also a struct without a base: the speed enum and the journal enum are different types, so this
  // action cannot share Speed.
  return PlainAction(kJournal,
                     setDriveGroupJournalModeAction{dgUuid, journalMode, std::move(usecase)});
}

std::shared_ptr<taskAction> SetDriveGroupRescueMode(uint64_t dgUuid, DgUsecaseRef usecase) {
  return PlainAction(kRescue, setDriveGroupRescueModeAction{{dgUuid, std::move(usecase)}});
}

}  // namespace tolvamgr::task

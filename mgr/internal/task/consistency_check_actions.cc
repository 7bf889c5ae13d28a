/*
 * Builds the task actions that start, stop and configure the consistency check through a shared
 * ConsistencyCheckUsecase. A single-step action is a plain struct of arguments paired with a
 * constant ActionRow, which gives the task name, the two event ids and the lambda that calls the
 * usecase; its factory moves the arguments into the struct and hands both to PlainAction.
 * SetConsistencyCheckSetting has a class of its own instead, which runs the policy and
 * excluded-groups rows in turn and then does the schedule step by hand, borrowing the event ids of
 * the schedule row.
 */
#include "mgr/internal/task/consistency_check_actions.h"

#include "mgr/internal/task/action_row.h"

namespace tolvamgr::task {

namespace {

// Filled by position in the factory below, so the field order is part of the contract. Fields()
// lists the arguments of the request and leaves the usecase out; the other action structs follow
// the same pattern.
struct startConsistencyCheckManualTaskAction {
  std::vector<uint64_t> DgUuids;
  common::ConsistencyCheckPolicy Policy = common::CCP_NONE;
  CcUsecaseRef CcUsecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("DgUuids", DgUuids, "Policy", Policy);
  }
};

struct stopConsistencyCheckCurrentTaskAction {
  CcUsecaseRef CcUsecase;
  // A stop has no argument besides the usecase, so there is nothing to list.
  nlohmann::ordered_json Fields() const { return AuditFields(); }
};

struct setConsistencyCheckScheduleAction {
  common::ConsistencyCheckScheduleMode Mode = common::CCS_OFF;
  // The plain schedule action passes this on as given whatever the mode; the combined setting
  // action sends 0 in its place for CCS_SPECIFIC_TIME.
  uint64_t BaseEpoch = 0;
  CcUsecaseRef CcUsecase;
  nlohmann::ordered_json Fields() const {
    return AuditFields("Mode", Mode, "BaseEpoch", BaseEpoch);
  }
};

struct setConsistencyCheckPolicyAction {
  common::ConsistencyCheckPolicy Policy = common::CCP_NONE;
  CcUsecaseRef CcUsecase;
  nlohmann::ordered_json Fields() const { return AuditFields("Policy", Policy); }
};

struct setConsistencyCheckExcludedDgsAction {
  std::vector<uint64_t> DgUuids;
  CcUsecaseRef CcUsecase;
  nlohmann::ordered_json Fields() const { return AuditFields("DgUuids", DgUuids); }
};

const ActionRow<startConsistencyCheckManualTaskAction> kStart{
    .name = "StartConsistencyCheckManualTask",
    .success = 1078,
    .failure = 1079,
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          return NoValue(a.CcUsecase->StartManualTask(ctx, a.DgUuids, a.Policy));
        },
};

const ActionRow<stopConsistencyCheckCurrentTaskAction> kStop{
    .name = "StopConsistencyCheckCurrentTask",
    .success = 1080,
    .failure = 1081,
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.CcUsecase->StopCurrentTask(ctx)); },
};

// The combined action logs its schedule step under these two ids, so changing them here changes
// its events too. The mode is added only on success, since the text of 1083 has no place for it.
const ActionRow<setConsistencyCheckScheduleAction> kSchedule{
    .name = "SetConsistencyCheckSchedule",
    .success = 1082,
    .failure = 1083,
    .call =
        [](const auto& a, const TaskCtx& ctx) {
          // The setter yields only an error; NoValue adapts that to a row without a result, which
          // is why the succeeded callback takes an Empty.
          return NoValue(a.CcUsecase->SetSchedule(ctx, a.Mode, a.BaseEpoch));
        },
    .succeeded = [](const auto& a, const Empty&,
                    EventParams& p) { p["mode"] = std::string(String(a.Mode)); },
};

// Also the first step of the combined action, so a policy change is reported as 1084 or 1085
// whichever task made it.
const ActionRow<setConsistencyCheckPolicyAction> kPolicy{
    .name = "SetConsistencyCheckPolicy",
    .success = 1084,
    .failure = 1085,
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.CcUsecase->SetPolicy(ctx, a.Policy)); },
    .succeeded = [](const auto& a, const Empty&,
                    EventParams& p) { p["policy"] = std::string(String(a.Policy)); },
};

// Also the second step of the combined action. It has no succeeded callback because the text of
// 1086 names no groups.
const ActionRow<setConsistencyCheckExcludedDgsAction> kExcluded{
    .name = "SetConsistencyCheckExcludedDgs",
    .success = 1086,
    .failure = 1087,
    .call = [](const auto& a,
               const TaskCtx& ctx) { return NoValue(a.CcUsecase->SetExcludedDgs(ctx, a.DgUuids)); },
};

// The one action of several steps: the policy and excluded-groups steps are those actions'
// rows; the schedule step records its success only after the setter has stored the mode.
class setConsistencyCheckSettingAction final : public taskAction {
 public:
  setConsistencyCheckSettingAction(std::shared_ptr<SpecificTimeScheduleSetter> setter,
                                   common::ConsistencyCheckScheduleMode mode, uint64_t baseEpoch,
                                   common::ConsistencyCheckPolicy policy,
                                   std::vector<uint64_t> dgUuids, CcUsecaseRef ccUsecase)
      : Setter(std::move(setter)),
        Mode(mode),
        BaseEpoch(baseEpoch),
        Policy(policy),
        DgUuids(std::move(dgUuids)),
        CcUsecase(std::move(ccUsecase)) {}

  // Returns at the first error and undoes nothing: if the excluded groups fail, the new policy
  // stays in force and the schedule is not touched. The rows get copies of the fields, not moved
  // values, so MarshalJSON still has them afterwards.
  common::Error Execute(const TaskCtx& ctx) override {
    if (auto err = RunRow(kPolicy, {Policy, CcUsecase}, ctx).err) return err;
    if (auto err = RunRow(kExcluded, {DgUuids, CcUsecase}, ctx).err) return err;
    // With CCS_SPECIFIC_TIME and a BaseEpoch of 1700000000 the engine gets (CCS_OFF, 0), while the
    // setter below gets the mode and 1700000000. For other modes both get the same pair.
    common::Error err = Mode == common::CCS_SPECIFIC_TIME
                            ? CcUsecase->SetSchedule(ctx, common::CCS_OFF, 0)
                            : CcUsecase->SetSchedule(ctx, Mode, BaseEpoch);
    // Returning here keeps the setter from storing a schedule that the engine has refused.
    if (err) {
      ctx.Event().LogEvent(kSchedule.failure, {{"error", err.Message()}});
      return err;
    }
    // The setter's own failure is its to report; the engine's schedule is already set.
    Setter->SetScheduleSetting(Mode, BaseEpoch);
    // Reports the mode that was asked for, so a specific-time schedule is not shown as the CCS_OFF
    // sent to the engine.
    ctx.Event().LogEvent(kSchedule.success, {{"mode", std::string(String(Mode))}});
    return common::Error();
  }
  std::string Name() const override { return "SetConsistencyCheckSetting"; }
  // The setter appears as an empty object, holding its key without exposing its contents; the
  // usecase is left out altogether.
  nlohmann::ordered_json MarshalJSON() const override {
    return AuditFields("Setter", EmptyObject{}, "Mode", Mode, "BaseEpoch", BaseEpoch, "Policy",
                       Policy, "DgUuids", DgUuids);
  }

  // Execute calls through this without a check, so it must not be null, even for modes other than
  // CCS_SPECIFIC_TIME.
  std::shared_ptr<SpecificTimeScheduleSetter> Setter;
  common::ConsistencyCheckScheduleMode Mode;
  uint64_t BaseEpoch;
  common::ConsistencyCheckPolicy Policy;
  std::vector<uint64_t> DgUuids;
  CcUsecaseRef CcUsecase;
};

}  // namespace

std::shared_ptr<taskAction> StartConsistencyCheckManualTask(std::vector<uint64_t> dgUuids,
                                                            common::ConsistencyCheckPolicy policy,
                                                            CcUsecaseRef ccUsecase) {
  return PlainAction(kStart, startConsistencyCheckManualTaskAction{std::move(dgUuids), policy,
                                                                   std::move(ccUsecase)});
}

std::shared_ptr<taskAction> StopConsistencyCheckCurrentTask(CcUsecaseRef ccUsecase) {
  return PlainAction(kStop, stopConsistencyCheckCurrentTaskAction{std::move(ccUsecase)});
}

std::shared_ptr<taskAction> SetConsistencyCheckSchedule(common::ConsistencyCheckScheduleMode mode,
                                                        uint64_t baseEpoch,
                                                        CcUsecaseRef ccUsecase) {
  return PlainAction(kSchedule,
                     setConsistencyCheckScheduleAction{mode, baseEpoch, std::move(ccUsecase)});
}

std::shared_ptr<taskAction> SetConsistencyCheckPolicy(common::ConsistencyCheckPolicy policy,
                                                      CcUsecaseRef ccUsecase) {
  return PlainAction(kPolicy, setConsistencyCheckPolicyAction{policy, std::move(ccUsecase)});
}

std::shared_ptr<taskAction> SetConsistencyCheckExcludedDgs(std::vector<uint64_t> dgUuids,
                                                           CcUsecaseRef ccUsecase) {
  return PlainAction(
      kExcluded, setConsistencyCheckExcludedDgsAction{std::move(dgUuids), std::move(ccUsecase)});
}

std::shared_ptr<taskAction> SetConsistencyCheckSetting(
    std::shared_ptr<SpecificTimeScheduleSetter> setter, common::ConsistencyCheckScheduleMode mode,
    uint64_t baseEpoch, common::ConsistencyCheckPolicy policy, std::vector<uint64_t> dgUuids,
    CcUsecaseRef ccUsecase) {
  // An ActionRow describes a single call, so this multi-step action is constructed directly and
  // not through PlainAction.
  return std::make_shared<setConsistencyCheckSettingAction>(
      std::move(setter), mode, baseEpoch, policy, std::move(dgUuids), std::move(ccUsecase));
}

}  // namespace tolvamgr::task

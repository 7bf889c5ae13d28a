/*
 * Serves the consistency-check routes. The two GET routes read current state and answer directly;
 * the changing routes check their input first and then hand a single action to the task manager
 * through runAndAnswer. A helper that refuses input has already written the answer when it returns
 * false, so its caller must return at once or the request would be answered twice. Check state
 * comes from one shared usecase, which the actions also receive as a view, while drive groups are
 * looked up through a second usecase on the same orchestrator.
 */
#include "mgr/api/external/raid/consistency_check_handler.h"

#include <algorithm>

#include "mgr/api/common/parsers.h"
#include "mgr/api/external/common/answers.h"
#include "mgr/api/external/raid/task_wait.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/task/consistency_check_actions.h"
#include "mgr/internal/task/usecase_views.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;
using extcommon::Json;

namespace {

// Zero stands for no uuid and becomes an empty string, so 0 gives "" and 17 gives "17". Text keeps
// all 64 bits for JSON readers that hold numbers as doubles, which are exact only up to 2^53.
std::string UuidText(uint64_t uuid) {
  return uuid ? std::to_string(uuid) : std::string();
}

// The strings of the array under `key` (absent or null: none), or false once refused.
bool UuidTexts(httpserver::HttpContext& ctx, const Json& body, const char* key, bool required,
               std::vector<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (!required) return true;
    extcommon::ReturnBadRequest(ctx, std::string(key) + " is required and must be an array");
    return false;
  }
  if (!it->is_array()) {
    extcommon::ReturnBadRequest(ctx, std::string(key) + " must be an array");
    return false;
  }
  // An empty array passes even when the key is required, leaving `out` empty. A refusal midway
  // leaves the earlier strings in `out`, so its content counts only when the result is true.
  for (const Json& entry : *it) {
    if (!entry.is_string()) {
      extcommon::ReturnBadRequest(ctx, std::string(key) + " must hold strings");
      return false;
    }
    out.push_back(entry.get<std::string>());
  }
  return true;
}

// The text under `key`, "" when absent; false once a non-string is refused.
bool OptionalText(httpserver::HttpContext& ctx, const Json& body, const char* key,
                  std::string& out) {
  // Absent, null and an explicit "" all leave the caller with an empty text, provided `out` came
  // in empty, since the early return does not touch it. Callers therefore test for empty to mean
  // "not given".
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    extcommon::ReturnBadRequest(ctx, std::string(key) + " must be a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// "none" is the engine's own state, not a policy a caller may choose.
core::ConsistencyCheckPolicy ChosenPolicy(const std::string& text) {
  // Everything but the two choosable policies is folded into CCP_UNKNOWN, so callers have a single
  // value to test before they answer kInvalidPolicy.
  core::ConsistencyCheckPolicy policy = api::common::ParseCcPolicy(text);
  return policy == core::CCP_STOP_ON_ERROR || policy == core::CCP_AUTO_FIX ? policy
                                                                           : core::CCP_UNKNOWN;
}

constexpr char kInvalidPolicy[] = "invalid policy of consistency check";

}  // namespace

// The check usecase is held by shared pointer because each action takes a view of it through
// ViewOf; the drive-group usecase is used only within a request and is a plain member. The task
// manager is kept by reference and must outlive the handler.
ConsistencyCheckHandler::ConsistencyCheckHandler(
    std::shared_ptr<usecases::ResourceOrchestrator> orch, CcSettingSource setting,
    task::TaskAdder& taskMgr)
    : ccUsecase_(std::make_shared<usecases::ConsistencyCheckUsecase>(orch)),
      dgUsecase_(orch),
      setting_(std::move(setting)),
      taskMgr_(taskMgr) {}

// Flattens the tasks: what belongs to the whole task (CxId, CxUuid, Policy, Manual) is repeated in
// each of its records, while times, positions and the aborted flag come from the sub-task. A task
// with three sub-tasks gives three records.
std::vector<core::ConsistencyCheckTaskRecord> ConsistencyCheckHandler::getTaskRecord() const {
  std::vector<core::ConsistencyCheckTaskRecord> records;
  entity::ConsistencyCheckDetailRef detail = ccUsecase_->GetInfo();
  // With no detail or no task map the result is empty, which GetCcTaskWin answers as an empty list
  // and not as an error.
  if (!detail || !detail->CurIdTasks) return records;
  for (const auto& [id, task] : *detail->CurIdTasks) {
    (void)id;
    if (!task) continue;
    // The loop needs the index because it is compared with CurIdx: in a running task with three
    // sub-tasks and CurIdx 1, only the second record can come out as running, and not even that
    // one if it was aborted.
    for (size_t i = 0; i < task->SubTasks.size(); ++i) {
      const entity::ConsistencyCheckSubTask& sub = task->SubTasks[i];
      core::ConsistencyCheckTaskRecord record;
      record.CxId = task->CxId;
      record.CxUuid = task->CxUuid;
      record.DgId = static_cast<int>(sub.DgId);
      record.DgUuid = sub.DgUuid;
      record.Policy = task->Policy;
      record.StartedEpoch = sub.StartedEpoch;
      record.EndEpoch = sub.EndEpoch;
      record.CurPos = sub.CurPos;
      record.EndPos = sub.EndPos;
      record.Manual = task->Manual;
      record.Aborted = sub.Aborted;
      // Only the sub-task the engine is on runs; those before and after it wait or are done.
      record.Running = task->Running && static_cast<int>(i) == task->CurIdx && !sub.Aborted;
      records.push_back(record);
    }
  }
  return records;
}

void ConsistencyCheckHandler::runAndAnswer(httpserver::HttpContext& ctx,
                                           std::shared_ptr<task::taskAction> action) {
  // A false result ends the request with nothing more written here. Success is reported through
  // ReturnError with code 0, the same value by which a `refusal` callback says it has no
  // objection.
  if (!RunTaskAndWait(ctx, taskMgr_, std::move(action))) return;
  extcommon::ReturnError(ctx, 0);
}

void ConsistencyCheckHandler::GetCcTaskWin(httpserver::HttpContext& ctx) {
  auto records = getTaskRecord();
  std::vector<Json> views;
  for (const core::ConsistencyCheckTaskRecord& r : records) {
    views.push_back(Json{{"dg_uuid", UuidText(r.DgUuid)},
                         {"running", r.Running},
                         {"policy", std::string(core::String(r.Policy))},
                         {"cur_pos", r.CurPos},
                         {"end_pos", r.EndPos},
                         {"started_epoch", r.StartedEpoch},
                         {"end_epoch", r.EndEpoch},
                         {"aborted", r.Aborted}});
  }
  // By the uuid's text, as callers compare them.
  std::stable_sort(views.begin(), views.end(), [](const Json& a, const Json& b) {
    // Text order differs from numeric order: "10" comes before "9", and a zero uuid, shown as "",
    // comes first. The sort is stable, so records of the same group keep the order getTaskRecord
    // gave them.
    return a["dg_uuid"].get<std::string>() < b["dg_uuid"].get<std::string>();
  });
  extcommon::ReturnList(ctx, views);
}

void ConsistencyCheckHandler::GetCcSetting(httpserver::HttpContext& ctx) {
  // Calling an empty std::function throws std::bad_function_call, so this test must stay ahead of
  // the call.
  if (!setting_) {
    return extcommon::ReturnInternalError(
        ctx, "this route is not available in this build: GetCcSetting");
  }
  core::ConsistencyCheckSetting setting = setting_();
  // Starting from an explicit array makes an empty exclusion list come out as [] and not as null.
  Json excluded = Json::array();
  for (const core::ExcludedDriveGroupInfo& dg : setting.ExcludedDgInfo) {
    excluded.push_back(UuidText(dg.Uuid));
  }
  extcommon::Return(ctx, Json{{"schedule_mode", std::string(core::String(setting.ScheduleMode))},
                              {"schedule_base_epoch", setting.BaseEpoch},
                              {"next_schedule_epoch", setting.NextScheduleEpoch},
                              {"excluded_dgs", excluded},
                              {"policy", std::string(core::String(setting.Policy))}});
}

bool ConsistencyCheckHandler::lookUpDgs(
    httpserver::HttpContext& ctx, const std::vector<std::string>& texts,
    const std::function<core::StatusCode(const entity::DriveGroupEntity&)>& refusal,
    std::vector<uint64_t>& out) {
  // Unknown groups are only noted, so that a malformed uuid or a refused group later in the list
  // is answered first. With "5" unknown and "x" after it, the caller gets the bad request for "x",
  // not 1400.
  bool unknown = false;
  for (const std::string& text : texts) {
    auto [uuid, parseErr] = core::ParseUint64(text);
    if (parseErr) {
      extcommon::ReturnBadRequest(ctx, parseErr.Message());
      return false;
    }
    // The uuid is stored before the lookup, duplicates included, so `out` may also hold unknown
    // groups and is usable only when the method returns true.
    out.push_back(uuid);
    auto [dg, err] = dgUsecase_.GetDetail(uuid);
    // A failed lookup and a null group both count as unknown; the lookup's own error text does not
    // reach the caller.
    if (err || !dg) {
      unknown = true;
      continue;
    }
    if (core::StatusCode code = refusal(*dg)) {
      extcommon::ReturnError(ctx, code);
      return false;
    }
  }
  if (unknown) {
    extcommon::ReturnError(ctx, 1400);
    return false;
  }
  return true;
}

void ConsistencyCheckHandler::StartCcManualTask(httpserver::HttpContext& ctx) {
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  std::vector<std::string> texts;
  // The list is not required at this point, so a missing key and an empty array both get as far as
  // the 2105 answer below, after the policy and the running check have been looked at.
  if (!UuidTexts(ctx, body, "dg_uuids", false, texts)) return;
  std::string policyText;
  if (!OptionalText(ctx, body, "policy", policyText)) return;

  // One snapshot serves both the default policy and the test for a running check.
  entity::ConsistencyCheckDetailRef detail = ccUsecase_->GetInfo();
  // Without a policy in the body the check uses the one in `detail`, or CCP_NONE if there is no
  // detail. Only text sent by the caller goes through ChosenPolicy.
  core::ConsistencyCheckPolicy policy = detail ? detail->Policy : core::CCP_NONE;
  if (!policyText.empty()) {
    policy = ChosenPolicy(policyText);
    if (policy == core::CCP_UNKNOWN) return extcommon::ReturnBadRequest(ctx, kInvalidPolicy);
  }
  if (detail && detail->CurIdTasks) {
    // The map may hold tasks that are not running, so each is looked at. One running task is
    // enough for 2104, whatever groups were asked for.
    for (const auto& [id, task] : *detail->CurIdTasks) {
      (void)id;
      if (task && task->Running) return extcommon::ReturnError(ctx, 2104);
    }
  }
  if (texts.empty()) return extcommon::ReturnError(ctx, 2105);

  std::vector<uint64_t> dgUuids;
  // Passed to lookUpDgs as `refusal`, so 0 lets a group through. A RAID5 group in DGS_OPTIMAL
  // gives 0; a RAID0 group in the same state gives 2103.
  auto uncheckable = [](const entity::DriveGroupEntity& dg) -> core::StatusCode {
    // A check needs redundancy to compare and every member present to read.
    bool checkable = !dg.IsMdDrive() &&
                     (dg.State == core::DGS_OPTIMAL || dg.State == core::DGS_PARTIALLY_DEGRADED) &&
                     dg.Mode != core::DGM_RAID0;
    return checkable ? 0 : 2103;
  };
  if (!lookUpDgs(ctx, texts, uncheckable, dgUuids)) return;
  runAndAnswer(ctx, task::StartConsistencyCheckManualTask(std::move(dgUuids), policy,
                                                          task::ViewOf(ccUsecase_)));
}

void ConsistencyCheckHandler::StopCcCurrentTask(httpserver::HttpContext& ctx) {
  // No body is read and no state is tested beforehand, so the outcome of the action alone decides
  // the answer.
  runAndAnswer(ctx, task::StopConsistencyCheckCurrentTask(task::ViewOf(ccUsecase_)));
}

void ConsistencyCheckHandler::SetCcConfigSchedule(httpserver::HttpContext& ctx) {
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  std::string modeText;
  if (!OptionalText(ctx, body, "mode", modeText)) return;
  if (modeText.empty()) {
    return extcommon::ReturnBadRequest(ctx, "mode is required and must be a string");
  }
  uint64_t baseEpoch = 0;
  // A missing or null base_epoch stays 0, which from here on means that no start time was given.
  if (auto it = body.find("base_epoch"); it != body.end() && !it->is_null()) {
    // A negative number, a fraction and a quoted number all fail this test, so the conversion to
    // uint64_t below cannot wrap or throw.
    if (!it->is_number_unsigned()) {
      return extcommon::ReturnBadRequest(ctx, "base_epoch must be an unsigned number of seconds");
    }
    baseEpoch = it->get<uint64_t>();
  }
  core::ConsistencyCheckScheduleMode mode = api::common::ParseCcScheduleMode(modeText);
  if (mode == core::CCS_UNKNOWN) {
    return extcommon::ReturnBadRequest(ctx, "invalid schedule mode of consistency check");
  }
  // Every mode but off and continuous needs a start time to count from. A "daily" request without
  // base_epoch, or with an explicit 0, gets 2101, while "off" needs none.
  if (mode != core::CCS_OFF && mode != core::CCS_CONTINUOUSLY && baseEpoch == 0) {
    return extcommon::ReturnError(ctx, 2101);
  }
  runAndAnswer(ctx, task::SetConsistencyCheckSchedule(mode, baseEpoch, task::ViewOf(ccUsecase_)));
}

void ConsistencyCheckHandler::SetCcConfigPolicy(httpserver::HttpContext& ctx) {
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  std::string text;
  if (!OptionalText(ctx, body, "policy", text)) return;
  // Empty is refused here, whereas StartCcManualTask takes it as a wish for the current policy.
  if (text.empty())
    return extcommon::ReturnBadRequest(ctx, "policy is required and must be a string");
  core::ConsistencyCheckPolicy policy = ChosenPolicy(text);
  if (policy == core::CCP_UNKNOWN) return extcommon::ReturnBadRequest(ctx, kInvalidPolicy);
  runAndAnswer(ctx, task::SetConsistencyCheckPolicy(policy, task::ViewOf(ccUsecase_)));
}

void ConsistencyCheckHandler::SetCcConfigExcludedDgs(httpserver::HttpContext& ctx) {
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  std::vector<std::string> texts;
  // The key is required because an empty array is itself a request: it passes through lookUpDgs
  // untouched and the action receives an empty list. Leaving the key out must not have that
  // effect.
  if (!UuidTexts(ctx, body, "dg_uuids", true, texts)) return;
  std::vector<uint64_t> dgUuids;
  // A known group may be excluded whatever its state or mode; lookUpDgs still refuses malformed
  // and unknown uuids.
  auto none = [](const entity::DriveGroupEntity&) -> core::StatusCode { return 0; };
  if (!lookUpDgs(ctx, texts, none, dgUuids)) return;
  runAndAnswer(ctx,
               task::SetConsistencyCheckExcludedDgs(std::move(dgUuids), task::ViewOf(ccUsecase_)));
}

}  // namespace tolvamgr::api::external::raid

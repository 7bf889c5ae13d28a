/*
 * Checks the consistency-check requests and turns each accepted one into a task. A request is
 * bound from its body, its texts are parsed into numbers and enum values, and its groups are
 * looked up. A failed check answers and returns before Queue is reached, so a refused request
 * leaves no task behind. The order of the checks decides which refusal a client sees when several
 * things are wrong. A success answer says only that the task was submitted; whether it worked
 * shows in the task's own result.
 */
#include "mgr/api/web/raid/cc_change_handler.h"

#include <chrono>

#include "mgr/api/common/parsers.h"
#include "mgr/api/web/raid/change_answers.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/printf.h"
#include "mgr/internal/task/consistency_check_actions.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace apicommon = ::tolvamgr::api::common;
using respond::Record;

// The default clock, in whole seconds, the unit BaseEpoch is compared in.
uint64_t SystemSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A manual check runs only on a redundant group that serves in full or nearly so.
bool CanCheck(const entity::DriveGroupEntity& dg) {
  // All conditions must hold: an optimal RAID0 group fails on its mode, and a DGS_DEGRADED one
  // fails on its state whatever its mode.
  return !dg.IsMdDrive() &&
         (dg.State == core::DGS_OPTIMAL || dg.State == core::DGS_PARTIALLY_DEGRADED) &&
         dg.Mode != core::DGM_RAID0;
}

// Puts the separator between items only: {"999", "998"} gives "999, 998", and an empty list gives
// an empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

const respond::RecordInfo& CcStartManualTaskRequest::Describe() {
  // Built on the first call and shared by later ones. The quoted names are the keys looked for in
  // the request body, so changing one changes the API.
  static const respond::RecordInfo info =
      Record<CcStartManualTaskRequest>("raid.CcStartManualTaskRequest")
          .Field(&CcStartManualTaskRequest::DgUuids, "dg_uuids")
          .Field(&CcStartManualTaskRequest::Policy, "policy")
          .Build();
  return info;
}
const respond::RecordInfo& CcUpdateSettingRequest::Describe() {
  static const respond::RecordInfo info =
      Record<CcUpdateSettingRequest>("raid.CcUpdateSettingRequest")
          .Field(&CcUpdateSettingRequest::Mode, "mode")
          .Field(&CcUpdateSettingRequest::BaseEpoch, "base_epoch")
          .Field(&CcUpdateSettingRequest::Policy, "policy")
          .Field(&CcUpdateSettingRequest::ExcludedDgUuids, "excluded_dg_uuids")
          .Build();
  return info;
}

// A clock given in deps replaces the system one, which lets a test fix the moment that specific
// times are compared with.
ConsistencyCheckChangeHandler::ConsistencyCheckChangeHandler(const ChangeDeps& deps)
    : tasks_(deps.tasks),
      ccSchedule_(deps.ccSchedule),
      now_(deps.nowSeconds ? deps.nowSeconds : SystemSeconds),
      dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(deps.orch)),
      ccUsecase_(std::make_shared<usecases::ConsistencyCheckUsecase>(deps.orch)) {}

// An entry that is no number, or a group that cannot be checked, ends the request at once, while
// missing groups are collected first. So ["999", "12x"] is refused for "12x" and never mentions
// 999.
void ConsistencyCheckChangeHandler::StartCcManualTask(httpserver::HttpContext& ctx) {
  CcStartManualTaskRequest req;
  if (!BindChange(ctx, req, "CcStartManualTaskRequest", {}).empty()) {
    respond::Error(ctx, kBadRequest, "invalid request body");
    return;
  }
  std::vector<uint64_t> uuids;
  std::vector<std::string> notFound;
  for (const std::string& item : req.DgUuids) {
    auto [uuid, parseErr] = core::ParseUint64(item);
    if (parseErr) {
      respond::Error(ctx, kBadRequest, parseErr.Message());
      return;
    }
    // Added before the lookup, so the list may hold missing groups for a while; the notFound check
    // below returns before it is used.
    uuids.push_back(uuid);
    auto [dg, err] = dgUsecase_->GetDetail(uuid);
    if (err) {
      notFound.push_back(item);
      continue;
    }
    // dg may be read only here, after the error check has skipped groups that were not found.
    if (!CanCheck(*dg)) {
      respond::Error(ctx, kBadRequest, "");
      return;
    }
  }
  // Every missing group is named at once, after all were looked up.
  if (!notFound.empty()) {
    respond::Error(ctx, core::kGeneralErrorCode,
                   log::Sprintf("failed to find some dgs: %s", Join(notFound)));
    return;
  }
  // Read after the groups, so a bad group is reported ahead of a bad policy.
  core::ConsistencyCheckPolicy policy = apicommon::ParseCcPolicy(req.Policy);
  if (policy == core::CCP_UNKNOWN) {
    respond::Error(ctx, kBadRequest, log::Sprintf("invalid cc policy: %s", req.Policy));
    return;
  }
  AnswerSubmitted(ctx,
                  Queue(*tasks_, task::StartConsistencyCheckManualTask(std::move(uuids), policy,
                                                                       task::ViewOf(ccUsecase_))),
                  "task_submitted.start_consistency_check");
}

// Reads no body and does not look whether a check is running; it only queues the stop.
void ConsistencyCheckChangeHandler::StopCcCurrentTask(httpserver::HttpContext& ctx) {
  AnswerSubmitted(ctx,
                  Queue(*tasks_, task::StopConsistencyCheckCurrentTask(task::ViewOf(ccUsecase_))),
                  "task_submitted.stop_consistency_check");
}

void ConsistencyCheckChangeHandler::UpdateCcSetting(httpserver::HttpContext& ctx) {
  CcUpdateSettingRequest req;
  // Unlike the manual start, this passes the binding error on to the client, naming the key that
  // did not fit.
  if (std::string failure = BindChange(ctx, req, "CcUpdateSettingRequest", {}); !failure.empty()) {
    respond::Error(ctx, kBadRequest, failure);
    return;
  }
  core::ConsistencyCheckScheduleMode mode = apicommon::ParseCcScheduleMode(req.Mode);
  if (mode == core::CCS_UNKNOWN) {
    respond::Error(ctx, kBadRequest, "invalid schedule mode");
    return;
  }
  // Only a specific time is held against the clock, and only an earlier second is refused: at
  // 1766100000, the value 1766099999 fails and 1766100000 passes.
  if (mode == core::CCS_SPECIFIC_TIME && req.BaseEpoch < now_()) {
    respond::Error(ctx, kBadRequest, "invalid specific time");
    return;
  }
  core::ConsistencyCheckPolicy policy = apicommon::ParseCcPolicy(req.Policy);
  if (policy == core::CCP_UNKNOWN) {
    respond::Error(ctx, kBadRequest, "invalid policy");
    return;
  }
  // These two modes take no start time, so a value sent along is dropped instead of being stored.
  uint64_t epoch = (mode == core::CCS_OFF || mode == core::CCS_CONTINUOUSLY) ? 0 : req.BaseEpoch;
  // Taken once, so all excluded groups are judged against the same set.
  auto groups = dgUsecase_->GetMap();
  std::vector<uint64_t> excluded;
  for (const std::string& item : req.ExcludedDgUuids) {
    auto [uuid, err] = core::ParseUint64(item);
    if (err) {
      respond::Error(ctx, kBadRequest, err.Message());
      return;
    }
    // The first unknown group ends the request, so a client learns of one at a time here.
    if (!groups.contains(uuid)) {
      respond::Error(ctx, usecases::kDgNotFound,
                     log::Sprintf("invalid drive group uuid: %d", uuid));
      return;
    }
    excluded.push_back(uuid);
  }
  AnswerSubmitted(ctx,
                  Queue(*tasks_, task::SetConsistencyCheckSetting(ccSchedule_, mode, epoch, policy,
                                                                  std::move(excluded),
                                                                  task::ViewOf(ccUsecase_))),
                  "task_submitted.set_consistency_check_schedule");
}

}  // namespace tolvamgr::api::web::raid

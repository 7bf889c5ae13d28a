/*
 * Runs a loop that waits on a notification queue and a ticker, and reconciles the stored cc_info
 * with the engine's state. A cc change leads to doTaskCheck, an event change to doEventCheck, and
 * each tick to doScheduleCheck. These checks and SetScheduleSetting each read the whole cc_info,
 * alter the copy and write it back, so they hold confMu_ throughout; otherwise one would overwrite
 * the other's fields. The getters combine the stored info with the engine's live state and write
 * nothing back.
 */
#include "mgr/internal/services/consistencycheck/consistency_check_service.h"

#include <algorithm>
#include <set>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/services/consistencycheck/cc_reports.h"
#include "mgr/internal/services/task_group.h"
#include "mgr/internal/task/consistency_check_actions.h"

namespace tolvamgr::services::consistencycheck {
namespace {

// Compares the fields that identify a finished check. NrCcErrors is left out on purpose, and DgId
// needs no comparison because refreshTasks finds the stored record by it.
bool SameRecord(const common::ConsistencyCheckTaskRecord& a,
                const common::ConsistencyCheckTaskRecord& b) {
  return a.Aborted == b.Aborted && a.CxId == b.CxId && a.Policy == b.Policy &&
         a.StartedEpoch == b.StartedEpoch && a.EndEpoch == b.EndEpoch && a.Manual == b.Manual &&
         a.DgUuid == b.DgUuid;
}

}  // namespace

// Updates the map in place and never erases, so a group missing from the engine's current tasks
// keeps the record of its last finished check.
bool refreshTasks(std::map<int, common::ConsistencyCheckTaskRecord>& stored,
                  const entity::ConsistencyCheckDetailEntity& state) {
  if (!state.CurIdTasks) return false;
  bool changed = false;
  for (const auto& [cxId, task] : *state.CurIdTasks) {
    if (!task) continue;
    for (const entity::ConsistencyCheckSubTask& sub : task->SubTasks) {
      // An end time of 0 means the sub-task has not finished; recording it would overwrite the
      // group's last finished check.
      if (sub.EndEpoch == 0) continue;
      common::ConsistencyCheckTaskRecord record;
      record.CxId = static_cast<int>(cxId);
      record.DgId = static_cast<int>(sub.DgId);
      record.DgUuid = sub.DgUuid;
      record.Policy = task->Policy;
      record.Manual = task->Manual;
      record.StartedEpoch = sub.StartedEpoch;
      record.EndEpoch = sub.EndEpoch;
      record.Aborted = sub.Aborted;
      record.NrCcErrors = sub.NrCcErrors;
      auto it = stored.find(record.DgId);
      if (it != stored.end() && SameRecord(it->second, record)) continue;
      stored[record.DgId] = record;
      changed = true;
    }
  }
  return changed;
}

ConsistencyCheckService::ConsistencyCheckService(
    std::shared_ptr<TaskManager> taskMgr,
    std::shared_ptr<ConsistencyCheckConfig> consistencyCheckConfig,
    std::shared_ptr<EventManager> eventManager, std::shared_ptr<ResourceNotifier> resourceNotifier,
    std::shared_ptr<usecases::ResourceOrchestrator> orchestrator, CCServiceOptions options)
    : dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(orchestrator)),
      ccUsecase_(std::make_shared<usecases::ConsistencyCheckUsecase>(orchestrator)),
      taskMgr_(std::move(taskMgr)),
      consistencyCheckConfig_(std::move(consistencyCheckConfig)),
      eventManager_(std::move(eventManager)),
      resourceNotifier_(std::move(resourceNotifier)),
      options_(std::move(options)) {
  // The event query asks for exactly the names that have a report result, so a name added to that
  // map is queried too.
  for (const auto& [name, result] : reportResultMap()) evnetNamesForQuery_.push_back(name);
  Init(kServiceName, [this](const Context& ctx) { doRun(ctx); });
}

// GetTimeNow is divided by 1000 to get Unix seconds, the unit BaseEpoch is compared in.
uint64_t ConsistencyCheckService::nowSeconds() const {
  return options_.now_seconds ? options_.now_seconds() : common::GetTimeNow() / 1000;
}

std::shared_ptr<notifier::ContentChan> ConsistencyCheckService::ReceiveChan() {
  std::lock_guard<std::mutex> lock(chMu_);
  return notifyCh_;
}

void ConsistencyCheckService::doRun(const Context& ctx) {
  log::Infof("[ConsistencyCheckService] Initializing thread");
  // The queue is published before the two initial checks, so a change announced while they run
  // waits in it instead of being lost.
  auto queue = std::make_shared<notifier::ContentChan>(kNotifyQueueSize);
  {
    std::lock_guard<std::mutex> lock(chMu_);
    notifyCh_ = queue;
  }
  doTaskCheck();
  doEventCheck();

  Ticker ticker(options_.interval);
  SteadyTime tick = ticker.Next();
  while (!ctx.Done()) {
    // Waits for a delivery, but no longer than the next tick or the context's deadline, whichever
    // comes first.
    std::optional<notifier::ContentRef> item =
        queue->Get(ctx.Token(), std::min(tick, ctx.Deadline()));
    if (ctx.Done()) break;
    if (item && *item) doResourceCheck(**item);
    // Tested after deliveries as well as after timeouts, so a steady flow of notifications cannot
    // hold back the schedule check.
    if (std::chrono::steady_clock::now() >= tick) {
      doScheduleCheck();
      tick = ticker.Next();
    }
  }

  {
    // Withdrawn before draining, so ReceiveChan hands the queue to no new caller. One who fetched
    // it earlier still holds it, and finds it empty and closed.
    std::lock_guard<std::mutex> lock(chMu_);
    notifyCh_ = nullptr;
  }
  while (queue->TryGet()) {
  }
  queue->Close();
  log::Infof("[ConsistencyCheckService] shutdown successfully");
}

void ConsistencyCheckService::doResourceCheck(const notifier::NotifyContent& content) {
  // The pointer form of any_cast gives null for content of another type instead of throwing.
  const auto* type = std::any_cast<common::ResourceType>(&content.Data);
  if (!type) return;
  if (*type == common::TOLVA_CC) {
    doTaskCheck();
  } else if (*type == common::MGR_EVENT) {
    doEventCheck();
  }
}

void ConsistencyCheckService::doTaskCheck() {
  std::lock_guard<std::mutex> lock(confMu_);
  common::ConsistencyCheckInfo info = consistencyCheckConfig_->GetCCInfo();
  entity::ConsistencyCheckDetailRef state = ccUsecase_->GetInfo();
  if (!state) {
    log::Errorf("[CCService] failed to get GetDetail: data is nil");
    return;
  }
  common::ConsistencyCheckSetting& setting = info.Setting;
  bool changed = false;
  // The specific-time schedule is the manager's own: the engine's schedule is off meanwhile.
  bool keepSpecificTime =
      setting.ScheduleMode == common::CCS_SPECIFIC_TIME && state->ScheduleMode == common::CCS_OFF;
  // For example, a stored specific time with the engine on a daily schedule takes the engine's
  // mode and epoch; with the engine off, the stored schedule stays.
  if (!keepSpecificTime && setting.ScheduleMode != state->ScheduleMode) {
    setting.ScheduleMode = state->ScheduleMode;
    setting.BaseEpoch = state->ScheduleBaseEpoch;
    changed = true;
  }
  if (setting.Policy != state->Policy) {
    setting.Policy = state->Policy;
    changed = true;
  }
  // Catches a new epoch under an unchanged mode. A specific time is exempt because its epoch is
  // the manager's own and the engine's value would erase it.
  if (setting.ScheduleMode != common::CCS_SPECIFIC_TIME &&
      setting.BaseEpoch != state->ScheduleBaseEpoch) {
    setting.BaseEpoch = state->ScheduleBaseEpoch;
    changed = true;
  }
  // refreshTasks must stand first: after a true `changed` the || would skip it and the finished
  // checks would not be recorded.
  if (refreshTasks(info.Tasks, *state) || changed) consistencyCheckConfig_->UpdateCCInfo(info);
}

void ConsistencyCheckService::doScheduleCheck() {
  std::lock_guard<std::mutex> lock(confMu_);
  common::ConsistencyCheckInfo info = consistencyCheckConfig_->GetCCInfo();
  if (info.Setting.ScheduleMode != common::CCS_SPECIFIC_TIME || info.Setting.Executed) return;
  // Due from the second itself: with BaseEpoch 100, a clock at 99 returns and one at 100 goes on.
  // A time long past is still due until Executed is set.
  if (nowSeconds() < info.Setting.BaseEpoch) return;
  entity::ConsistencyCheckDetailRef state = ccUsecase_->GetInfo();
  if (!state) {
    log::Errorf("[CCService] Failed to GetDetail: data is nil");
    return;
  }
  // A running check keeps the schedule due; the next tick tries again.
  if (state->Running) return;
  submitSpecificTimeTask(*state);
}

void ConsistencyCheckService::submitSpecificTimeTask(
    const entity::ConsistencyCheckDetailEntity& state) {
  std::set<uint64_t> excluded(state.ExcludedDgUuids.begin(), state.ExcludedDgUuids.end());
  std::vector<uint64_t> dgUuids;
  for (const auto& [uuid, dg] : dgUsecase_->GetMap()) {
    if (!excluded.count(uuid)) dgUuids.push_back(uuid);
  }
  // The policy is the engine's current one, not the stored setting's.
  int id = taskMgr_->AddTask(
      task::StartConsistencyCheckManualTask(dgUuids, state.Policy, task::ViewOf(ccUsecase_)));
  // Executed is stored only for a queued check: a refused submission (the task manager not
  // running) would otherwise mark a check done that never ran.
  if (id < 1) {
    log::Errorf(
        "[ConsistencyCheckService] the specific-time check was not queued (task id %d), retrying "
        "at the next tick",
        id);
    return;
  }
  // confMu_ has been held since doScheduleCheck read the schedule, so no new schedule can slip in
  // and be marked as executed here.
  common::ConsistencyCheckInfo info = consistencyCheckConfig_->GetCCInfo();
  info.Setting.Executed = true;
  consistencyCheckConfig_->UpdateCCInfo(info);
}

void ConsistencyCheckService::doEventCheck() {
  std::lock_guard<std::mutex> lock(confMu_);
  auto [events, err] = eventManager_->GetEventsForCCReport(evnetNamesForQuery_);
  if (err || events.empty()) return;
  common::ConsistencyCheckInfo info = consistencyCheckConfig_->GetCCInfo();
  // Relies on the events being ordered newest first.
  uint64_t newest = events.front().Id;
  uint64_t prev = info.LasySyncEventId;
  if (newest <= prev) return;

  std::set<uint64_t> reported;
  for (const common::ConsistencyCheckReport& r : info.Reports) reported.insert(r.EventId);
  std::vector<common::ConsistencyCheckReport> fresh;
  for (const common::Event& event : events) {
    if (event.Id <= prev || reported.count(event.Id)) continue;
    auto dgId = event.Params.find("dg_id");
    if (dgId == event.Params.end()) continue;
    auto [id, parseErr] = common::ParseInt(dgId->second);
    if (parseErr) continue;
    auto [dg, dgErr] = dgUsecase_->GetDetailById(id);
    if (dgErr || !dg) continue;
    for (auto& report : convertToReport(*dg, event)) fresh.push_back(std::move(report));
    // The remaining events are older and would be cut anyway. With three events of ten blocks the
    // total goes 10, 20, 30; only 30 exceeds the limit, and the resize below keeps the two newest
    // events.
    if (fresh.size() > kMaxReports) break;
  }
  // Returning here leaves the sync mark where it was, so the same events are examined again at the
  // next check.
  if (fresh.empty()) return;

  // Old reports go behind the new ones, so the cut to kMaxReports drops the oldest.
  fresh.insert(fresh.end(), info.Reports.begin(), info.Reports.end());
  if (fresh.size() > kMaxReports) fresh.resize(kMaxReports);
  info.Reports = std::move(fresh);
  info.LasySyncEventId = newest;
  consistencyCheckConfig_->UpdateCCInfo(info);
  // Announced after the write, so a listener that then calls GetReports finds the new reports.
  resourceNotifier_->NotifyResourceChanged(common::MGR_CC_REPORT);
}

// Without engine state the answer holds just the stored fields, with no next start and no excluded
// groups.
common::ConsistencyCheckSetting ConsistencyCheckService::GetSetting() {
  common::ConsistencyCheckInfo info = consistencyCheckConfig_->GetCCInfo();
  entity::ConsistencyCheckDetailRef state = ccUsecase_->GetInfo();
  common::ConsistencyCheckSetting setting;
  setting.ScheduleMode = info.Setting.ScheduleMode;
  setting.Executed = info.Setting.Executed;
  setting.Policy = info.Setting.Policy;
  setting.BaseEpoch = info.Setting.BaseEpoch;
  if (!state) return setting;
  if (info.Setting.ScheduleMode != common::CCS_SPECIFIC_TIME) {
    setting.BaseEpoch = state->ScheduleBaseEpoch;
  }
  setting.NextScheduleEpoch = state->NextScheduleEpoch;
  for (uint64_t uuid : state->ExcludedDgUuids) {
    auto [dg, err] = dgUsecase_->GetDetail(uuid);
    if (err || !dg) continue;
    setting.ExcludedDgInfo.push_back({static_cast<uint32_t>(dg->Id), dg->Uuid});
  }
  return setting;
}

// The lock is released before the announcement. The doTaskCheck that follows a cc change takes
// over the engine's mode where it differs, except for a specific time while the engine's schedule
// is off.
common::Error ConsistencyCheckService::SetScheduleSetting(common::ConsistencyCheckScheduleMode mode,
                                                          uint64_t baseEpoch) {
  {
    std::lock_guard<std::mutex> lock(confMu_);
    common::ConsistencyCheckInfo info = consistencyCheckConfig_->GetCCInfo();
    info.Setting.BaseEpoch = baseEpoch;
    info.Setting.ScheduleMode = mode;
    // Without this, a new specific time set after an executed one would never start.
    info.Setting.Executed = false;
    consistencyCheckConfig_->UpdateCCInfo(info);
  }
  resourceNotifier_->NotifyResourceChanged(common::TOLVA_CC);
  return common::Error();
}

// Starts from the stored finished checks and lays the engine's current sub-tasks over them,
// unfinished ones included.
std::vector<common::ConsistencyCheckTaskRecord> ConsistencyCheckService::GetTasks() {
  common::ConsistencyCheckInfo info = consistencyCheckConfig_->GetCCInfo();
  entity::ConsistencyCheckDetailRef state = ccUsecase_->GetInfo();
  std::map<int, common::ConsistencyCheckTaskRecord> records = info.Tasks;
  std::set<uint64_t> excluded;
  uint64_t nextEpoch = 0;
  if (state) {
    excluded.insert(state->ExcludedDgUuids.begin(), state->ExcludedDgUuids.end());
    nextEpoch = state->NextScheduleEpoch;
    if (state->CurIdTasks) {
      for (const auto& [cxId, task] : *state->CurIdTasks) {
        if (!task) continue;
        for (size_t i = 0; i < task->SubTasks.size(); ++i) {
          const entity::ConsistencyCheckSubTask& sub = task->SubTasks[i];
          // Creates the entry for a group that has no stored check yet.
          common::ConsistencyCheckTaskRecord& r = records[static_cast<int>(sub.DgId)];
          r.CxId = static_cast<int>(cxId);
          r.DgId = static_cast<int>(sub.DgId);
          r.DgUuid = sub.DgUuid;
          r.Policy = task->Policy;
          r.Manual = task->Manual;
          r.Aborted = sub.Aborted;
          r.StartedEpoch = sub.StartedEpoch;
          r.EndEpoch = sub.EndEpoch;
          r.CurPos = sub.CurPos;
          r.EndPos = sub.EndPos;
          r.NrCcErrors = sub.NrCcErrors;
          // Sub-tasks behind CurIdx also have end time 0 but are only waiting, so the index
          // decides which one runs.
          r.Running = sub.EndEpoch == 0 && static_cast<int>(i) == task->CurIdx;
        }
      }
    }
  }
  const common::ConsistencyCheckSetting& stored = info.Setting;
  bool pendingSpecificTime =
      stored.ScheduleMode == common::CCS_SPECIFIC_TIME && !stored.Executed && stored.BaseEpoch != 0;
  std::vector<common::ConsistencyCheckTaskRecord> answer;
  for (auto& [dgId, record] : records) {
    // Looked up by UUID rather than by id, and a record whose group is not found is left out of
    // the answer.
    auto [dg, err] = dgUsecase_->GetDetail(record.DgUuid);
    if (err || !dg) continue;
    if (!excluded.count(record.DgUuid)) {
      // The order matters: a pending specific time overrides the engine's next start. Excluded
      // groups get neither.
      if (nextEpoch != 0) record.NextScheduleEpoch = nextEpoch;
      if (pendingSpecificTime) record.NextScheduleEpoch = stored.BaseEpoch;
    }
    record.DgMode = dg->Mode;
    answer.push_back(record);
  }
  return answer;
}

common::Result<std::vector<common::ConsistencyCheckReport>> ConsistencyCheckService::GetReports() {
  return {consistencyCheckConfig_->GetCCInfo().Reports, common::Error()};
}

}  // namespace tolvamgr::services::consistencycheck

/*
 * Runs consistency checks over drive groups, one group at a time, either on a schedule or on
 * request. A task is a list of sub-tasks, one per group; Tick starts a due task, follows the
 * running group through the IPC page, records the inconsistencies the GPU lists, and moves on to
 * the next group when one completes or is aborted. The manager works on its own copy of the task
 * and settings. The task goes back into the configuration record only through StoreTask, while the
 * setters and the per-group error flags write to the record directly. Closing a group takes two
 * steps in a fixed order: EndSubTask stamps and reports it, then FinishTask picks the successor or
 * closes the task.
 */
#include "engine/host/cc_manager.h"

#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/gpu/ipc_page.h"
#include "engine/host/config_store.h"
#include "engine/host/process_state.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"

namespace tolva {
namespace {

// The IPC page's background-progress record as the check reads it.
constexpr size_t kCheckProgressCurrent = 2744;
// The check of a group counts as complete when the current position equals this value.
constexpr size_t kCheckProgressEnd = 2752;
constexpr size_t kProgressGroup = 2760;  // i16, negative: none
// One byte, nonzero while the GPU has inconsistency entries to be fetched; FetchEvents sets it
// back to 0.
constexpr size_t kEventsWaiting = 2762;

// These codes match entries of the built-in message catalogue, and the keys passed with each one
// fill the placeholders of its message, so code, keys and catalogue text have to change together.
constexpr uint64_t kCodeAbortedManually = 20011;
constexpr uint64_t kCodeAbortedGroupGone = 20012;
constexpr uint64_t kCodeAbortedInactive = 20014;
constexpr uint64_t kCodeAbortedStopOnError = 20021;
constexpr uint64_t kCodeAbortedInconsistent = 20022;
constexpr uint64_t kCodeStart = 20027;
// The kind of an entry selects the code by addition: 20028 + 0 reports a fixed inconsistency,
// 20028 + 1 = 20029 one that was found and left. The pair starting at 30006 works the same way, so
// both pairs must stay adjacent.
constexpr uint64_t kCodeGroupInconsistency = 20028;  // +1: found and left
constexpr uint64_t kCodeCompleted = 20030;
constexpr uint64_t kCodeDriveInconsistency = 30006;  // +1: found and left

// The check of a group is aborted once its count reaches this number, so 64 inconsistencies are
// still tolerated.
constexpr uint32_t kInconsistencyLimit = 65;
constexpr uint64_t kKindFound = 1;
// An event entry carries its kind in the top 8 bits and its place in the low 56. For example,
// 0x0100000000000005 is kind 1 at place 5.
constexpr uint64_t kPlaceMask = (uint64_t{1} << 56) - 1;

// Both globals are guarded by InstanceMutex and change together: the second one tells which
// configuration the current manager was built for.
std::shared_ptr<CCManager> g_instance;
std::shared_ptr<TolvaConfig> g_instance_config;

// A check runs only on a group in one of these two states. Tick applies the test to the current
// group at every call, so a group that leaves them in the middle of a check has its sub-task
// aborted.
bool Checkable(int32_t state) {
  return state == tvapi::DGS_OPTIMAL || state == tvapi::DGS_PARTIALLY_DEGRADED;
}

// Uses the time zone of the process, so schedules follow local wall-clock time. localtime_r fills
// the caller's structure instead of a shared static one.
std::tm LocalTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// Local broken-down time to seconds, normalising overflowing fields; the
// zone's rules decide whether daylight saving time applies.
int64_t ToSeconds(std::tm* local) {
  // A negative value makes mktime work out daylight saving itself. The flag left over from
  // LocalTime describes the starting moment and could shift the result by an hour when the target
  // date lies across a clock change.
  local->tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(local));
}

// The map keeps ownership; the pointer is good only while the map, or another holder, keeps the
// group alive. A null result means the group no longer exists.
TolvaDriveGroup* FindGroup(const CCManager::GroupMap& groups, int32_t dg_id) {
  auto it = groups.find(dg_id);
  return it == groups.end() ? nullptr : it->second.get();
}

}  // namespace

// Returns the existing manager when it was built for the same configuration; the notifier,
// reporter and clock passed in are then ignored. A different configuration gets a new manager that
// replaces the old one, which lives on only as long as callers still hold it. A null configuration
// gives a null result.
std::shared_ptr<CCManager> CCManager::Instance(std::shared_ptr<TolvaConfig> config,
                                               std::shared_ptr<ResourceUpdateNotifier> notifier,
                                               std::shared_ptr<DriveReporter> reporter,
                                               Clock* clock) {
  std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
  if (g_instance && g_instance_config == config) return g_instance;
  if (!config) return nullptr;
  auto manager = std::make_shared<CCManager>(config->message().mutable_cc_conf(),
                                             std::move(notifier), std::move(reporter), clock);
  // The manager holds a raw pointer into the configuration message, so it has to share ownership
  // of the configuration to keep that pointer valid.
  manager->config_ = config;
  bool first = !g_instance;
  g_instance = manager;
  g_instance_config = config;
  // The cleanup resets whatever the globals hold when it runs, so one registration also covers
  // managers that replace this one later.
  if (first) {
    AddProcessCleanup([] {
      std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
      g_instance.reset();
      g_instance_config.reset();
    });
  }
  return manager;
}

// Copies settings and task out of the record, which must outlive the manager. A task stored as
// running is therefore picked up again by the next Tick at its stored sub-task.
CCManager::CCManager(tvapi::CCConfig* record, std::shared_ptr<ResourceUpdateNotifier> notifier,
                     std::shared_ptr<DriveReporter> reporter, Clock* clock)
    : record_(record),
      notifier_(std::move(notifier)),
      reporter_(std::move(reporter)),
      clock_(clock != nullptr ? clock : Clock::Default()),
      schedule_mode_(record->schedule_mode()),
      base_epoch_(static_cast<int64_t>(record->base_epoch())),
      policy_(record->policy()),
      excluded_(record->excluded_dgs().begin(), record->excluded_dgs().end()),
      task_(record->cur_task()) {
  // An unset policy becomes stop-on-error, and the record is updated too so that both agree.
  if (policy_ == tvapi::CCP_NONE) {
    policy_ = tvapi::CCP_STOP_ON_ERROR;
    record_->set_policy(tvapi::CCP_STOP_ON_ERROR);
  }
  spdlog::debug("CCManager initialized");
}

// Replaces the working copies with what the record holds now. Changes to the task that were not
// yet stored, such as the latest position, are lost, so SaveCurrentTask has to come first if they
// matter.
void CCManager::Reload() {
  schedule_mode_ = record_->schedule_mode();
  base_epoch_ = static_cast<int64_t>(record_->base_epoch());
  policy_ = record_->policy();
  excluded_ = std::set<uint32_t>(record_->excluded_dgs().begin(), record_->excluded_dgs().end());
  task_ = record_->cur_task();
  if (policy_ == tvapi::CCP_NONE) policy_ = tvapi::CCP_STOP_ON_ERROR;
}

int64_t CCManager::Now() const {
  return wall_seconds(clock_);
}

// Advances the check by one step and returns true when a task was started or a sub-task or task
// came to an end, false when there is nothing but waiting or progress. While a task runs, the
// schedule is not looked at, so a start time that passes during a check is skipped rather than
// queued.
bool CCManager::Tick(const GroupMap& groups, uint8_t* ipc_page, CheckEventSource* events) {
  if (task_.running()) {
    // Events are taken before the progress is read, so that inconsistencies reported near the end
    // of a group are counted before its sub-task can be closed as completed.
    if (FetchEvents(groups, ipc_page, events)) return true;
    if (task_.cur_idx() < 0 || task_.cur_idx() >= task_.sub_tasks_size()) {
      // A stored task that names no sub-task cannot go on.
      FinishTask(groups);
      return true;
    }
    tvapi::CCSubTask* sub = task_.mutable_sub_tasks(task_.cur_idx());
    TolvaDriveGroup* group = FindGroup(groups, static_cast<int32_t>(sub->dg_id()));
    if (group == nullptr) {
      // The default keys name the group by the id in the sub-task, which works although the group
      // itself is gone.
      EndSubTask(sub, true, kCodeAbortedGroupGone);
      FinishTask(groups);
      return true;
    }
    if (!Checkable(group->state())) {
      EndSubTask(
          sub, true, kCodeAbortedInactive,
          {{"dg_id", std::to_string(sub->dg_id())}, {"dg_st", dg_state_to_string(group->state())}});
      FinishTask(groups);
      return true;
    }
    if (ipc_page == nullptr) return false;
    int16_t reported = ipc::Load<int16_t>(ipc_page, kProgressGroup);
    // The progress record may still describe another group, or none. Its numbers must not be taken
    // for this sub-task, so the step ends here and a later tick looks again.
    if (reported < 0 || static_cast<uint32_t>(reported) != sub->dg_id()) return false;
    const uint64_t current = ipc::Load<uint64_t>(ipc_page, kCheckProgressCurrent);
    const uint64_t end = ipc::Load<uint64_t>(ipc_page, kCheckProgressEnd);
    // The new position goes into the working copy only; it reaches the record with the next
    // StoreTask, for instance through SaveCurrentTask.
    sub->set_cur_pos(current);
    spdlog::debug("DG{}: CC progress {}/{}", sub->dg_id(), current, end);
    if (current != end) {
      if (notifier_) notifier_->Notify({tvapi::TOLVA_CC});
      return false;
    }
    EndSubTask(sub, false, kCodeCompleted);
    // A check that ran to its end clears the error flag an earlier aborted check may have left on
    // the group. This must come before FinishTask, which can move the task on to another group.
    ClearCCError(static_cast<int32_t>(sub->dg_id()));
    FinishTask(groups);
    return true;
  }
  const int64_t now = Now();
  // The base time is also the earliest start: nothing is scheduled before it, whatever the mode.
  if (now < base_epoch_ || !ScheduledStartDue(now)) return false;
  return StartScheduledTask(groups);
}

// Compares local time with the base time down to the minute and ignores seconds, so a tick has to
// fall within the matching minute. The guard against a second start divides by 60: a task begun at
// second 120 blocks starts up to second 179 (both give 2), and second 180 is free again. It
// applies to the continuous mode as well.
bool CCManager::ScheduledStartDue(int64_t now) const {
  // One scheduled start per matching minute: a task that ends within the
  // minute it began in is not begun again in it.
  if (task_.started_epoch() > 0 && task_.started_epoch() / 60 == now / 60) return false;
  const std::tm current = LocalTime(now);
  const std::tm base = LocalTime(base_epoch_);
  const bool minute = current.tm_min == base.tm_min;
  const bool hour = minute && current.tm_hour == base.tm_hour;
  switch (schedule_mode_) {
    case tvapi::CCS_CONTINUOUSLY:
      return true;
    case tvapi::CCS_HOURLY:
      return minute;
    case tvapi::CCS_DAILY:
      return hour;
    case tvapi::CCS_WEEKLY:
      return hour && current.tm_wday == base.tm_wday;
    // A base day of 31 matches nothing in a shorter month, so that month has no start;
    // NextScheduleEpoch skips it in the same way.
    case tvapi::CCS_MONTHLY:
      return hour && current.tm_mday == base.tm_mday;
    default:
      return false;
  }
}

bool CCManager::StartScheduledTask(const GroupMap& groups) {
  if (groups.empty()) return false;
  if (!BuildSubTasks(nullptr, groups)) return false;
  BeginTask(policy_);
  return true;
}

// Rebuilds the list from the groups that may be checked, leaving out RAID0. A non-empty choice
// decides alone and overrides the exclusion list; a null or empty choice means all groups except
// the excluded ones. The previous list is dropped first, even if the new one stays empty, in which
// case the result is false and no task may be begun.
bool CCManager::BuildSubTasks(const std::set<uint32_t>* chosen, const GroupMap& groups) {
  task_.clear_sub_tasks();
  for (const auto& [dg_id, group] : groups) {
    if (group->mode() == tvapi::DGM_RAID0) {
      spdlog::debug("DG{}: CC cannot run on RAID0", dg_id);
      continue;
    }
    const auto id = static_cast<uint32_t>(dg_id);
    if (chosen != nullptr && !chosen->empty()) {
      if (chosen->count(id) == 0) {
        spdlog::debug("DG{}: not included in manual CC", dg_id);
        continue;
      }
    } else if (excluded_.count(id) != 0) {
      spdlog::debug("DG{}: excluded from CC", dg_id);
      continue;
    }
    tvapi::CCSubTask* sub = task_.add_sub_tasks();
    sub->set_dg_id(id);
    sub->set_cur_pos(0);
    // The end is in sectors of a member drive, not in blocks of the group.
    sub->set_end_pos(group->member_sectors());
    sub->set_started_epoch(0);
    sub->set_end_epoch(0);
    sub->set_aborted(false);
    sub->set_nr_cc_errors(0);
  }
  return task_.sub_tasks_size() > 0;
}

// Needs at least one sub-task, because it opens the first one at once. The state of that group is
// not tested here; the next Tick does it and aborts the sub-task if the group is unfit.
void CCManager::BeginTask(int32_t policy) {
  spdlog::info("Scheduling new CC task");
  const int64_t now = Now();
  task_.set_running(true);
  task_.set_started_epoch(now);
  task_.set_end_epoch(0);
  // The task keeps its own policy, so a later SetPolicy does not alter a check that is already
  // running.
  task_.set_policy(static_cast<tvapi::CCPolicy>(policy));
  task_.set_cur_idx(0);
  tvapi::CCSubTask* first = task_.mutable_sub_tasks(0);
  first->set_started_epoch(now);
  StoreTask();
  RecordEvent(kCodeStart, {{"dg_id", std::to_string(first->dg_id())}});
}

// Only stamps the sub-task and records the event. Storing the task and choosing the next group are
// left to the caller. Empty keys are replaced by the group id alone, which is enough for most of
// the abort and completion messages.
void CCManager::EndSubTask(tvapi::CCSubTask* sub_task, bool aborted, uint64_t code,
                           std::map<std::string, std::string> keys) {
  sub_task->set_end_epoch(Now());
  sub_task->set_aborted(aborted);
  if (keys.empty()) keys = {{"dg_id", std::to_string(sub_task->dg_id())}};
  RecordEvent(code, std::move(keys));
}

// Expects the current sub-task to be ended already and searches from the one after it. Groups that
// are gone or unfit get a start event and an abort event in turn, so each listed group leaves a
// trace. The first fit group becomes the current one; if there is none, the task is closed.
void CCManager::FinishTask(const GroupMap& groups) {
  for (int i = task_.cur_idx() + 1; i < task_.sub_tasks_size(); ++i) {
    tvapi::CCSubTask* sub = task_.mutable_sub_tasks(i);
    sub->set_started_epoch(Now());
    RecordEvent(kCodeStart, {{"dg_id", std::to_string(sub->dg_id())}});
    TolvaDriveGroup* group = FindGroup(groups, static_cast<int32_t>(sub->dg_id()));
    if (group == nullptr) {
      EndSubTask(sub, true, kCodeAbortedGroupGone);
      continue;
    }
    if (Checkable(group->state())) {
      task_.set_running(true);
      task_.set_cur_idx(i);
      // Stored at once, so that a restart resumes with this group and not with the one just ended.
      StoreTask();
      return;
    }
    EndSubTask(
        sub, true, kCodeAbortedInactive,
        {{"dg_id", std::to_string(sub->dg_id())}, {"dg_st", dg_state_to_string(group->state())}});
  }
  task_.set_running(false);
  task_.set_end_epoch(Now());
  StoreTask();
  spdlog::info("CC task finished");
}

// Turns the GPU's list of inconsistencies into recorded events and returns true only if they ended
// the sub-task. On false the caller goes on with the same sub-task.
bool CCManager::FetchEvents(const GroupMap& groups, uint8_t* ipc_page, CheckEventSource* events) {
  if (!task_.running() || ipc_page == nullptr || events == nullptr) return false;
  if (task_.cur_idx() < 0 || task_.cur_idx() >= task_.sub_tasks_size()) return false;
  tvapi::CCSubTask* sub = task_.mutable_sub_tasks(task_.cur_idx());
  const int16_t reported = ipc::Load<int16_t>(ipc_page, kProgressGroup);
  // The waiting entries belong to the group named in the page; counting them for another sub-task
  // would charge the wrong group.
  if (reported < 0 || static_cast<uint32_t>(reported) != sub->dg_id()) return false;
  if (ipc::Load<uint8_t>(ipc_page, kEventsWaiting) == 0) return false;
  TolvaDriveGroup* group = FindGroup(groups, reported);
  if (group == nullptr) return false;

  uint32_t n = 0;
  const uint64_t* entries = nullptr;
  if (events->fetch_event_list(&n, &entries) != 0 || n == 0) {
    spdlog::error("DG{}: Failed to fetch event list", reported);
    // The waiting flag is left set, so a later tick can try the fetch again.
    return false;
  }
  // Every entry is recorded before the GPU is told the list was consumed:
  // its next entries may overwrite these.
  const std::string dg_text = std::to_string(reported);
  const bool mirror = group->mode() == tvapi::DGM_RAID1 || group->mode() == tvapi::DGM_RAID10;
  const auto data_drives = static_cast<uint64_t>(group->data_pd_count());
  bool last_found = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t kind = entries[i] >> 56;
    const uint64_t place = entries[i] & kPlaceMask;
    last_found = kind == kKindFound;
    const uint64_t found = last_found ? 1 : 0;
    std::map<std::string, std::string> keys = {{"dg_id", dg_text}};
    uint64_t code = kCodeGroupInconsistency + found;
    if (mirror) {
      // On mirrored groups the place is already a block number of the group, so it can be looked
      // up directly.
      keys["dg_offset"] = std::to_string(place);
      if (TolvaVirtualDrive* vd = group->find_vd_by_offset(place)) {
        code = kCodeDriveInconsistency + found;
        keys["vd_id"] = std::to_string(vd->vd_id());
        keys["vd_offset"] = std::to_string(place - vd->block_offset());
      }
    } else {
      // On the other levels one place stands for a row with one block on each data drive. With 4
      // data drives, place 10 covers group blocks 40 to 43 and is reported as "40~43".
      const uint64_t first = place * data_drives;
      const uint64_t last = first + data_drives - 1;
      keys["dg_offset"] = std::to_string(first) + "~" + std::to_string(last);
      // The virtual drive is looked up by the first block of the row. If that drive starts at
      // group block 32, the row 40 to 43 becomes "8~11" within it. With no drive there, the event
      // stays at group level with the group code.
      if (TolvaVirtualDrive* vd = group->find_vd_by_offset(first)) {
        code = kCodeDriveInconsistency + found;
        keys["vd_id"] = std::to_string(vd->vd_id());
        keys["vd_offset"] = std::to_string(first - vd->block_offset()) + "~" +
                            std::to_string(last - vd->block_offset());
      }
    }
    RecordEvent(code, std::move(keys));
  }
  // The whole batch is added before the limit is tested: 60 earlier entries and a batch of 5 give
  // 65 and end the check.
  sub->set_nr_cc_errors(sub->nr_cc_errors() + n);

  bool ended = false;
  if (last_found) {
    EndSubTask(sub, true, kCodeAbortedStopOnError);
    SetCCError(reported);
    FinishTask(groups);
    ended = true;
  } else if (sub->nr_cc_errors() >= kInconsistencyLimit) {
    EndSubTask(sub, true, kCodeAbortedInconsistent);
    SetCCError(reported);
    FinishTask(groups);
    ended = true;
  }
  // Reached on the aborting paths too, since the list has to be released even when the sub-task
  // has just ended. This is why the result is kept in a variable instead of returning early.
  if (events->clear_event_list(n) != 0) spdlog::error("DG{}: Failed to clear event list", reported);
  ipc::Store<uint8_t>(ipc_page, kEventsWaiting, 0);
  return ended;
}

// Returns 0 once the task has begun, -16 if one is already running, and -2 if no group qualifies.
// An unset policy falls back to the configured one.
int CCManager::StartManualTask(const std::set<uint32_t>& dg_ids, int32_t policy,
                               const GroupMap& groups) {
  if (task_.running()) return -16;
  if (policy == tvapi::CCP_NONE) policy = policy_;
  if (!BuildSubTasks(&dg_ids, groups)) return -2;
  BeginTask(policy);
  return 0;
}

// Ends the whole task, not just the current group, and returns -2 if none is running. Only
// sub-tasks that were started and not yet ended get an abort event; those still queued vanish
// silently with the list. The start time of the task is kept, so the schedule does not begin a new
// one within the same minute.
int CCManager::StopCurrentTask() {
  if (!task_.running()) return -2;
  task_.set_running(false);
  for (tvapi::CCSubTask& sub : *task_.mutable_sub_tasks())
    if (sub.started_epoch() > 0 && sub.end_epoch() == 0)
      EndSubTask(&sub, true, kCodeAbortedManually);
  task_.clear_sub_tasks();
  task_.set_end_epoch(Now());
  StoreTask();
  return 0;
}

// Updates the working copy and the record together, since Tick reads the former and a Reload would
// bring back the latter.
void CCManager::SetScheduleMode(int32_t mode, int64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  record_->set_schedule_mode(static_cast<tvapi::CCScheduleMode>(mode));
  record_->set_base_epoch(static_cast<uint64_t>(base_epoch));
}

void CCManager::SetPolicy(int32_t policy) {
  policy_ = policy;
  record_->set_policy(static_cast<tvapi::CCPolicy>(policy));
}

// Takes effect when the next list of sub-tasks is built; a running task keeps the groups it has.
void CCManager::SetExcludedDGs(const std::set<uint32_t>& dg_ids) {
  excluded_ = dg_ids;
  record_->clear_excluded_dgs();
  for (uint32_t id : excluded_) record_->add_excluded_dgs(id);
}

// Gives the next start in epoch seconds, 0 for the modes without a fixed time and -1 for a mode
// out of range. It edits the fields of the current local time and lets mktime normalise overflow,
// so hour 24 or day 32 needs no special care.
int64_t CCManager::NextScheduleEpoch() {
  if (schedule_mode_ == tvapi::CCS_OFF || schedule_mode_ == tvapi::CCS_CONTINUOUSLY) return 0;
  if (schedule_mode_ < tvapi::CCS_OFF || schedule_mode_ > tvapi::CCS_MONTHLY) return -1;
  const int64_t now = Now();
  if (now < base_epoch_) return base_epoch_;
  std::tm next = LocalTime(now);
  const std::tm base = LocalTime(base_epoch_);
  // The schedule starts at the base's minute: the start of this period is
  // still ahead until that minute has come.
  const bool hour_reached = next.tm_min >= base.tm_min;
  const bool time_reached =
      next.tm_hour > base.tm_hour || (next.tm_hour == base.tm_hour && next.tm_min >= base.tm_min);
  next.tm_sec = 0;
  next.tm_min = base.tm_min;
  switch (schedule_mode_) {
    case tvapi::CCS_HOURLY:
      // With a base minute of 30, 14:10 leads to 14:30, while 14:30 itself already leads to 15:30.
      if (hour_reached) next.tm_hour += 1;
      break;
    case tvapi::CCS_DAILY:
      if (time_reached) next.tm_mday += 1;
      next.tm_hour = base.tm_hour;
      break;
    case tvapi::CCS_WEEKLY: {
      // With a base on Wednesday (3), Friday (5) gives w = 2 and adds 5 days; Monday (1) gives w =
      // -2, and subtracting it adds 2 days. On the day itself a full week is added only once the
      // time has come.
      const int w = next.tm_wday - base.tm_wday;
      if (w > 0) {
        next.tm_mday += 7 - w;
      } else if (w < 0) {
        next.tm_mday -= w;
      } else if (time_reached) {
        next.tm_mday += 7;
      }
      next.tm_hour = base.tm_hour;
      break;
    }
    case tvapi::CCS_MONTHLY: {
      if (next.tm_mday > base.tm_mday || (next.tm_mday == base.tm_mday && time_reached))
        next.tm_mon += 1;
      next.tm_mday = base.tm_mday;
      next.tm_hour = base.tm_hour;
      // The test runs on a copy because mktime rewrites its argument. With base day 31, after the
      // start on 31 January the aim is 31 February, which normalises into March; the month
      // differs, so one more is added and the result is 31 March.
      std::tm aimed = next;
      // December plus one gives month 12, which has to wrap to 0 before it is compared with the
      // normalised month.
      const int aimed_month = ((aimed.tm_mon % 12) + 12) % 12;
      ToSeconds(&aimed);
      if (aimed.tm_mon != aimed_month) {
        // The day does not exist in that month: the month after has it.
        next.tm_mon += 1;
      }
      break;
    }
    default:
      break;
  }
  return ToSeconds(&next);
}

// Looks up without inserting; a group with no entry counts as having no error.
bool CCManager::HasCCError(int32_t dg_id) const {
  const auto& errors = record_->dg_cc_error();
  auto found = errors.find(static_cast<uint32_t>(dg_id));
  return found != errors.end() && found->second;
}

void CCManager::ClearCCError(int32_t dg_id) {
  (*record_->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = false;
}

void CCManager::SetCCError(int32_t dg_id) {
  (*record_->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = true;
}

void CCManager::SaveCurrentTask() {
  StoreTask();
}

// Reports policy and last known position if the given group is the one being checked now. On false
// the two outputs are left untouched, so the caller must not read them then.
bool CCManager::RunningCheck(int32_t dg_id, uint8_t* policy, uint64_t* position) const {
  if (!task_.running() || task_.cur_idx() < 0 || task_.cur_idx() >= task_.sub_tasks_size())
    return false;
  const tvapi::CCSubTask& sub = task_.sub_tasks(task_.cur_idx());
  if (static_cast<int32_t>(sub.dg_id()) != dg_id) return false;
  *policy = static_cast<uint8_t>(task_.policy());
  *position = sub.cur_pos();
  return true;
}

void CCManager::RecordEvent(uint64_t code, std::map<std::string, std::string> keys) {
  // Without a reporter, events are dropped and the check itself goes on unchanged.
  if (reporter_) reporter_->record_event(code, keys);
}

// Copies the complete task over the one in the record, so changes made in the working copy since
// the last call become visible there together.
void CCManager::StoreTask() {
  *record_->mutable_cur_task() = task_;
}

}  // namespace tolva

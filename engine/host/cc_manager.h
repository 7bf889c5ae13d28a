// The consistency-check scheduler: when a check of the drive groups runs,
// the state of the current check task, its progress as the GPU kernels
// report it and the inconsistencies they find. The check itself runs in the
// kernels; the manager only hands them the group, policy and position
// (through the drive group's record) and reads back what they report.
//
// One per process. Every operation but Instance runs under the service
// mutex; the manager has no lock of its own. The setting, the current task
// and the per-group error marks are written through to the configuration's
// CCConfig record on every change, so they survive a restart.

#ifndef TOLVA_ENGINE_HOST_CC_MANAGER_H_
#define TOLVA_ENGINE_HOST_CC_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/platform/clock.h"
#include "engine/raid/drive_environment.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

class ResourceUpdateNotifier;
class TolvaConfig;
class TolvaDriveGroup;

// The GPU's list of check events as the manager reads it: 64-bit entries,
// bits 56-63 the kind (1: found and left in place, else fixed), bits 0-55
// the place (a group block for mirrors, a stripe row for parity modes).
class CheckEventSource {
 public:
  virtual ~CheckEventSource() = default;
  // 0 with 1..8192 entries that stay valid until the next fetch; negative
  // when the list is empty or cannot be read.
  virtual int fetch_event_list(uint32_t* count, const uint64_t** events) = 0;
  // Tells the GPU that the first `count` entries were consumed.
  virtual int clear_event_list(uint32_t count) = 0;
};

class CCManager {
 public:
  using GroupMap = std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>;

  // The process-wide manager over `config`'s record, created on first use
  // under the instance mutex (and dropped by the process clean-up list). A
  // configuration loaded anew gets a manager over its own record. Events go
  // to `reporter`; the time is read from `clock`.
  static std::shared_ptr<CCManager> Instance(std::shared_ptr<TolvaConfig> config,
                                             std::shared_ptr<ResourceUpdateNotifier> notifier,
                                             std::shared_ptr<DriveReporter> reporter, Clock* clock);

  // Takes the setting and the task from `record` (not owned, outlives the
  // manager); a stored policy of CCP_NONE becomes CCP_STOP_ON_ERROR.
  CCManager(tvapi::CCConfig* record, std::shared_ptr<ResourceUpdateNotifier> notifier,
            std::shared_ptr<DriveReporter> reporter, Clock* clock);
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // One step of the worker: follows the running sub-task (events, progress,
  // end) or starts a scheduled task. True if a task or sub-task began or
  // finished, which the caller answers by saving the configuration and
  // relaunching the kernels.
  bool Tick(const GroupMap& groups, uint8_t* ipc_page, CheckEventSource* events);
  // Records the events the GPU reported for the running sub-task; true when
  // they ended it.
  bool FetchEvents(const GroupMap& groups, uint8_t* ipc_page, CheckEventSource* events);
  // Moves the task on to its next startable sub-task, or ends it.
  void FinishTask(const GroupMap& groups);

  // 0; -16 while a task runs; -2 when no group qualifies. An empty `dg_ids`
  // means every group not excluded; policy 0 means the manager's.
  int StartManualTask(const std::set<uint32_t>& dg_ids, int32_t policy, const GroupMap& groups);
  // 0; -2 when no task runs.
  int StopCurrentTask();

  // Takes the setting and the task from the record again: after the record
  // was put back as the saved configuration holds it.
  void Reload();

  void SetScheduleMode(int32_t mode, int64_t base_epoch);
  void SetPolicy(int32_t policy);
  void SetExcludedDGs(const std::set<uint32_t>& dg_ids);

  // When the next scheduled check starts, in epoch seconds; 0 if the mode
  // never schedules one, -1 if the mode is not 0..5.
  int64_t NextScheduleEpoch();

  bool HasCCError(int32_t dg_id) const;
  void ClearCCError(int32_t dg_id);
  void SetCCError(int32_t dg_id);
  void SaveCurrentTask();

  // The policy and position the drive group's record carries while the
  // running sub-task checks `dg_id`; false otherwise.
  bool RunningCheck(int32_t dg_id, uint8_t* policy, uint64_t* position) const;

  int32_t schedule_mode() const { return schedule_mode_; }
  int64_t base_epoch() const { return base_epoch_; }
  int32_t policy() const { return policy_; }
  const std::set<uint32_t>& excluded_dgs() const { return excluded_; }
  const tvapi::CCTask& current_task() const { return task_; }

 private:
  bool ScheduledStartDue(int64_t now) const;
  bool StartScheduledTask(const GroupMap& groups);
  // Builds one sub-task per group that qualifies; false when none does.
  bool BuildSubTasks(const std::set<uint32_t>* chosen, const GroupMap& groups);
  void BeginTask(int32_t policy);
  void EndSubTask(tvapi::CCSubTask* sub_task, bool aborted, uint64_t code,
                  std::map<std::string, std::string> keys = {});
  void RecordEvent(uint64_t code, std::map<std::string, std::string> keys);
  void StoreTask();
  int64_t Now() const;

  std::shared_ptr<TolvaConfig> config_;  // keeps `record_` alive when set
  tvapi::CCConfig* const record_;
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  const std::shared_ptr<DriveReporter> reporter_;
  Clock* const clock_;
  int32_t schedule_mode_;
  int64_t base_epoch_;
  int32_t policy_;
  std::set<uint32_t> excluded_;
  tvapi::CCTask task_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_CC_MANAGER_H_

// The rows the consistency-check reads answer, and how each is built from the consistency-check
// service's records and the drive-group store.
#ifndef TOLVA_MGR_API_WEB_RAID_CC_VIEWS_H_
#define TOLVA_MGR_API_WEB_RAID_CC_VIEWS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mgr/api/web/common/respond/filter_option.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/entity/drive_group.h"

namespace tolvamgr::api::web::raid {

struct ConsistencyCheckTask {
  std::string DgId;
  std::string DgUuid;
  std::string CxId;
  std::string DgMode;
  bool Running = false;
  std::string Policy;
  bool Manual = false;
  uint64_t StartedEpoch = 0;
  uint64_t EndEpoch = 0;
  uint64_t NextScheduleEpoch = 0;
  bool Aborted = false;
  int64_t Progress = 0;
  std::string State;
  static const respond::RecordInfo& Describe();
};

struct CcTaskDGCandidate {
  std::string Id;
  std::string Uuid;
  std::string Mode;
  std::string State;
  bool CanBeSelected = false;
  bool IsMd = false;
  bool IsInvalidState = false;
  static const respond::RecordInfo& Describe();
};

struct CcReport {
  std::string DgId;
  std::string DgMode;
  std::string State;
  std::string Result;
  std::string BlockAddress;
  uint64_t Timestamp = 0;
  std::map<std::string, std::string> Params;
  std::string ReportId;
  static const respond::RecordInfo& Describe();
};

struct CcExcludedDriveGroupInfo {
  std::string Id;
  std::string Uuid;
  static const respond::RecordInfo& Describe();
};

struct ConsistencyCheckSettingView {
  std::string ScheduleMode;
  uint64_t ScheduleBaseEpoch = 0;
  std::vector<CcExcludedDriveGroupInfo> ExcludedDgs;
  std::string Policy;
  static const respond::RecordInfo& Describe();
};

struct CcReportFilterOptions {
  respond::MultiSelectOption<std::string> DgId;
  respond::MultiSelectOption<std::string> DgMode;
  respond::MultiSelectOption<std::string> State;
  respond::IntervalOption<uint64_t> Timestamp;
  static const respond::RecordInfo& Describe();
};

// The state a task record shows: how it ended, or how far it got.
::tolvamgr::common::ConsistencyCheckState TaskState(
    const ::tolvamgr::common::ConsistencyCheckTaskRecord& record);
// One row per record, in the service's order.
std::vector<ConsistencyCheckTask> parseCheckTasks(
    const std::vector<::tolvamgr::common::ConsistencyCheckTaskRecord>& records);
// The `index`-th report of the service's list.
CcReport parseCcReport(const ::tolvamgr::common::ConsistencyCheckReport& report, size_t index);
ConsistencyCheckSettingView parseCcSetting(const ::tolvamgr::common::ConsistencyCheckSetting& s);
// A group may be picked for a manual check; `forExclusion` picks it for the exclusion list,
// where only the MD group is never offered.
CcTaskDGCandidate parseCcCandidate(const entity::DriveGroupEntity& dg, bool forExclusion);
CcReportFilterOptions getCcReportListFilterOptions(const std::vector<entity::DriveGroupRef>& dgs);

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_CC_VIEWS_H_

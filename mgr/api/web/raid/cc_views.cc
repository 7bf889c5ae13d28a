/*
 * Turns consistency-check records and drive groups into the rows the web API answers, with enums,
 * ids and uuids written as text. Each row type has a Describe that ties its members to JSON keys,
 * and the parse functions fill the rows by value without keeping state. A task's shown state is
 * worked out from its flags and times by TaskState, and its progress then follows from that state.
 * The report rows and their filter options are linked by shared key texts and by the same naming
 * of groups, modes and states, so a change to one side must be made to the other.
 */
#include "mgr/api/web/raid/cc_views.h"

#include <set>

#include "mgr/api/web/raid/raid_views.h"
#include "mgr/internal/common/enums.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace core = ::tolvamgr::common;
using respond::Record;

// Rows and filter options both take their group names from here; if the two were written
// differently, a dg_id filter would match nothing.
std::string DgName(int id) {
  return log::Sprintf("DG-%d", id);
}

// Degraded and offline groups fail this test, while a partially degraded one passes. It decides
// both the invalid-state mark and whether a manual check may pick the group.
bool InCheckableState(const entity::DriveGroupEntity& dg) {
  return dg.State == core::DGS_OPTIMAL || dg.State == core::DGS_PARTIALLY_DEGRADED;
}

// `s` must be the TaskState of the same record, as the finished states settle the answer before
// the positions are looked at.
int64_t TaskProgress(const core::ConsistencyCheckTaskRecord& r, core::ConsistencyCheckState s) {
  // A finished check shows 100 wherever it stopped: an aborted one at 2 of 3 shows 100, not 66.
  if (s == core::CCST_INCONSISTENT || s == core::CCST_CONSISTENT || s == core::CCST_ABORTED) {
    return 100;
  }
  // A zero EndPos must be caught here, before it becomes the divisor below.
  if (r.Aborted || r.CurPos == 0 || r.EndPos == 0) return 0;
  // Computed in double so that the product can't overflow an integer, then cut down, not rounded:
  // 1 of 3 is 33.3 and shows 33, 2 of 3 shows 66.
  return static_cast<int64_t>(100.0 * static_cast<double>(r.CurPos) /
                              static_cast<double>(r.EndPos));
}

}  // namespace

// The static is built on the first call and shared by later ones, so the returned reference stays
// valid for the life of the program. The keys are what clients read and sort by, such as
// "progress", so renaming one changes the API.
const respond::RecordInfo& ConsistencyCheckTask::Describe() {
  using T = ConsistencyCheckTask;
  static const respond::RecordInfo info = Record<T>("raid.ConsistencyCheckTask")
                                              .Field(&T::DgId, "dg_id")
                                              .Field(&T::DgUuid, "dg_uuid")
                                              .Field(&T::CxId, "cx_id")
                                              .Field(&T::DgMode, "dg_mode")
                                              .Field(&T::Running, "running")
                                              .Field(&T::Policy, "policy")
                                              .Field(&T::Manual, "manual")
                                              .Field(&T::StartedEpoch, "started_epoch")
                                              .Field(&T::EndEpoch, "end_epoch")
                                              .Field(&T::NextScheduleEpoch, "next_schedule_epoch")
                                              .Field(&T::Aborted, "aborted")
                                              .Field(&T::Progress, "progress")
                                              .Field(&T::State, "state")
                                              .Build();
  return info;
}

const respond::RecordInfo& CcTaskDGCandidate::Describe() {
  using C = CcTaskDGCandidate;
  static const respond::RecordInfo info = Record<C>("raid.CcTaskDGCandidate")
                                              .Field(&C::Id, "id")
                                              .Field(&C::Uuid, "uuid")
                                              .Field(&C::Mode, "mode")
                                              .Field(&C::State, "state")
                                              .Field(&C::CanBeSelected, "can_be_selected")
                                              .Field(&C::IsMd, "is_md")
                                              .Field(&C::IsInvalidState, "is_invalid_state")
                                              .Build();
  return info;
}

// The four filter keys must equal the target keys in CcReportFilterOptions::Describe, which is how
// a filter on "state" finds the member to compare. Result, block address, parameters and report id
// have none and can't be filtered by.
const respond::RecordInfo& CcReport::Describe() {
  static const respond::RecordInfo info = Record<CcReport>("raid.CcReport")
                                              .Field(&CcReport::DgId, "dg_id")
                                              .FilterKey("dg_id")
                                              .Field(&CcReport::DgMode, "dg_mode")
                                              .FilterKey("dg_mode")
                                              .Field(&CcReport::State, "state")
                                              .FilterKey("state")
                                              .Field(&CcReport::Result, "result")
                                              .Field(&CcReport::BlockAddress, "block_address")
                                              .Field(&CcReport::Timestamp, "timestamp")
                                              .FilterKey("timestamp")
                                              .Field(&CcReport::Params, "params")
                                              .Field(&CcReport::ReportId, "report_id")
                                              .Build();
  return info;
}

const respond::RecordInfo& CcExcludedDriveGroupInfo::Describe() {
  static const respond::RecordInfo info =
      Record<CcExcludedDriveGroupInfo>("raid.CcExcludedDriveGroupInfo")
          .Field(&CcExcludedDriveGroupInfo::Id, "id")
          .Field(&CcExcludedDriveGroupInfo::Uuid, "uuid")
          .Build();
  return info;
}

// The record name leaves out the View of the struct's name. ExcludedDgs nests records, whose keys
// come from CcExcludedDriveGroupInfo::Describe.
const respond::RecordInfo& ConsistencyCheckSettingView::Describe() {
  using S = ConsistencyCheckSettingView;
  static const respond::RecordInfo info = Record<S>("raid.ConsistencyCheckSetting")
                                              .Field(&S::ScheduleMode, "schedule_mode")
                                              .Field(&S::ScheduleBaseEpoch, "schedule_base_epoch")
                                              .Field(&S::ExcludedDgs, "excluded_dgs")
                                              .Field(&S::Policy, "policy")
                                              .Build();
  return info;
}

// A filter option added here also needs a FilterKey of the same text on the matching CcReport
// member.
const respond::RecordInfo& CcReportFilterOptions::Describe() {
  using F = CcReportFilterOptions;
  static const respond::RecordInfo info = Record<F>("raid.CcReportFilterOptions")
                                              .Field(&F::DgId, "dg_id")
                                              .FilterTargetKey("dg_id")
                                              .Field(&F::DgMode, "dg_mode")
                                              .FilterTargetKey("dg_mode")
                                              .Field(&F::State, "state")
                                              .FilterTargetKey("state")
                                              .Field(&F::Timestamp, "timestamp")
                                              .FilterTargetKey("timestamp")
                                              .Build();
  return info;
}

// The Aborted flag is looked at before the times, so an aborted record never shows as pending or
// progressing, even if it has a start and no end.
core::ConsistencyCheckState TaskState(const core::ConsistencyCheckTaskRecord& r) {
  // Errors found outweigh the stop: aborted with 2 errors is inconsistent, aborted with 0 is
  // aborted.
  if (r.Aborted) return r.NrCcErrors > 0 ? core::CCST_INCONSISTENT : core::CCST_ABORTED;
  bool started = r.StartedEpoch != 0;
  bool ended = r.EndEpoch != 0;
  if (!started && !ended) return core::CCST_PENDING;
  if (started && !ended) return core::CCST_PROGRESSING;
  if (started && ended) return core::CCST_CONSISTENT;
  // Only an end without a start is left here, and it counts as aborted.
  return core::CCST_ABORTED;
}

std::vector<ConsistencyCheckTask> parseCheckTasks(
    const std::vector<core::ConsistencyCheckTaskRecord>& records) {
  std::vector<ConsistencyCheckTask> rows;
  rows.reserve(records.size());
  for (const core::ConsistencyCheckTaskRecord& r : records) {
    // Worked out once and used for both Progress and State, so that the two can't disagree within
    // a row.
    core::ConsistencyCheckState state = TaskState(r);
    ConsistencyCheckTask row;
    row.DgId = DgName(r.DgId);
    row.DgUuid = UuidText(r.DgUuid);
    row.CxId = log::Sprintf("CX-%d", r.CxId);
    row.DgMode = std::string(core::String(r.DgMode));
    row.Running = r.Running;
    row.Policy = std::string(core::String(r.Policy));
    row.Manual = r.Manual;
    row.StartedEpoch = r.StartedEpoch;
    row.EndEpoch = r.EndEpoch;
    row.NextScheduleEpoch = r.NextScheduleEpoch;
    // The raw flag, which can be false while State says aborted: that is the row of a record with
    // an end but no start.
    row.Aborted = r.Aborted;
    row.Progress = TaskProgress(r, state);
    row.State = std::string(core::String(state));
    rows.push_back(std::move(row));
  }
  return rows;
}

CcReport parseCcReport(const core::ConsistencyCheckReport& report, size_t index) {
  CcReport row;
  row.DgId = DgName(report.DgId);
  row.DgMode = std::string(core::String(report.DgMode));
  row.State = std::string(core::String(report.Type));
  row.Result = report.Result;
  row.BlockAddress = report.BlockAddr;
  row.Timestamp = report.Timestamp;
  row.Params = report.Params;
  // The mode goes in as its number, so a RAID 5 report at 1766000200 in first place becomes
  // 1766000200-4-0. The index keeps apart two reports with the same time and mode, and it ties the
  // id to the report's place in the list.
  row.ReportId = log::Sprintf("%d-%d-%d", report.Timestamp, static_cast<int>(report.DgMode),
                              static_cast<uint64_t>(index));
  return row;
}

ConsistencyCheckSettingView parseCcSetting(const core::ConsistencyCheckSetting& s) {
  ConsistencyCheckSettingView view;
  view.ScheduleMode = std::string(core::String(s.ScheduleMode));
  view.ScheduleBaseEpoch = s.BaseEpoch;
  // Names are made from the stored ids without a lookup in the drive-group store, so an excluded
  // group is listed whether or not it still exists. No excluded groups gives an empty list.
  for (const core::ExcludedDriveGroupInfo& dg : s.ExcludedDgInfo) {
    view.ExcludedDgs.push_back({DgName(static_cast<int>(dg.Id)), UuidText(dg.Uuid)});
  }
  view.Policy = std::string(core::String(s.Policy));
  return view;
}

CcTaskDGCandidate parseCcCandidate(const entity::DriveGroupEntity& dg, bool forExclusion) {
  CcTaskDGCandidate row;
  row.Id = DgName(dg.Id);
  row.Uuid = UuidText(dg.Uuid);
  row.Mode = std::string(core::String(dg.Mode));
  row.State = std::string(core::String(dg.State));
  row.IsMd = dg.IsMdDrive();
  // Set for the exclusion list as well, where it informs but doesn't stop the group from being
  // picked.
  row.IsInvalidState = !InCheckableState(dg);
  // A manual check also rules out RAID 0, which has no redundancy to compare, and groups outside
  // the checkable states. A healthy RAID 0 group is thus refused for a manual check but can be
  // excluded.
  row.CanBeSelected =
      forExclusion ? !row.IsMd : !row.IsMd && dg.Mode != core::DGM_RAID0 && InCheckableState(dg);
  return row;
}

CcReportFilterOptions getCcReportListFilterOptions(const std::vector<entity::DriveGroupRef>& dgs) {
  using respond::MultiSelectOption;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const entity::DriveGroupRef& dg : dgs) {
    // The set drops repeated names while the vector keeps the order of `dgs`. insert copies the
    // text, so moving `id` afterwards is fine.
    if (std::string id = DgName(dg->Id); seen.insert(id).second) ids.push_back(std::move(id));
  }
  std::vector<std::string> modes;
  // Stepping by one needs the mode values to run without gaps from RAID 0 to RAID 6. A mode
  // numbered after RAID 6 isn't offered until the end of the loop is moved.
  for (core::DriveGroupMode m = core::DGM_RAID0; m <= core::DGM_RAID6;
       m = static_cast<core::DriveGroupMode>(m + 1)) {
    modes.emplace_back(core::String(m));
  }
  std::vector<std::string> states;
  // The same holds for the states, with inconsistent as the lowest value and consistent as the
  // highest.
  for (core::ConsistencyCheckState s = core::CCST_INCONSISTENT; s <= core::CCST_CONSISTENT;
       s = static_cast<core::ConsistencyCheckState>(s + 1)) {
    states.emplace_back(core::String(s));
  }
  CcReportFilterOptions o;
  o.DgId = MultiSelectOption<std::string>::Offer({"in"}, std::move(ids));
  o.DgMode = MultiSelectOption<std::string>::Offer({"in"}, std::move(modes));
  o.State = MultiSelectOption<std::string>::Offer({"in"}, std::move(states));
  // An interval has no list of values to offer, only its operator.
  o.Timestamp = respond::IntervalOption<uint64_t>::Offer({"in"});
  return o;
}

}  // namespace tolvamgr::api::web::raid

/*
 * Maps a stored event to reports by its name. convertToReport picks the branch, fetches the
 * parameters that branch needs and either builds a single report with NewReport or passes a list
 * text to parseInconsistToReport, which builds one per item. The result text comes from
 * reportResultMap, so the names tested in the branches and the keys of the map have to stay in
 * step.
 */
#include "mgr/internal/services/consistencycheck/cc_reports.h"

#include <set>

namespace tolvamgr::services::consistencycheck {
namespace {

// Fills the fields that all reports share; BlockAddr and Params are left to the caller.
common::ConsistencyCheckReport NewReport(const entity::DriveGroupEntity& dg,
                                         const common::Event& event,
                                         common::ConsistencyCheckState type) {
  common::ConsistencyCheckReport report;
  report.DgId = dg.Id;
  report.DgMode = dg.Mode;
  report.Type = type;
  report.Name = event.Name;
  // at() throws std::out_of_range for a name that is not in the map, so a new event name needs its
  // map entry before a branch may build reports for it.
  report.Result = reportResultMap().at(event.Name);
  report.Timestamp = event.Timestamp;
  report.EventId = event.Id;
  return report;
}

// Answers nullptr for a missing key, which keeps it apart from a parameter that is present but
// empty. The pointer reaches into event.Params and is good only while the event lives unchanged.
const std::string* Param(const common::Event& event, const char* key) {
  auto it = event.Params.find(key);
  return it == event.Params.end() ? nullptr : &it->second;
}

bool OneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

// Several events share a result text: the four "found" names and the four "fixed" names each
// collapse into one. Two texts do not follow their event name: cc_aborted_inconsist becomes
// cc_autofix_aborted and cc_aborted_dg_deletion becomes cc_aborted_dg_undetected. The map is built
// once, on the first call.
const std::map<std::string, std::string>& reportResultMap() {
  static const std::map<std::string, std::string> results = {
      {"dg.cc_completed_scheduled", "cc_completed_scheduled"},
      {"dg.cc_completed_manual", "cc_completed_manual"},
      {"dg.1_2_x_cc_completed", "1_2_x_cc_completed"},
      {"dg.cc_aborted_inconsist", "cc_autofix_aborted"},
      {"dg.cc_aborted_dg_inactive", "cc_aborted_dg_inactive"},
      {"dg.cc_aborted_dg_deletion", "cc_aborted_dg_undetected"},
      {"dg.cc_aborted_cx_migration", "cc_aborted_cx_migration"},
      {"dg.cc_inconsist_found", "cc_inconsist_found"},
      {"vd.inconsist_found", "cc_inconsist_found"},
      {"dg.1_2_x_inconsist_found", "cc_inconsist_found"},
      {"vd.1_2_x_inconsist_found", "cc_inconsist_found"},
      {"dg.cc_inconsist_fixed", "cc_inconsist_fixed"},
      {"vd.inconsist_fixed", "cc_inconsist_fixed"},
      {"vd.1_2_x_inconsist_fixed", "cc_inconsist_fixed"},
      {"dg.1_2_x_inconsist_fixed", "cc_inconsist_fixed"},
  };
  return results;
}

std::vector<common::ConsistencyCheckReport> parseInconsistToReport(
    const entity::DriveGroupEntity& dg, const common::Event& event, const std::string& text) {
  // Strips brackets from both ends only. For "[12,40-47,90]" first is 1 and last is 11, so 11
  // characters remain: "12,40-47,90". A text of nothing but brackets, or an empty one, has no such
  // position and becomes "".
  size_t first = text.find_first_not_of("[]");
  size_t last = text.find_last_not_of("[]");
  std::string list = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::vector<std::string> items;
  // Runs at least once, so an empty list still yields an item, and a trailing comma adds an empty
  // one at the end. After the last comma, substr gets npos as its length and takes the rest.
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<common::ConsistencyCheckReport> reports;
  // Walks backwards, so the example above gives 90, 40-47, 12. A range such as 40-47 stays one
  // item and one report. The reports share event id and time stamp, and only BlockAddr tells them
  // apart.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // "Fixed" events get the inconsistent type as well; only Result separates them from "found"
    // ones.
    common::ConsistencyCheckReport report = NewReport(dg, event, common::CCST_INCONSISTENT);
    report.BlockAddr = *it;
    reports.push_back(std::move(report));
  }
  return reports;
}

std::vector<common::ConsistencyCheckReport> convertToReport(const entity::DriveGroupEntity& dg,
                                                            const common::Event& event) {
  const std::string& name = event.Name;
  // The parameter that carries the block list has a different key in each event family. A null
  // listParam after this chain means the event is not a block-list event.
  const char* listParam = nullptr;
  if (OneOf(name, {"dg.cc_inconsist_found", "dg.cc_inconsist_fixed"})) {
    listParam = "dg_inters";
  } else if (OneOf(name, {"vd.inconsist_found", "vd.inconsist_fixed"})) {
    listParam = "dg_offsets";
  } else if (OneOf(name, {"dg.1_2_x_inconsist_found", "dg.1_2_x_inconsist_fixed",
                          "vd.1_2_x_inconsist_found", "vd.1_2_x_inconsist_fixed"})) {
    listParam = "dg_offset";
  }
  if (listParam) {
    const std::string* list = Param(event, listParam);
    // A missing parameter gives no report, while one that is present but empty gives one report
    // with an empty BlockAddr.
    if (!list) return {};
    return parseInconsistToReport(dg, event, *list);
  }
  if (name == "dg.cc_aborted_cx_migration") {
    const std::string* oldCx = Param(event, "cx_old");
    const std::string* newCx = Param(event, "cx_new");
    // Both ids are required; with just one of them the event gives no report.
    if (!oldCx || !newCx) return {};
    auto report = NewReport(dg, event, common::CCST_ABORTED);
    report.Params = {{"origin_cx", "CX-" + *oldCx}, {"new_cx", "CX-" + *newCx}};
    return {report};
  }
  if (name == "dg.cc_aborted_dg_inactive") {
    const std::string* state = Param(event, "dg_st");
    if (!state) return {};
    auto report = NewReport(dg, event, common::CCST_ABORTED);
    report.Params = {{"dg_state", *state}};
    return {report};
  }
  if (name == "dg.cc_aborted_dg_deletion") return {NewReport(dg, event, common::CCST_ABORTED)};
  // Unlike the other aborted events, this one is typed as inconsistent, not aborted.
  if (name == "dg.cc_aborted_inconsist") return {NewReport(dg, event, common::CCST_INCONSISTENT)};
  if (OneOf(name, {"dg.cc_completed_manual", "dg.cc_completed_scheduled", "dg.1_2_x_cc_completed"}))
    return {NewReport(dg, event, common::CCST_CONSISTENT)};
  // Reached by names that no branch above knows; they are dropped without an error.
  return {};
}

}  // namespace tolvamgr::services::consistencycheck

// Consistency-check reports from the engine's CC events as the event manager stores them: one
// report per event, or one per block address for the inconsistency events.
#ifndef TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_CC_REPORTS_H_
#define TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_CC_REPORTS_H_

#include <map>
#include <string>
#include <vector>

#include "mgr/internal/common/records.h"
#include "mgr/internal/entity/drive_group.h"

namespace tolvamgr::services::consistencycheck {

// The 15 CC event names and the result text of their reports.
const std::map<std::string, std::string>& reportResultMap();

// The reports of one event of drive group `dg`; none for a name outside the map or an event
// that lacks a parameter its kind needs.
std::vector<common::ConsistencyCheckReport> convertToReport(const entity::DriveGroupEntity& dg,
                                                            const common::Event& event);

// One inconsistent-block report per item of a list text such as "[12,40-47,90]", the last
// item first. Items keep their blanks; an empty list gives one empty item.
std::vector<common::ConsistencyCheckReport> parseInconsistToReport(
    const entity::DriveGroupEntity& dg, const common::Event& event, const std::string& text);

}  // namespace tolvamgr::services::consistencycheck

#endif  // TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_CC_REPORTS_H_

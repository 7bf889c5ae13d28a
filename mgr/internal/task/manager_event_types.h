// The manager's own event types: one pair per operation a task can run, the even code its
// success (severity info) and the odd code its failure (severity error), all of brand mgr and
// category task. Codes 1000 to 1105; 1044 and 1045 have no type.
#ifndef TOLVA_MGR_INTERNAL_TASK_MANAGER_EVENT_TYPES_H_
#define TOLVA_MGR_INTERNAL_TASK_MANAGER_EVENT_TYPES_H_

#include <vector>

#include "mgr/internal/common/records.h"

namespace tolvamgr::task {

// The 100 rows, brand already set to mgr.
const std::vector<common::EventType>& ManagerEventTypes();

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_MANAGER_EVENT_TYPES_H_

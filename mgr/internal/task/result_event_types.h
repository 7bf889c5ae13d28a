// The manager's own event types: one pair per operation, the even code its success (info),
// the odd code its failure (error), all of brand mgr and category task, named
// "task_result.<operation>.success" and "task_result.<operation>.failed". Codes 1044 and 1045,
// which a controller choice records, have no type.
#ifndef TOLVA_MGR_INTERNAL_TASK_RESULT_EVENT_TYPES_H_
#define TOLVA_MGR_INTERNAL_TASK_RESULT_EVENT_TYPES_H_

#include <vector>

#include "mgr/internal/common/records.h"

namespace tolvamgr::task {

// The 100 types, in code order.
const std::vector<common::EventType>& TaskResultEventTypes();

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_RESULT_EVENT_TYPES_H_

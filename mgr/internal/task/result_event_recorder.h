// Stores the task-result events of the actions in the manager's event table, with the type's
// brand, category, severity, name and template (a code without a type stores an empty type),
// and announces each one: a task-result type is always announced, another type only from
// severity error upwards.
#ifndef TOLVA_MGR_INTERNAL_TASK_RESULT_EVENT_RECORDER_H_
#define TOLVA_MGR_INTERNAL_TASK_RESULT_EVENT_RECORDER_H_

#include <cstdint>
#include <functional>
#include <map>

#include "mgr/internal/common/records.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/task/task.h"

namespace tolvamgr::task {

class ResultEventRecorder : public EventRecorder {
 public:
  // `nowSeconds` gives the event time in Unix seconds; the system clock when empty.
  ResultEventRecorder(const db::DB& db, notifier::Notifier& notifier,
                      std::function<uint64_t()> nowSeconds = {});

  // A refused row is logged; the task goes on.
  void LogEvent(uint64_t code, const EventParams& params) override;

 private:
  const db::DB& db_;
  notifier::Notifier& notifier_;
  std::function<uint64_t()> nowSeconds_;
  std::map<uint64_t, common::EventType> types_;
};

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_RESULT_EVENT_RECORDER_H_

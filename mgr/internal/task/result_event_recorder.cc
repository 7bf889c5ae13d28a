/*
 * Turns an event code and its parameters into a stored row and, where the type calls for it, two
 * notifications. The constructor indexes the manager's event types by code; LogEvent looks the
 * type up there, stores the row first and announces afterwards.
 */
#include "mgr/internal/task/result_event_recorder.h"

#include <chrono>
#include <string>

#include "mgr/internal/common/uuid.h"
#include "mgr/internal/db/event_rows.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/task/manager_event_types.h"

namespace tolvamgr::task {

ResultEventRecorder::ResultEventRecorder(const db::DB& db, notifier::Notifier& notifier,
                                         std::function<uint64_t()> nowSeconds)
    : db_(db), notifier_(notifier), nowSeconds_(std::move(nowSeconds)) {
  if (!nowSeconds_) {
    nowSeconds_ = [] {
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    };
  }
  for (const common::EventType& type : ManagerEventTypes()) types_[type.Code] = type;
}

void ResultEventRecorder::LogEvent(uint64_t code, const EventParams& params) {
  common::EventType type;  // brand 0, category unknown, severity info, no name, no template
  type.Code = code;
  // find leaves the map as it is, where types_[code] would add an empty type for an unknown code.
  if (auto it = types_.find(code); it != types_.end()) type = it->second;

  db::EventForm row =
      db::NewEventForm(common::GenUuid(common::MGR_EVENT), nowSeconds_(), type, params);
  // A row that was not stored is not announced either.
  if (common::Error err = db::InsertRow(db_, db::EventsTable, row)) {
    log::Errorf("[Event] failed to store event %d: %s", code, err.Message());
    return;
  }
  // Code 1044 has no type, so it keeps severity info and category unknown and stays silent.
  if (type.Severity >= common::ES_ERR || type.Category == common::EC_TASK) {
    notifier_.NotifyNewEvent(type.Name, params, type.Severity);
    notifier_.NotifyResourceChanged(common::MGR_EVENT);
  }
}

}  // namespace tolvamgr::task

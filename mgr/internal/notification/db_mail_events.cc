#include "mgr/internal/notification/db_mail_events.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::notification {
namespace {

// The event of one row, or false when the row cannot be read.
bool EventFromForm(const db::EventForm& form, common::Event* event) {
  auto [id, id_err] = common::ParseUint64(form.Id);
  auto [timestamp, time_err] = common::ParseUint64(form.Timestamp);
  if (id_err || time_err) return false;
  nlohmann::json params = nlohmann::json::parse(form.Params, nullptr, false);
  if (!params.is_object()) return false;
  event->Params.clear();
  for (const auto& [key, value] : params.items()) {
    if (!value.is_string()) return false;
    event->Params[key] = value.get<std::string>();
  }
  event->Id = id;
  event->Timestamp = timestamp;
  event->Brand = static_cast<common::EventBrand>(form.Brand);
  event->Category = static_cast<common::EventCategory>(form.Category);
  event->Severity = static_cast<common::EventSeverity>(form.Severity);
  event->Name = form.Name;
  event->Message = form.Message;
  event->IsSent = form.IsSent;
  event->IsChecked = form.IsChecked;
  return true;
}

}  // namespace

common::Result<std::vector<common::Event>> DBMailEvents::GetEventsForSent(uint64_t since) {
  auto [rows, err] =
      db::ListRows<db::EventForm>(db_, db::EventsTable, "timestamp >= ? AND is_sent = ?",
                                  {since, false}, "timestamp", 0, db::ASC);
  if (err) {
    log::Errorf("[Event] Failed to list events: %s", err.Message());
    return {{}, err};
  }
  std::vector<common::Event> events;
  for (const db::EventForm& form : rows) {
    common::Event event;
    if (!EventFromForm(form, &event)) {
      log::Errorf("[Notification] skipped an event row that cannot be read: %+v", form);
      continue;
    }
    events.push_back(std::move(event));
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const common::Event& a, const common::Event& b) { return a.Id > b.Id; });
  return {std::move(events), common::Error()};
}

void DBMailEvents::TagEventSent(uint64_t id) {
  db::UpdateRowFields(db_, db::EventsTable, {{"is_sent", true}}, "id = ?", {std::to_string(id)});
}

}  // namespace tolvamgr::notification

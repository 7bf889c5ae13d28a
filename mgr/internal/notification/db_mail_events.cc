/*
 * Lists the stored events still waiting to be mailed and marks single ones as mailed. The is_sent
 * column ties the two calls together: once TagEventSent has set it on a row, the query in
 * GetEventsForSent no longer matches that row.
 */
#include "mgr/internal/notification/db_mail_events.h"

#include <algorithm>
#include <string>

#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/event_rows.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::notification {
common::Result<std::vector<common::Event>> DBMailEvents::GetEventsForSent(uint64_t since) {
  auto [rows, err] = db::ListRows<db::EventForm>(
      db_, db::EventsTable, std::string(db::EventsTimestampValue) + " >= ? AND is_sent = ?",
      {since, false}, db::EventsTimestampOrder, 0, db::ASC);
  if (err) {
    // A failed query gives an empty list plus the error, so check the error before reading the
    // list as "nothing to mail".
    log::Errorf("[Event] Failed to list events: %s", err.Message());
    return {{}, err};
  }
  std::vector<common::Event> events;
  for (const db::EventForm& form : rows) {
    common::Event event;
    if (!db::EventFromForm(form, &event)) {
      log::Errorf("[Notification] skipped an event row that cannot be read: %+v", form);
      continue;
    }
    events.push_back(std::move(event));
  }
  // Puts the highest id first whatever order the query used: ids 3, 7, 5 leave as 7, 5, 3.
  std::stable_sort(events.begin(), events.end(),
                   [](const common::Event& a, const common::Event& b) { return a.Id > b.Id; });
  return {std::move(events), common::Error()};
}

void DBMailEvents::TagEventSent(uint64_t id) {
  db::UpdateRowFields(db_, db::EventsTable, {{"is_sent", true}}, "id = ?", {std::to_string(id)});
}

}  // namespace tolvamgr::notification

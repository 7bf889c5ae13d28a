#include "mgr/api/external/events/event_store.h"

#include <chrono>

#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"

namespace tolvamgr::api::external::events {

namespace core = ::tolvamgr::common;
namespace {

uint64_t SystemSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

ManagedEvents::ManagedEvents(event::EventManager& manager, const db::DB& db,
                             std::function<uint64_t()> nowSeconds)
    : manager_(manager), db_(db), nowSeconds_(nowSeconds ? std::move(nowSeconds) : SystemSeconds) {}

core::Result<std::vector<core::Event>> ManagedEvents::GetEventsWithFilter(
    core::EventCategory category, core::EventSeverity severity, uint64_t start) {
  return manager_.GetEventsWithFilter(category, severity, start);
}

core::Result<core::Event> ManagedEvents::GetEvent(uint64_t id) {
  return manager_.GetEvent(id);
}

core::Error ManagedEvents::DeleteEvents(core::EventCategory category, core::EventSeverity severity,
                                        uint64_t start, uint64_t end) {
  if (end == 0) end = nowSeconds_();
  // The event manager's own deletion, with its conditions, but giving the database's error.
  std::string cond = "timestamp >= ? AND timestamp <= ?";
  std::vector<db::DBValue> values = {start, end};
  if (category != core::EC_ALL) {
    cond += " AND category = ?";
    values.emplace_back(int64_t{category});
  }
  if (severity != core::ES_ALL) {
    cond += " AND severity = ?";
    values.emplace_back(int64_t{severity});
  }
  return db::DeleteRows(db_, db::EventsTable, cond, values);
}

core::Error ManagedEvents::DeleteEvent(uint64_t id) {
  return db::DeleteRows(db_, db::EventsTable, "id = ?", {id});
}

core::Error ManagedEvents::DeleteAllEvents() {
  return db::DeleteRows(db_, db::EventsTable, "", {});
}

}  // namespace tolvamgr::api::external::events

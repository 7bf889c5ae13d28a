/*
 * Hands each call of the external event routes to the event manager with arguments and result
 * unchanged. This layer keeps no state but the manager reference, so filtering, time bounds and
 * errors are the manager's, and the manager must outlive the object.
 */
#include "mgr/api/external/events/event_store.h"

namespace tolvamgr::api::external::events {

namespace core = ::tolvamgr::common;

core::Result<std::vector<core::Event>> ManagedEvents::GetEventsWithFilter(
    core::EventCategory category, core::EventSeverity severity, uint64_t start) {
  return manager_.GetEventsWithFilter(category, severity, start);
}

core::Result<core::Event> ManagedEvents::GetEvent(uint64_t id) {
  return manager_.GetEvent(id);
}

core::Error ManagedEvents::DeleteEvents(core::EventCategory category, core::EventSeverity severity,
                                        uint64_t start, uint64_t end) {
  return manager_.DeleteEvents(category, severity, start, end);
}

core::Error ManagedEvents::DeleteEvent(uint64_t id) {
  return manager_.DeleteEvent(id);
}

core::Error ManagedEvents::DeleteAllEvents() {
  return manager_.DeleteAllEvents();
}

}  // namespace tolvamgr::api::external::events

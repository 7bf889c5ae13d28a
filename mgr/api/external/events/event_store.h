// What the external event routes need of the event history; a deletion the database refused
// gives its error, which outside callers are told.
#ifndef TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_STORE_H_
#define TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_STORE_H_

#include <cstdint>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/event/event_manager.h"

namespace tolvamgr::api::external::events {

class EventStore {
 public:
  virtual ~EventStore() = default;
  // Events of `category`, of `severity` or worse (any for ES_ALL), after `start` (0: all),
  // newest first.
  virtual ::tolvamgr::common::Result<std::vector<::tolvamgr::common::Event>> GetEventsWithFilter(
      ::tolvamgr::common::EventCategory category, ::tolvamgr::common::EventSeverity severity,
      uint64_t start) = 0;
  // The not-found error (::tolvamgr::common::IsNotFound) when no event has the id.
  virtual ::tolvamgr::common::Result<::tolvamgr::common::Event> GetEvent(uint64_t id) = 0;
  // Events with start <= timestamp <= end (0: now) of `category` and exactly `severity`
  // (any for ES_ALL).
  virtual ::tolvamgr::common::Error DeleteEvents(::tolvamgr::common::EventCategory category,
                                                 ::tolvamgr::common::EventSeverity severity,
                                                 uint64_t start, uint64_t end) = 0;
  virtual ::tolvamgr::common::Error DeleteEvent(uint64_t id) = 0;
  virtual ::tolvamgr::common::Error DeleteAllEvents() = 0;
};

// The event manager's history; an end of 0 is the manager's own clock.
class ManagedEvents : public EventStore {
 public:
  explicit ManagedEvents(event::EventManager& manager) : manager_(manager) {}

  ::tolvamgr::common::Result<std::vector<::tolvamgr::common::Event>> GetEventsWithFilter(
      ::tolvamgr::common::EventCategory category, ::tolvamgr::common::EventSeverity severity,
      uint64_t start) override;
  ::tolvamgr::common::Result<::tolvamgr::common::Event> GetEvent(uint64_t id) override;
  ::tolvamgr::common::Error DeleteEvents(::tolvamgr::common::EventCategory category,
                                         ::tolvamgr::common::EventSeverity severity, uint64_t start,
                                         uint64_t end) override;
  ::tolvamgr::common::Error DeleteEvent(uint64_t id) override;
  ::tolvamgr::common::Error DeleteAllEvents() override;

 private:
  event::EventManager& manager_;
};

}  // namespace tolvamgr::api::external::events

#endif  // TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_STORE_H_

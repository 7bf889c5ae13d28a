// What the external event routes need of the event history. Unlike the browser's routes,
// outside callers are told when a deletion failed, so the deletions here give their error.
#ifndef TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_STORE_H_
#define TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_STORE_H_

#include <cstdint>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/db/db.h"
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

// The event manager's history. It reads through the manager; it deletes in the same table
// itself because the manager's deletions only log their failures.
class ManagedEvents : public EventStore {
 public:
  ManagedEvents(event::EventManager& manager, const db::DB& db,
                std::function<uint64_t()> nowSeconds = nullptr);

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
  const db::DB& db_;
  std::function<uint64_t()> nowSeconds_;
};

}  // namespace tolvamgr::api::external::events

#endif  // TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_STORE_H_

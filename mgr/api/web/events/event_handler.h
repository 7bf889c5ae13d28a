// The web API's event history: the list with its filters, the unacknowledged list, one
// event, acknowledging one or all, and deleting by filter, one or all.
#ifndef TOLVA_MGR_API_WEB_EVENTS_EVENT_HANDLER_H_
#define TOLVA_MGR_API_WEB_EVENTS_EVENT_HANDLER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/filter_option.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/event/event_manager.h"

namespace tolvamgr::api::web::events {

using httpserver::HttpContext;
using ::tolvamgr::common::Error;
using ::tolvamgr::common::Result;

// What the handler asks of the event manager. The writes give their database failure, so the
// browser is told when an acknowledge or delete did not happen.
class EventStore {
 public:
  virtual ~EventStore() = default;
  virtual Result<std::vector<::tolvamgr::common::Event>> GetEvents() = 0;  // newest first
  virtual Result<std::vector<::tolvamgr::common::Event>> GetUncheckedEvents() = 0;
  virtual Result<::tolvamgr::common::Event> GetEvent(uint64_t id) = 0;
  virtual Error CheckEvent(uint64_t id) = 0;
  virtual Error CheckAllEvents() = 0;
  virtual Error DeleteEvent(uint64_t id) = 0;
  virtual Error DeleteAllEvents() = 0;
  // [start, end] in Unix seconds, end 0 meaning now.
  virtual Error DeleteEvents(::tolvamgr::common::EventCategory category,
                             ::tolvamgr::common::EventSeverity severity, uint64_t start,
                             uint64_t end) = 0;
};

// The event manager as the store. Its writes report no failure yet, so none is passed on.
class ManagerEvents : public EventStore {
 public:
  explicit ManagerEvents(event::EventManager& mgr) : mgr_(mgr) {}
  Result<std::vector<::tolvamgr::common::Event>> GetEvents() override { return mgr_.GetEvents(); }
  Result<std::vector<::tolvamgr::common::Event>> GetUncheckedEvents() override {
    return mgr_.GetUncheckedEvents();
  }
  Result<::tolvamgr::common::Event> GetEvent(uint64_t id) override { return mgr_.GetEvent(id); }
  Error CheckEvent(uint64_t id) override;
  Error CheckAllEvents() override;
  Error DeleteEvent(uint64_t id) override;
  Error DeleteAllEvents() override;
  Error DeleteEvents(::tolvamgr::common::EventCategory category,
                     ::tolvamgr::common::EventSeverity severity, uint64_t start,
                     uint64_t end) override;

 private:
  event::EventManager& mgr_;
};

struct EventFilterOptions {
  respond::MultiSelectOption<std::string> Category;
  respond::MultiSelectOption<std::string> Severity;
  respond::IntervalOption<uint64_t> Timestamp;
  static const respond::RecordInfo& Describe();
};

struct EventDeleteRequest {
  std::string Category;
  std::string Severity;
  uint64_t StartTime = 0;
  uint64_t EndTime = 0;  // 0: now
  static const respond::RecordInfo& Describe();
};

EventFilterOptions getEventFilterOptions();

class EventHandler {
 public:
  explicit EventHandler(EventStore& eventMgr) : eventMgr_(eventMgr) {}

  void GetEventList(HttpContext& c);
  void EventListFilterOptions(HttpContext& c);
  void GetUncheckedEventList(HttpContext& c);
  void CheckAllEvents(HttpContext& c);
  void DeleteEvents(HttpContext& c);
  void DeleteAllEvents(HttpContext& c);
  // Path parameter "id" for these three.
  void GetEvent(HttpContext& c);
  void CheckEvent(HttpContext& c);
  void DeleteEvent(HttpContext& c);

 private:
  EventStore& eventMgr_;
};

}  // namespace tolvamgr::api::web::events

#endif  // TOLVA_MGR_API_WEB_EVENTS_EVENT_HANDLER_H_

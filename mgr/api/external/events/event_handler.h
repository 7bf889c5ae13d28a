// The external event routes: the RAID events listed and deleted by filter, one event of any
// kind read or deleted, and the whole history deleted.
#ifndef TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_HANDLER_H_

#include <nlohmann/json.hpp>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/external/events/event_store.h"

namespace tolvamgr::api::external::events {

// {"uuid", "category", "severity", "message" (rendered), "is_checked", "timestamp"}.
nlohmann::ordered_json EventView(const ::tolvamgr::common::Event& event);

class EventHandler {
 public:
  explicit EventHandler(EventStore& eventMgr) : eventMgr_(eventMgr) {}

  // GET /api/v1/events?category=&severity=&start_ts=
  void GetEventList(httpserver::HttpContext& ctx);
  // DELETE /api/v1/events {"category", "severity", "start_time", "end_time"}
  void DeleteEvents(httpserver::HttpContext& ctx);
  // DELETE /api/v1/events/all
  void DeleteAllEvents(httpserver::HttpContext& ctx);
  // GET /api/v1/events/:uuid
  void GetEvent(httpserver::HttpContext& ctx);
  // DELETE /api/v1/events/:uuid
  void DeleteEvent(httpserver::HttpContext& ctx);

 private:
  EventStore& eventMgr_;
};

}  // namespace tolvamgr::api::external::events

#endif  // TOLVA_MGR_API_EXTERNAL_EVENTS_EVENT_HANDLER_H_

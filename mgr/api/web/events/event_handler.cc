/*
 * Turns web requests about events into event manager calls and writes the answers. A handler first
 * reads its input, then calls eventMgr_, and returns as soon as an error has been answered, so
 * each request gets one response. The codes tell the stages apart: 201 for input that can't be
 * read, 600 when the lookup before a change fails, 200 when the manager call itself fails.
 * ManagerEvents forwards to mgr_ and adds no checks.
 */
#include "mgr/api/web/events/event_handler.h"

#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/common/views.h"
#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::events {

namespace core = ::tolvamgr::common;
using respond::Record;

Error ManagerEvents::CheckEvent(uint64_t id) {
  return mgr_.CheckEvent(id);
}
Error ManagerEvents::CheckAllEvents() {
  return mgr_.CheckAllEvents();
}
Error ManagerEvents::DeleteEvent(uint64_t id) {
  return mgr_.DeleteEvent(id);
}
Error ManagerEvents::DeleteAllEvents() {
  return mgr_.DeleteAllEvents();
}
Error ManagerEvents::DeleteEvents(core::EventCategory category, core::EventSeverity severity,
                                  uint64_t start, uint64_t end) {
  return mgr_.DeleteEvents(category, severity, start, end);
}

// The description is built once, on the first call, and shared afterwards. Each FilterTargetKey
// stands right after the Field it goes with, so keep the pairs together when adding a field.
const respond::RecordInfo& EventFilterOptions::Describe() {
  static const respond::RecordInfo info = Record<EventFilterOptions>("events.EventFilterOptions")
                                              .Field(&EventFilterOptions::Category, "category")
                                              .FilterTargetKey("category")
                                              .Field(&EventFilterOptions::Severity, "severity")
                                              .FilterTargetKey("severity")
                                              .Field(&EventFilterOptions::Timestamp, "timestamp")
                                              .FilterTargetKey("timestamp")
                                              .Build();
  return info;
}

const respond::RecordInfo& EventDeleteRequest::Describe() {
  static const respond::RecordInfo info = Record<EventDeleteRequest>("events.EventDeleteRequest")
                                              .Field(&EventDeleteRequest::Category, "category")
                                              .Field(&EventDeleteRequest::Severity, "severity")
                                              .Field(&EventDeleteRequest::StartTime, "start_time")
                                              .Field(&EventDeleteRequest::EndTime, "end_time")
                                              .Build();
  return info;
}

// GetEventList and EventListFilterOptions both take their options from here, so the list and the
// options request offer the same choices. The category and severity words are also those that
// DeleteCategory and DeleteSeverity accept, so a new word has to be added in both places.
EventFilterOptions getEventFilterOptions() {
  EventFilterOptions options;
  options.Category = respond::MultiSelectOption<std::string>::Offer({"in"}, {"raid", "task"});
  options.Severity = respond::MultiSelectOption<std::string>::Offer(
      {"in"}, {"info", "warning", "error", "critical", "fatal"});
  options.Timestamp = respond::IntervalOption<uint64_t>::Offer({"in"});
  return options;
}

namespace {

std::vector<webcommon::EventInfo> Rows(const std::vector<core::Event>& events) {
  std::vector<webcommon::EventInfo> rows;
  rows.reserve(events.size());
  for (const core::Event& e : events) rows.push_back(webcommon::ParseEvent(e));
  return rows;
}

// False means the 201 response has already been written, so the caller must return without
// answering again. The id is set only on success.
bool PathId(HttpContext& c, uint64_t& id) {
  auto [parsed, err] = core::ParseUint64(c.Param("id"));
  if (err) {
    respond::Error(c, 201, err.Message());
    return false;
  }
  id = parsed;
  return true;
}

// "" is every category; only raid and task name one.
std::optional<core::EventCategory> DeleteCategory(const std::string& text) {
  // Upper-casing first makes the match ignore case, so "raid" and "Raid" both select EC_RAID.
  std::string upper = webcommon::UpperCase(text);
  if (upper.empty()) return core::EC_ALL;
  if (upper == "RAID") return core::EC_RAID;
  if (upper == "TASK") return core::EC_TASK;
  // Kept distinct from EC_ALL so that a misspelt category is refused instead of widening the
  // deletion to all events.
  return std::nullopt;
}

// Follows the same scheme as DeleteCategory: empty text selects every severity and an unlisted
// word gives nullopt. Only the full words match, so "warn" is refused although the constant is
// ES_WARN.
std::optional<core::EventSeverity> DeleteSeverity(const std::string& text) {
  std::string upper = webcommon::UpperCase(text);
  if (upper.empty()) return core::ES_ALL;
  if (upper == "INFO") return core::ES_INFO;
  if (upper == "WARNING") return core::ES_WARN;
  if (upper == "ERROR") return core::ES_ERR;
  if (upper == "CRITICAL") return core::ES_CRIT;
  if (upper == "FATAL") return core::ES_FATAL;
  return std::nullopt;
}

}  // namespace

void EventHandler::GetEventList(HttpContext& c) {
  auto [events, err] = eventMgr_.GetEvents();
  if (err) return respond::Error(c, 200, err.Message());
  respond::ListWithFilter(c, Rows(events), getEventFilterOptions());
}

void EventHandler::EventListFilterOptions(HttpContext& c) {
  respond::WithMetadata(c, getEventFilterOptions());
}

void EventHandler::GetUncheckedEventList(HttpContext& c) {
  auto [events, err] = eventMgr_.GetUncheckedEvents();
  if (err) return respond::Error(c, 200, err.Message());
  // Passes VoidOptions where GetEventList passes real ones, so this list declares no category,
  // severity or timestamp filter.
  respond::ListWithFilter(c, Rows(events), respond::VoidOptions{});
}

void EventHandler::GetEvent(HttpContext& c) {
  uint64_t id = 0;
  if (!PathId(c, id)) return;
  auto [event, err] = eventMgr_.GetEvent(id);
  if (err) return respond::Error(c, 200, err.Message());
  respond::WithMetadata(c, webcommon::ParseEvent(event));
}

void EventHandler::CheckEvent(HttpContext& c) {
  uint64_t id = 0;
  if (!PathId(c, id)) return;
  // The event is looked up only to learn whether it can be found, so a failed lookup answers 600
  // and a failed check 200. The names end with this if statement, which lets the next one declare
  // its own err.
  if (auto [event, err] = eventMgr_.GetEvent(id); err) {
    return respond::Error(c, 600, err.Message());
  }
  if (Error err = eventMgr_.CheckEvent(id)) return respond::Error(c, 200, err.Message());
  respond::NoContent(c);
}

// Works in the same order as CheckEvent: an unreadable id answers 201, a failed lookup 600 and a
// failed deletion 200. Nothing is deleted in the first two cases.
void EventHandler::DeleteEvent(HttpContext& c) {
  uint64_t id = 0;
  if (!PathId(c, id)) return;
  if (auto [event, err] = eventMgr_.GetEvent(id); err) {
    return respond::Error(c, 600, err.Message());
  }
  if (Error err = eventMgr_.DeleteEvent(id)) return respond::Error(c, 200, err.Message());
  respond::NoContent(c);
}

void EventHandler::CheckAllEvents(HttpContext& c) {
  if (Error err = eventMgr_.CheckAllEvents()) return respond::Error(c, 200, err.Message());
  respond::NoContent(c);
}

void EventHandler::DeleteAllEvents(HttpContext& c) {
  if (Error err = eventMgr_.DeleteAllEvents()) return respond::Error(c, 200, err.Message());
  respond::NoContent(c);
}

void EventHandler::DeleteEvents(HttpContext& c) {
  EventDeleteRequest req;
  // An empty body deletes every event up to now.
  if (!c.Body().empty()) {
    std::string bad = webcommon::Bind(c, req, "EventDeleteRequest");
    if (!bad.empty()) return respond::Error(c, 201, bad);
  }
  // Both filters are resolved before the manager is called, so a valid category with a bad
  // severity deletes nothing.
  auto category = DeleteCategory(req.Category);
  if (!category) {
    // The message carries the fixed text for EC_UNKNOWN, not the word the client sent.
    return respond::Error(
        c, 201,
        log::Sprintf("invalid specific category of event: %s", core::String(core::EC_UNKNOWN)));
  }
  auto severity = DeleteSeverity(req.Severity);
  if (!severity) {
    return respond::Error(
        c, 201,
        log::Sprintf("invalid specific severity of event: %s", core::String(core::ES_UNKNOWN)));
  }
  // Category "task" with an empty severity arrives here as EC_TASK and ES_ALL, which selects that
  // category at every severity. The time bounds are handed over as they were received.
  if (Error err = eventMgr_.DeleteEvents(*category, *severity, req.StartTime, req.EndTime)) {
    return respond::Error(c, 200, err.Message());
  }
  respond::NoContent(c);
}

}  // namespace tolvamgr::api::web::events

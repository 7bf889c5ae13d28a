/*
 * Turns event requests into calls on the event store and its results into JSON answers. The list
 * and the filtered deletion first check category and severity, then always ask the store for RAID
 * events. The single-event routes share FindEvent, which looks an event up by id whatever its
 * category and writes the refusal itself. Store failures answer HTTP 500 with their text, except a
 * failed lookup, which answers code 600.
 */
#include "mgr/api/external/events/event_handler.h"

#include <string>

#include "mgr/api/common/parsers.h"
#include "mgr/api/external/common/answers.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::external::events {

namespace core = ::tolvamgr::common;
namespace {

using extcommon::Json;
using httpserver::HttpContext;

constexpr core::StatusCode kEventNotFound = 600;

// Outside callers see only RAID events in lists and filtered deletions: an empty category
// means raid, and every other category is refused by name.
core::Error CheckCategory(const std::string& text) {
  core::EventCategory category =
      text.empty() ? core::EC_RAID : api::common::ParseEventCategory(text);
  // The refusal for "all" therefore names the category unknown, just as it does for a word such as
  // "foo".
  if (category == core::EC_ALL) category = core::EC_UNKNOWN;  // the word "all" is no filter
  if (category == core::EC_RAID) return {};
  return core::Errorf("invalid specific category of event: %s",
                      std::string(core::String(category)));
}

// Hands the parsed severity back because the store call needs it, whereas CheckCategory can return
// an error alone. The refusal names the parsed value: "warn" is reported as unknown, not as
// "warn".
core::Result<core::EventSeverity> CheckSeverity(const std::string& text) {
  core::EventSeverity severity = api::common::ParseEventSeverity(text);
  if (severity == core::ES_UNKNOWN) {
    return {severity, core::Errorf("invalid specific severity of event: %s",
                                   std::string(core::String(severity)))};
  }
  return {severity, {}};
}

// The member as an unsigned number: 0 when absent, an error for any other type.
core::Result<uint64_t> UintMember(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {0, {}};
  // The parser stores a non-negative integer as unsigned, so 5 passes while -5, 5.0 and "5" are
  // refused. An integer too large for 64 bits is parsed as a floating-point number and refused
  // too.
  if (!it->is_number_unsigned()) return {0, core::Errorf("%s must be an unsigned number", key)};
  return {it->get<uint64_t>(), {}};
}

core::Result<std::string> StringMember(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {"", {}};
  if (!it->is_string()) return {"", core::Errorf("%s must be a string", key)};
  return {it->get<std::string>(), {}};
}

struct DeleteRequest {
  std::string category;
  std::string severity;
  uint64_t startTime = 0;
  uint64_t endTime = 0;
};

// Members are read in a fixed order and the first error wins: with a numeric category and a
// negative start_time, only the category is reported.
core::Result<DeleteRequest> BindDeleteRequest(const std::string& text) {
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded()) return {{}, core::NewError("invalid JSON in the request body")};
  if (!body.is_object()) return {{}, core::NewError("the request body must be a JSON object")};
  DeleteRequest request;
  auto category = StringMember(body, "category");
  if (category.err) return {{}, category.err};
  auto severity = StringMember(body, "severity");
  if (severity.err) return {{}, severity.err};
  auto start = UintMember(body, "start_time");
  if (start.err) return {{}, start.err};
  auto end = UintMember(body, "end_time");
  if (end.err) return {{}, end.err};
  return {DeleteRequest{category.value, severity.value, start.value, end.value}, {}};
}

// The event of the :uuid parameter, answered already when it is missing or unreadable.
bool FindEvent(HttpContext& ctx, EventStore& store, core::Event* found) {
  // A word such as "all" on a :uuid route fails here with HTTP 400, before the store is asked.
  auto [parsed, parseErr] = core::ParseUint64(ctx.Param("uuid"));
  if (parseErr) {
    extcommon::ReturnBadRequest(ctx, parseErr.Message());
    return false;
  }
  auto [event, err] = store.GetEvent(parsed);
  // A failed read answers as a missing event: the caller gets no event either way.
  if (err) {
    extcommon::ReturnError(ctx, kEventNotFound);
    return false;
  }
  *found = std::move(event);
  return true;
}

}  // namespace

Json EventView(const core::Event& event) {
  Json view;
  // The id is sent as text because clients that hold JSON numbers as doubles lose digits above
  // 2^53.
  view["uuid"] = core::FormatUint64(event.Id);
  view["category"] = std::string(core::String(event.Category));
  view["severity"] = std::string(core::String(event.Severity));
  // The stored message is a template: "PD ${pd} came online" with pd set to 3 becomes "PD 3 came
  // online".
  view["message"] = core::Rprintf(event.Message, event.Params);
  view["is_checked"] = event.IsChecked;
  view["timestamp"] = event.Timestamp;
  return view;
}

}  // namespace tolvamgr::api::external::events

namespace tolvamgr::api::external::events {

void EventHandler::GetEventList(HttpContext& ctx) {
  if (core::Error err = CheckCategory(ctx.Query("category"))) {
    return extcommon::ReturnBadRequest(ctx, err.Message());
  }
  auto [severity, severityErr] = CheckSeverity(ctx.Query("severity"));
  if (severityErr) return extcommon::ReturnBadRequest(ctx, severityErr.Message());
  // Without start_ts the bound stays 0; an empty start_ts is treated the same way.
  uint64_t start = 0;
  if (std::string text = ctx.Query("start_ts"); !text.empty()) {
    auto [parsed, err] = core::ParseUint64(text);
    if (err) return extcommon::ReturnBadRequest(ctx, "invalid start timestamp: " + err.Message());
    start = parsed;
  }
  // The category is fixed to RAID here because CheckCategory lets nothing else through. The
  // severity is a lower bound: asking for warning also lists error and fatal events.
  auto [events, err] = eventMgr_.GetEventsWithFilter(core::EC_RAID, severity, start);
  if (err) return extcommon::ReturnInternalError(ctx, err.Message());
  std::vector<Json> views;
  views.reserve(events.size());
  for (const core::Event& event : events) views.push_back(EventView(event));
  extcommon::ReturnList(ctx, views);
}

void EventHandler::DeleteEvents(HttpContext& ctx) {
  auto [request, bindErr] = BindDeleteRequest(ctx.Body());
  if (bindErr) return extcommon::ReturnBadRequest(ctx, bindErr.Message());
  if (core::Error err = CheckCategory(request.category)) {
    return extcommon::ReturnBadRequest(ctx, err.Message());
  }
  auto [severity, severityErr] = CheckSeverity(request.severity);
  if (severityErr) return extcommon::ReturnBadRequest(ctx, severityErr.Message());
  // Here the severity is matched exactly, unlike in the list: warning deletes warnings and leaves
  // errors. Absent times are passed as 0, and with both at 0 the events up to the present are
  // deleted while later ones stay.
  if (core::Error err =
          eventMgr_.DeleteEvents(core::EC_RAID, severity, request.startTime, request.endTime)) {
    return extcommon::ReturnInternalError(ctx, err.Message());
  }
  extcommon::ReturnError(ctx, 0);
}

void EventHandler::DeleteAllEvents(HttpContext& ctx) {
  // No filter applies, so events of other categories, such as task, go as well.
  if (core::Error err = eventMgr_.DeleteAllEvents()) {
    return extcommon::ReturnInternalError(ctx, err.Message());
  }
  extcommon::ReturnError(ctx, 0);
}

void EventHandler::GetEvent(HttpContext& ctx) {
  core::Event event;
  // On false the answer is already written, so returning without another one is required.
  if (!FindEvent(ctx, eventMgr_, &event)) return;
  extcommon::Return(ctx, EventView(event));
}

void EventHandler::DeleteEvent(HttpContext& ctx) {
  core::Event event;
  if (!FindEvent(ctx, eventMgr_, &event)) return;
  // The lookup comes first so that an unknown id answers code 600 instead of success.
  if (core::Error err = eventMgr_.DeleteEvent(event.Id)) {
    return extcommon::ReturnInternalError(ctx, err.Message());
  }
  extcommon::ReturnError(ctx, 0);
}

}  // namespace tolvamgr::api::external::events

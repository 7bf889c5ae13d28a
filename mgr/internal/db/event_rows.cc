/*
 * Converts events to and from their row record. NewEventForm writes numbers as decimal text and
 * the parameters as one JSON text; EventFromForm parses these back and refuses a row whose texts
 * do not fit.
 */
#include "mgr/internal/db/event_rows.h"

#include <nlohmann/json.hpp>

#include "mgr/internal/common/numbers.h"

namespace tolvamgr::db {

// IsSent and IsChecked keep their default of false, so a new event starts unsent and unchecked.
EventForm NewEventForm(uint64_t id, uint64_t timestamp, const common::EventType& type,
                       const std::map<std::string, std::string>& params) {
  EventForm form;
  form.Id = std::to_string(id);
  form.Timestamp = std::to_string(timestamp);
  form.Brand = type.Brand;
  form.Category = type.Category;
  form.Severity = type.Severity;
  form.Name = type.Name;
  form.Message = type.Message;
  // Keys that are not valid UTF-8 (an engine's event text) are stored with replacement
  // characters rather than refusing the whole event.
  form.Params =
      nlohmann::json(params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return form;
}

// Use the event only when this returns true: on a parameter that is no string, Params is already
// cleared and perhaps partly filled, while the other fields keep their old values.
bool EventFromForm(const EventForm& form, common::Event* event) {
  auto [id, idErr] = common::ParseUint64(form.Id);
  auto [timestamp, timeErr] = common::ParseUint64(form.Timestamp);
  if (idErr || timeErr) return false;
  // With exceptions off, malformed text gives a discarded value, which the object check below
  // refuses too.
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

}  // namespace tolvamgr::db

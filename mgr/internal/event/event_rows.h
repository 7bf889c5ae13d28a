// Stored rows and the events they hold: ids and times as decimal text, parameters as a JSON
// object of texts.
#ifndef TOLVA_MGR_INTERNAL_EVENT_EVENT_ROWS_H_
#define TOLVA_MGR_INTERNAL_EVENT_EVENT_ROWS_H_

#include <cstdint>
#include <map>
#include <string>

#include "mgr/internal/common/records.h"
#include "mgr/internal/db/event_form.h"

namespace tolvamgr::event {

// The row of a new event of `type`, neither sent nor acknowledged.
db::EventForm NewEventForm(uint64_t id, uint64_t timestamp, const common::EventType& type,
                           const std::map<std::string, std::string>& params);

// False when the row's id or time is no decimal number or its parameters are no JSON object
// of texts: such a row is left out of an answer rather than failing it.
bool EventFromForm(const db::EventForm& form, common::Event* event);

}  // namespace tolvamgr::event

#endif  // TOLVA_MGR_INTERNAL_EVENT_EVENT_ROWS_H_

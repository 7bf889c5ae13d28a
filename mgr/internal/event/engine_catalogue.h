// The engine's event catalogue as the manager's event types. An engine key
// qx.raid.<component>.<event> with one template per message version gives one type per
// version, coded as the engine's event type times ten plus the version.
#ifndef TOLVA_MGR_INTERNAL_EVENT_ENGINE_CATALOGUE_H_
#define TOLVA_MGR_INTERNAL_EVENT_ENGINE_CATALOGUE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "mgr/internal/common/records.h"
#include "mgr/internal/raid/resource/common_repo.h"

namespace tolvamgr::event {

// "info" 0, "warning" 1, "error" 2, "critical" 3, "fatal" 4, "all" also 0 (a catalogue entry
// of every severity is none in particular); any other word unknown (5).
common::EventSeverity SeverityFromWord(std::string_view word);

// The types by code. An entry whose key does not split into brand, category and name, whose
// brand is not "qx", or a version that is no decimal number is logged and left out: one bad
// entry must not keep the others from being stored.
std::map<uint64_t, common::EventType> ConvertEngineCatalogue(
    const std::map<std::string, raid::resource::EventType>& catalogue);

}  // namespace tolvamgr::event

#endif  // TOLVA_MGR_INTERNAL_EVENT_ENGINE_CATALOGUE_H_

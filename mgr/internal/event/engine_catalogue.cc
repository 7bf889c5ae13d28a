/*
 * Turns the engine's string-keyed event catalogue into manager event types keyed by number. Each
 * key is split by a regular expression, and every readable message version of an entry becomes a
 * type of its own. What cannot be read is logged and skipped, so the result may be empty.
 */
#include "mgr/internal/event/engine_catalogue.h"

#include <regex>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::event {

common::EventSeverity SeverityFromWord(std::string_view word) {
  if (word == "info" || word == "all") return common::ES_INFO;
  if (word == "warning") return common::ES_WARN;
  if (word == "error") return common::ES_ERR;
  if (word == "critical") return common::ES_CRIT;
  if (word == "fatal") return common::ES_FATAL;
  return common::ES_UNKNOWN;
}

std::map<uint64_t, common::EventType> ConvertEngineCatalogue(
    const std::map<std::string, raid::resource::EventType>& catalogue) {
  // Each dot matches any one character, as the engine's keys have always been split.
  static const std::regex kKey(R"((\w+).(\w+).(\w.+))");
  std::map<uint64_t, common::EventType> types;
  for (const auto& [key, entry] : catalogue) {
    std::smatch parts;
    // "qx.raid.pd.added" splits into "qx", "raid" and "pd.added"; the last part becomes the type's
    // name.
    if (!std::regex_search(key, parts, kKey) || parts[1] != "qx") {
      log::Warnf("[EventManager] skipped the engine event type of key %s", key);
      continue;
    }
    common::EventCategory category = parts[2] == "raid" ? common::EC_RAID : common::EC_UNKNOWN;
    for (const auto& [version, message] : entry.Messages) {
      auto [number, err] = common::ParseUint64(version);
      if (err) {
        log::Warnf("[EventManager] skipped version %s of the engine event type %s", version, key);
        continue;
      }
      // Event type 12 with version 3 gives 123. fetchQuorvexEvents computes its lookup code the
      // same way, so both must change together.
      uint64_t code = entry.Code * 10 + number;
      types[code] = common::EventType{
          code, common::EB_QX, category, parts[3].str(), SeverityFromWord(entry.Severity), message};
    }
  }
  return types;
}

}  // namespace tolvamgr::event

/*
 * Gives the notification payloads their text and JSON forms; nlohmann::json finds the JSON
 * functions by argument-dependent lookup, so they must stay in the records' namespace.
 */
#include "mgr/internal/common/records.h"

namespace tolvamgr::common {

// Keys come out in the map's sorted order: name n, params a=1 and b=2 and severity s give "{n
// map[a:1 b:2] s}"; no params give "map[]".
std::string EventData::Format(bool with_names, bool with_type) const {
  std::string params = "map[";
  bool first = true;
  for (const auto& [key, value] : Params) {
    if (!first) params += " ";
    params += key + ":" + value;
    first = false;
  }
  params += "]";
  std::string body = with_names
                         ? "{Name:" + Name + " Params:" + params + " Severity:" + Severity + "}"
                         : "{" + Name + " " + params + " " + Severity + "}";
  return with_type ? "common.EventData" + body : body;
}

void to_json(nlohmann::json& j, const EventData& data) {
  j = nlohmann::json{{"name", data.Name}, {"params", data.Params}, {"severity", data.Severity}};
}

void from_json(const nlohmann::json& j, EventData& data) {
  // at() refuses a missing key: all three are required.
  j.at("name").get_to(data.Name);
  // A throw from here on leaves Name already overwritten, so data is not to be used after a
  // failure.
  j.at("params").get_to(data.Params);
  j.at("severity").get_to(data.Severity);
}

void to_json(nlohmann::json& j, const ResourceUnmarkedData& data) {
  j = nlohmann::json{{"type", static_cast<int>(data.Type)}, {"uuid", data.Uuid}};
}

}  // namespace tolvamgr::common

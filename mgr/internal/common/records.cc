#include "mgr/internal/common/records.h"

namespace tolvamgr::common {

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

}  // namespace tolvamgr::common

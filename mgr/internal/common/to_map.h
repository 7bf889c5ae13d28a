// A record's fields as a table keyed by its JSON keys, for the database rows: the record is
// encoded through its to_json and decoded again, numbers becoming 64-bit floating point.
#ifndef TOLVA_MGR_INTERNAL_COMMON_TO_MAP_H_
#define TOLVA_MGR_INTERNAL_COMMON_TO_MAP_H_

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

using AnyMap = std::map<std::string, nlohmann::json>;

// The decoded table, with every number turned into a double as a JSON decoder into "any"
// values gives it.
Result<AnyMap> JsonToMap(const std::string& encoded);

template <typename T>
Result<AnyMap> ToMap(const T& record) {
  std::string encoded;
  try {
    encoded = nlohmann::json(record).dump();
  } catch (const nlohmann::json::exception& e) {
    return {AnyMap{}, NewError(std::string("transfer struct to map failed: ") + e.what())};
  }
  return JsonToMap(encoded);
}

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_TO_MAP_H_

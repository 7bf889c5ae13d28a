/*
 * Parses JSON text into a table of its top-level keys, rewriting each number in the tree as a
 * double on the way; text that does not parse or is no object gives an empty table and an error.
 */
#include "mgr/internal/common/to_map.h"

namespace tolvamgr::common {

namespace {

// Changes the tree in place, at any depth. Integers beyond 2^53 may be rounded: 9007199254740993
// becomes 9007199254740992.
void NumbersToDoubles(nlohmann::json& value) {
  if (value.is_number()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& item : value) NumbersToDoubles(item);
  }
}

}  // namespace

Result<AnyMap> JsonToMap(const std::string& encoded) {
  AnyMap table;
  nlohmann::json decoded;
  try {
    decoded = nlohmann::json::parse(encoded);
  } catch (const nlohmann::json::exception& e) {
    return {table, NewError(std::string("transfer map to struct failed: ") + e.what())};
  }
  // A bare array or number parses without an exception but has no keys to build the table from.
  if (!decoded.is_object()) {
    return {table, NewError("transfer map to struct failed: not an object: " + encoded)};
  }
  for (auto& [key, value] : decoded.items()) {
    NumbersToDoubles(value);
    table.emplace(key, value);
  }
  return {table, Error()};
}

}  // namespace tolvamgr::common

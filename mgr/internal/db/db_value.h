// The values that the row operations bind to statements and read back from rows.
#ifndef TOLVA_MGR_INTERNAL_DB_DB_VALUE_H_
#define TOLVA_MGR_INTERNAL_DB_DB_VALUE_H_

#include <cstdint>
#include <string>
#include <variant>

namespace tolvamgr::db {

// NULL, a flag (bound as 0 or 1), an integer, a number or a text. An unsigned value above the
// signed 64-bit range is bound as its decimal text, which is how SQLite compares a number with
// the TEXT columns anyway.
using DBValue = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

// The value as the log shows it: 1, true, text as it stands, <nil> for NULL.
std::string DBValueText(const DBValue& value);

// One column assignment of UpdateRowFields.
struct DBField {
  std::string Key;
  DBValue Value;
};

// The direction of ListRows' order column.
using OrderType = const char*;
inline constexpr OrderType ASC = "ASC";
inline constexpr OrderType DESC = "DESC";

}  // namespace tolvamgr::db

#endif  // TOLVA_MGR_INTERNAL_DB_DB_VALUE_H_

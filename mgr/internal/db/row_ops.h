// The four row operations over a table of the manager's database. Table names, column names
// and the order column come from the program's own constants; every value (the condition's
// included, whose text holds a ? per value) is bound, never spliced into the statement.
#ifndef TOLVA_MGR_INTERNAL_DB_ROW_OPS_H_
#define TOLVA_MGR_INTERNAL_DB_ROW_OPS_H_

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/to_map.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/db/db_value.h"
#include "mgr/internal/db/statement.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::db {

using common::Error;

// Sets each field's column on every row that matches `cond` (every row when it is empty).
// A failing statement ends the process.
void UpdateRowFields(const DB& db, std::string_view table, const std::vector<DBField>& fields,
                     std::string_view cond, const std::vector<DBValue>& condValues);

// As UpdateRowFields, for the callers that answer a failure (a busy or locked database) to
// their own caller: the SQLite error is logged and returned.
Error TryUpdateRowFields(const DB& db, std::string_view table, const std::vector<DBField>& fields,
                         std::string_view cond, const std::vector<DBValue>& condValues);

// Deletes every row that matches `cond` (every row when it is empty); the SQLite error is
// logged and returned.
Error DeleteRows(const DB& db, std::string_view table, std::string_view cond,
                 const std::vector<DBValue>& condValues);

// "SELECT * FROM <table>[ WHERE <cond>][ ORDER BY <order> <direction>][ LIMIT <limit>]";
// an order of several comma-separated terms gives each term the direction.
// limit 0 is no limit.
std::string ListStatement(std::string_view table, std::string_view cond, std::string_view order,
                          int64_t limit, OrderType direction);

// "INSERT OR IGNORE INTO <table> (<keys>) VALUES (?, ...)".
std::string InsertStatement(std::string_view table, const std::vector<std::string>& keys);

// Inserts a row from its key/value pairs unless its primary key is present, which sets
// `*duplicate`. The SQLite error is logged and returned.
Error InsertPairs(const DB& db, std::string_view table, const common::AnyMap& pairs,
                  bool* duplicate);

namespace internal {

[[noreturn]] void ScanFailed(const std::string& why);

// Reads column `i` into one field; the text of what went wrong, or empty.
std::string ScanColumn(const Statement& row, int i, std::string& out);
std::string ScanColumn(const Statement& row, int i, bool& out);
std::string ScanColumn(const Statement& row, int i, int64_t& out);
std::string ScanColumn(const Statement& row, int i, uint64_t& out);
std::string ScanColumn(const Statement& row, int i, double& out);

template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, int64_t> &&
         !std::is_same_v<I, uint64_t>) std::string ScanColumn(const Statement& row, int i, I& out) {
  int64_t wide = 0;
  if (std::string why = ScanColumn(row, i, wide); !why.empty()) return why;
  if (wide < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
      wide > static_cast<int64_t>(std::numeric_limits<I>::max()))
    return "value " + std::to_string(wide) + " of column " + std::to_string(i) +
           " overflows its field";
  out = static_cast<I>(wide);
  return std::string();
}

}  // namespace internal

// The rows of `table` that match, each read by position into a fresh T whose Fields() lists
// its members in the table's column order. A row that cannot be read ends the process.
template <typename T>
common::Result<std::vector<T>> ListRows(const DB& db, std::string_view table, std::string_view cond,
                                        const std::vector<DBValue>& condValues,
                                        std::string_view order, int64_t limit,
                                        OrderType direction) {
  db.precheck();
  std::lock_guard<std::mutex> lock(db.StatementMutex());
  Statement query(db.GetDBInst(), ListStatement(table, cond, order, limit, direction));
  if (!query.Bind(condValues)) {
    return {{}, common::MgrError(common::ErrInternal, query.error())};
  }
  std::vector<T> rows;
  while (query.Next()) {
    T row;
    auto fields = row.Fields();
    constexpr int kFields = static_cast<int>(std::tuple_size_v<decltype(fields)>);
    if (query.ColumnCount() != kFields) {
      internal::ScanFailed("expected " + std::to_string(query.ColumnCount()) +
                           " destination arguments in Scan, not " + std::to_string(kFields));
    }
    int column = 0;
    std::apply(
        [&](auto&... field) {
          (
              [&] {
                std::string why = internal::ScanColumn(query, column++, field);
                if (!why.empty()) internal::ScanFailed(why);
              }(),
              ...);
        },
        fields);
    rows.push_back(std::move(row));
  }
  if (!query.ok()) return {{}, common::MgrError(common::ErrInternal, query.error())};
  return {std::move(rows), Error()};
}

// Inserts `record` as one row by its keys unless a row with its primary key exists.
template <typename T>
Error InsertRow(const DB& db, std::string_view table, const T& record) {
  db.precheck();
  auto [pairs, map_err] = common::ToMap(record);
  if (map_err) log::Fatalf("[Database] transfer data to map failed");
  bool duplicate = false;
  Error err = InsertPairs(db, table, pairs, &duplicate);
  if (duplicate) log::Debugf("[Database] duplicated row inserted, please check: %+v", record);
  return err;
}

}  // namespace tolvamgr::db

#endif  // TOLVA_MGR_INTERNAL_DB_ROW_OPS_H_

/*
 * Builds SQL text for single-table updates, deletes, lists and inserts, runs the writes, and
 * converts result columns to C++ types. Table, column, condition and order texts go into the SQL
 * as they stand; values travel separately and are bound to question marks by position. Each write
 * holds the connection's statement mutex from preparing the statement until its result is read.
 * Failures come back as an error or text, except in UpdateRowFields and ScanFailed, which report
 * through log::Fatalf.
 */
#include "mgr/internal/db/row_ops.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tolvamgr::db {
namespace {

// An empty condition leaves out WHERE, so the statement then covers the whole table.
std::string WithCondition(std::string sql, std::string_view cond) {
  if (!cond.empty()) {
    sql += " WHERE ";
    sql += cond;
  }
  return sql;
}

// The field list as the log shows it: [{Key:is_sent Value:1} ...].
std::string FieldsText(const std::vector<DBField>& fields) {
  std::string text = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ' ';
    text += "{Key:" + fields[i].Key + " Value:" + DBValueText(fields[i].Value) + "}";
  }
  return text + "]";
}

// A value of the key/value pairs with its natural type: texts as text, whole numbers as
// integers, flags as 0 or 1.
DBValue PairValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return std::monostate();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      // 3.0 becomes the integer 3 while 3.5 stays a double. Below 9.0e15, under 2^53, a double
      // holds whole numbers exactly, and the bound also keeps infinity away from the cast.
      if (std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
      return d;
    }
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    default:
      // Arrays and objects are stored as their JSON text.
      return value.dump();
  }
}

}  // namespace

namespace {

// The statement's SQLite error text, empty when it ran.
std::string updateRows(const DB& db, std::string_view table, const std::vector<DBField>& fields,
                       std::string_view cond, const std::vector<DBValue>& condValues) {
  db.precheck();
  std::string assignments;
  std::vector<DBValue> values;
  // The list must not be empty: SET with no assignment is a syntax error in SQLite.
  for (const DBField& field : fields) {
    if (!assignments.empty()) assignments += ',';
    assignments += field.Key + "=?";
    values.push_back(field.Value);
  }
  // The marks in SET come before those in WHERE, so the field values must be bound first.
  values.insert(values.end(), condValues.begin(), condValues.end());
  std::string sql = WithCondition("UPDATE " + std::string(table) + " SET " + assignments, cond);

  // Held past Run because sqlite3_changes reports the connection's latest write, which could
  // otherwise be another thread's. The statement, declared after the lock, is also destroyed
  // before the mutex is released.
  std::lock_guard<std::mutex> lock(db.StatementMutex());
  Statement update(db.GetDBInst(), sql);
  if (!update.Bind(values) || !update.Run()) {
    std::string why = update.error();
    // An empty text means success to the callers, so a failure without a message needs some words.
    return why.empty() ? "unknown error" : why;
  }
  // A condition that matches nothing is only logged and still counts as success.
  if (sqlite3_changes(db.GetDBInst()) == 0) {
    log::Debugf("[Database] no row updated, please check: fields: %s, cond: %s", FieldsText(fields),
                cond);
  }
  return "";
}

}  // namespace

// For updates whose failure the caller cannot handle: nothing is returned, and TryUpdateRowFields
// is the variant that hands the error back.
void UpdateRowFields(const DB& db, std::string_view table, const std::vector<DBField>& fields,
                     std::string_view cond, const std::vector<DBValue>& condValues) {
  if (std::string why = updateRows(db, table, fields, cond, condValues); !why.empty()) {
    log::Fatalf("[Database] failed to execute sql, err: %s", why);
  }
}

Error TryUpdateRowFields(const DB& db, std::string_view table, const std::vector<DBField>& fields,
                         std::string_view cond, const std::vector<DBValue>& condValues) {
  if (std::string why = updateRows(db, table, fields, cond, condValues); !why.empty()) {
    log::Errorf("[Database] failed to execute sql, err: %s", why);
    return common::MgrError(common::ErrInternal, why);
  }
  return Error();
}

// Success says only that the statement ran; deleting no rows is not an error.
Error DeleteRows(const DB& db, std::string_view table, std::string_view cond,
                 const std::vector<DBValue>& condValues) {
  db.precheck();
  std::string sql = WithCondition("DELETE FROM " + std::string(table), cond);
  std::lock_guard<std::mutex> lock(db.StatementMutex());
  Statement remove(db.GetDBInst(), sql);
  if (!remove.Bind(condValues) || !remove.Run()) {
    std::string why = remove.error();
    log::Errorf("[Database] failed to execute sql, err: %s", why);
    return common::MgrError(common::ErrInternal, why);
  }
  return Error();
}

// Order "length(id), id" with DESC and limit 5 ends in ORDER BY length(id) DESC, id DESC LIMIT 5.
std::string ListStatement(std::string_view table, std::string_view cond, std::string_view order,
                          int64_t limit, OrderType direction) {
  std::string sql = WithCondition("SELECT * FROM " + std::string(table), cond);
  if (!order.empty()) {
    sql += " ORDER BY ";
    // Every term takes the direction: "length(id), id" orders by value both ways.
    while (true) {
      // The split is at every comma, so a term must not contain one itself, as a call with two
      // arguments would.
      size_t comma = order.find(',');
      std::string_view term = order.substr(0, comma);
      while (term.starts_with(' ')) term.remove_prefix(1);
      sql += term;
      sql += ' ';
      sql += direction;
      if (comma == std::string_view::npos) break;
      sql += ", ";
      order.remove_prefix(comma + 1);
    }
  }
  // Zero means no limit, not an empty result.
  if (limit != 0) sql += " LIMIT " + std::to_string(limit);
  return sql;
}

// Keys a and b give (a, b) VALUES (?, ?), so values must be bound in key order. OR IGNORE skips a
// row that breaks a uniqueness rule without an error, which InsertPairs detects by the change
// count.
std::string InsertStatement(std::string_view table, const std::vector<std::string>& keys) {
  std::string columns;
  std::string marks;
  for (const std::string& key : keys) {
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += key;
    marks += '?';
  }
  return "INSERT OR IGNORE INTO " + std::string(table) + " (" + columns + ") VALUES (" + marks +
         ")";
}

Error InsertPairs(const DB& db, std::string_view table, const common::AnyMap& pairs,
                  bool* duplicate) {
  // Both lists are filled in one pass, which keeps each value at the position of its column.
  std::vector<std::string> keys;
  std::vector<DBValue> values;
  for (const auto& [key, value] : pairs) {
    keys.push_back(key);
    values.push_back(PairValue(value));
  }
  // Covers the change count below as well; duplicate is written only when the statement ran, so on
  // an error it keeps the caller's value.
  std::lock_guard<std::mutex> lock(db.StatementMutex());
  Statement insert(db.GetDBInst(), InsertStatement(table, keys));
  if (!insert.Bind(values) || !insert.Run()) {
    std::string why = insert.error();
    log::Errorf("[Database] failed to execute sql, err: %s", why);
    return common::MgrError(common::ErrInternal, why);
  }
  *duplicate = sqlite3_changes(db.GetDBInst()) == 0;
  return Error();
}

namespace internal {

void ScanFailed(const std::string& why) {
  log::Fatalf("[Database] scan values from row failed: %s", why);
}

// The ScanColumn overloads return an empty text on success; otherwise they return the reason and
// leave out unchanged.
std::string ScanColumn(const Statement& row, int i, std::string& out) {
  if (row.ColumnType(i) == SQLITE_NULL)
    return "converting NULL to string is unsupported (column " + std::to_string(i) + ")";
  out = row.Text(i);
  return std::string();
}

std::string ScanColumn(const Statement& row, int i, int64_t& out) {
  switch (row.ColumnType(i)) {
    case SQLITE_INTEGER:
      out = row.Int(i);
      return std::string();
    case SQLITE_TEXT: {
      std::string text = row.Text(i);
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(text.c_str(), &end, 10);
      // strtoll stops at the first foreign character and flags overflow in errno, so 12a and
      // 99999999999999999999 are both refused. errno is cleared beforehand because success does
      // not reset it.
      if (text.empty() || *end != '\0' || errno != 0)
        return "converting text \"" + text + "\" of column " + std::to_string(i) + " to an integer";
      out = v;
      return std::string();
    }
    default:
      return "column " + std::to_string(i) + " holds no integer";
  }
}

// Values above the signed range arrive as decimal text, so 18446744073709551615 is read through
// the text branch.
std::string ScanColumn(const Statement& row, int i, uint64_t& out) {
  if (row.ColumnType(i) == SQLITE_INTEGER) {
    if (row.Int(i) < 0) return "negative value in unsigned column " + std::to_string(i);
    out = static_cast<uint64_t>(row.Int(i));
    return std::string();
  }
  if (row.ColumnType(i) != SQLITE_TEXT) return "column " + std::to_string(i) + " holds no integer";
  std::string text = row.Text(i);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps, turning -1 into 18446744073709551615, hence the check
  // of the first character.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0)
    return "converting text \"" + text + "\" of column " + std::to_string(i) + " to an integer";
  out = v;
  return std::string();
}

// Goes through the int64_t overload, so the text 1 is a flag too, while 2 is refused.
std::string ScanColumn(const Statement& row, int i, bool& out) {
  int64_t v = 0;
  if (std::string why = ScanColumn(row, i, v); !why.empty()) return why;
  if (v != 0 && v != 1)
    return "value " + std::to_string(v) + " of column " + std::to_string(i) + " is no flag";
  out = v == 1;
  return std::string();
}

std::string ScanColumn(const Statement& row, int i, double& out) {
  int type = row.ColumnType(i);
  // Integers are accepted because a whole number may be stored as one, as PairValue does with 3.0;
  // numeric text is not.
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT)
    return "column " + std::to_string(i) + " holds no number";
  out = row.Real(i);
  return std::string();
}

}  // namespace internal
}  // namespace tolvamgr::db

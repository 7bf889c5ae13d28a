/*
 * Keeps the outcome of one SQLite statement in a single result code: preparing, binding and
 * stepping each overwrite rc_, and ok() judges it. A caller constructs the statement, binds, then
 * calls Run once or loops over Next; after a failure at one stage the later ones return false
 * without calling SQLite. Column reads belong after a Next that returned true.
 */
#include "mgr/internal/db/statement.h"

#include <limits>
#include <type_traits>

namespace tolvamgr::db {

std::string DBValueText(const DBValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else {
          // A double gets six decimals here, so 0.5 becomes "0.500000".
          return std::to_string(v);
        }
      },
      value);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
}

Statement::~Statement() {
  // After a failed prepare stmt_ is null, and finalizing null does nothing.
  sqlite3_finalize(stmt_);
}

std::string Statement::error() const {
  // The text describes the connection's latest failure, so read it before another call uses the
  // same handle.
  return sqlite3_errmsg(db_);
}

bool Statement::BindOne(int index, const DBValue& value) {
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          rc_ = sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<V, bool>) {
          rc_ = sqlite3_bind_int64(stmt_, index, v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          rc_ = sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            rc_ = sqlite3_bind_int64(stmt_, index, static_cast<int64_t>(v));
          } else {
            // SQLite integers are signed 64-bit, so 9223372036854775808 and above go in as decimal
            // text. SQLITE_TRANSIENT makes SQLite copy the local string before it is destroyed.
            std::string text = std::to_string(v);
            rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                    SQLITE_TRANSIENT);
          }
        } else if constexpr (std::is_same_v<V, double>) {
          rc_ = sqlite3_bind_double(stmt_, index, v);
        } else {
          rc_ = sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()),
                                  SQLITE_TRANSIENT);
        }
        return rc_ == SQLITE_OK;
      },
      value);
}

bool Statement::Bind(const std::vector<DBValue>& values) {
  if (!ok()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    // Placeholders count from 1. One value too many fails with a range error, while a placeholder
    // left without a value reads as NULL.
    if (!BindOne(static_cast<int>(i + 1), values[i])) return false;
  }
  return true;
}

bool Statement::Run() {
  if (!ok()) return false;
  rc_ = sqlite3_step(stmt_);
  return rc_ == SQLITE_DONE || rc_ == SQLITE_ROW;
}

bool Statement::Next() {
  // Stepping a finished statement again could run it from the start, so SQLITE_DONE in rc_ ends
  // the loop for good.
  if (!ok() || rc_ == SQLITE_DONE) return false;
  rc_ = sqlite3_step(stmt_);
  return rc_ == SQLITE_ROW;
}

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace tolvamgr::db

// One prepared statement over the manager's database handle: binds DBValues in order, steps,
// reads columns, and finalizes on every way out.
#ifndef TOLVA_MGR_INTERNAL_DB_STATEMENT_H_
#define TOLVA_MGR_INTERNAL_DB_STATEMENT_H_

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mgr/internal/db/db_value.h"

namespace tolvamgr::db {

class Statement {
 public:
  // Prepares `sql`; ok() tells whether that worked and error() why not.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  std::string error() const;

  // Binds the values to the placeholders 1, 2, ... in order.
  bool Bind(const std::vector<DBValue>& values);
  // Runs a statement that returns no rows.
  bool Run();
  // Steps to the next row: true at a row, false at the end or on failure (see ok()).
  bool Next();

  int ColumnCount() const { return sqlite3_column_count(stmt_); }
  int ColumnType(int column) const { return sqlite3_column_type(stmt_, column); }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  double Real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string Text(int column) const;

 private:
  bool BindOne(int index, const DBValue& value);

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

}  // namespace tolvamgr::db

#endif  // TOLVA_MGR_INTERNAL_DB_STATEMENT_H_

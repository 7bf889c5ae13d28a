/*
 * Moves rule lines between memory and one SQLite table. Each public method holds the statement
 * mutex over all its SQL; Exec counts on that and takes no lock itself, since a std::mutex must
 * not be locked twice by one thread. On a new database Open has to run before Load or Save, which
 * would otherwise find no table.
 */
#include "mgr/internal/user/policy_store.h"

#include <mutex>

#include "mgr/internal/db/statement.h"

namespace tolvamgr::user {

namespace {

// Characters, not bytes: the column limits count characters.
size_t Utf8Chars(const std::string& text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are skipped: é is C3 A9, of which only C3
  // counts, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

common::Error Exec(sqlite3* inst, const std::string& sql) {
  db::Statement statement(inst, sql);
  if (!statement.ok() || !statement.Run()) return common::NewError(statement.error());
  return {};
}

}  // namespace

common::Error PolicyStore::Open() {
  std::lock_guard<std::mutex> lock(db_.StatementMutex());
  std::string columns = "p_type VARCHAR(32) DEFAULT '' NOT NULL";
  for (int i = 0; i < 6; ++i) {
    columns += ", v" + std::to_string(i) + " VARCHAR(255) DEFAULT '' NOT NULL";
  }
  if (auto err = Exec(db_.GetDBInst(), std::string("CREATE TABLE IF NOT EXISTS ") + kPolicyTable +
                                           " (" + columns + ")")) {
    return err;
  }
  return Exec(db_.GetDBInst(), std::string("CREATE INDEX IF NOT EXISTS idx_") + kPolicyTable +
                                   " ON " + kPolicyTable + " (p_type, v0, v1)");
}

common::Result<std::vector<PolicyLine>> PolicyStore::Load() {
  std::lock_guard<std::mutex> lock(db_.StatementMutex());
  db::Statement query(db_.GetDBInst(), std::string("SELECT p_type, v0, v1, v2, v3, v4, v5 FROM ") +
                                           kPolicyTable + " ORDER BY rowid");
  std::vector<PolicyLine> lines;
  // The loop also stops when a read fails, so ok() is checked after it to tell a complete result
  // from a broken one.
  while (query.Next()) {
    PolicyLine line;
    line.PType = query.Text(0);
    for (int i = 0; i < 6; ++i) line.V[static_cast<size_t>(i)] = query.Text(i + 1);
    lines.push_back(std::move(line));
  }
  if (!query.ok()) return {{}, common::NewError(query.error())};
  return {std::move(lines), {}};
}

// SQLite does not enforce VARCHAR lengths, so the limits are checked here, before the lock and the
// transaction.
common::Error PolicyStore::Save(const std::vector<PolicyLine>& lines) {
  for (const PolicyLine& line : lines) {
    if (Utf8Chars(line.PType) > kPolicyTypeMaxChars) {
      return common::NewError("policy type too long: " + line.PType);
    }
    for (const std::string& v : line.V) {
      if (Utf8Chars(v) > kPolicyValueMaxChars) return common::NewError("policy value too long");
    }
  }
  std::lock_guard<std::mutex> lock(db_.StatementMutex());
  sqlite3* inst = db_.GetDBInst();
  // IMMEDIATE takes the write lock at once, so a database busy with another writer fails here,
  // before anything is deleted.
  if (auto err = Exec(inst, "BEGIN IMMEDIATE")) return err;
  auto fill = [&]() -> common::Error {
    if (auto err = Exec(inst, std::string("DELETE FROM ") + kPolicyTable)) return err;
    for (const PolicyLine& line : lines) {
      db::Statement insert(inst,
                           std::string("INSERT INTO ") + kPolicyTable +
                               " (p_type, v0, v1, v2, v3, v4, v5) VALUES (?, ?, ?, ?, ?, ?, ?)");
      std::vector<db::DBValue> values{line.PType};
      for (const std::string& v : line.V) values.emplace_back(v);
      if (!insert.ok() || !insert.Bind(values) || !insert.Run()) {
        return common::NewError(insert.error());
      }
    }
    return {};
  };
  if (auto err = fill()) {
    Exec(inst, "ROLLBACK");
    return err;
  }
  // A failed COMMIT can leave the transaction open; without the rollback the next BEGIN on this
  // connection would fail.
  if (auto err = Exec(inst, "COMMIT")) {
    Exec(inst, "ROLLBACK");
    return err;
  }
  return {};
}

}  // namespace tolvamgr::user

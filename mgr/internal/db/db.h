// The manager's SQLite database (conf\tolva_mgr.db): opened or created once at start, with the
// schema of its table forms, and guarded by a check that the file still exists before every
// row operation. The handle serves several threads; a busy database is waited for up to 5 s.
#ifndef TOLVA_MGR_INTERNAL_DB_DB_H_
#define TOLVA_MGR_INTERNAL_DB_DB_H_

#include <sqlite3.h>

#include <mutex>
#include <string>

namespace tolvamgr::db {

inline constexpr int kBusyTimeoutMs = 5000;

class DB {
 public:
  // Windows paths: the folder of the database and the database file.
  DB(std::string dbDir, std::string dbPath);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens the file, creating it and its folder when missing, and creates the tables and the
  // index that do not exist yet. Failures end the process.
  void init();
  // Ends the process when the database file has vanished: the data needs recovering before
  // anything more is written.
  void precheck() const;
  sqlite3* GetDBInst() const { return inst_; }

  // Held over one statement and the change count read after it: the count belongs to the
  // connection, so a statement of another thread would otherwise be counted instead.
  std::mutex& StatementMutex() const { return statement_mu_; }

 private:
  void open();
  void createSchema();
  // Rebuilds an events table made with the collation of earlier builds in the plain form.
  void migrateEventsCollation();

  const std::string dbDir_;
  const std::string dbPath_;
  sqlite3* inst_ = nullptr;
  std::mutex mu_;
  mutable std::mutex statement_mu_;
};

}  // namespace tolvamgr::db

#endif  // TOLVA_MGR_INTERNAL_DB_DB_H_

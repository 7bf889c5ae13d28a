#include "mgr/internal/db/db.h"

#include <windows.h>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/common/win_files.h"
#include "mgr/internal/db/numeric_text.h"
#include "mgr/internal/db/statement.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::db {

DB::DB(std::string dbDir, std::string dbPath)
    : dbDir_(std::move(dbDir)), dbPath_(std::move(dbPath)) {}

DB::~DB() {
  if (inst_ != nullptr) sqlite3_close(inst_);
}

void DB::init() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool existed = common::IsFileExists(dbPath_);
  if (!existed) {
    log::Infof("[Database] Initializing database ...");
    common::ServiceOnlyAccess access;
    if (common::Error err = common::CreateFolders(dbDir_, access.get())) {
      log::Fatalf("[Database] Directory cannot be created:%s", err.Message());
    }
  }
  open();
  // An existing file gets what it lacks too: a file left empty, or one from before a table
  // was added, would otherwise fail every row operation.
  createSchema();
  if (!existed) log::Infof("[Database] Initializing database successfully");
}

void DB::open() {
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(dbPath_.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    log::Fatalf("[Database] Failed to open:%s", why);
  }
  RegisterNumericText(handle);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  inst_ = handle;
}

void DB::migrateEventsCollation() {
  std::string sql;
  {
    // Finished before the steps below: an open read would lock the table against the drop.
    Statement schema(inst_, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!schema.Bind({EventsTable}) || !schema.Next()) return;
    sql = schema.Text(0);
  }
  if (sql.find(kNumericTextCollation) == std::string::npos) return;
  // Earlier builds gave id and timestamp a collation of their own, which no other SQLite
  // reader knows. The rows move to a table of the plain form, inside one transaction so a
  // failure leaves the old table as it was.
  TableForm plain = TableForms()[0];
  plain.name = EventsTable + "_migrating";
  const std::string steps[] = {
      "BEGIN IMMEDIATE",
      "DROP TABLE IF EXISTS " + plain.name,
      CreateTableStatement(plain),
      "INSERT INTO " + plain.name + " SELECT * FROM " + EventsTable,
      "DROP TABLE " + EventsTable,
      "ALTER TABLE " + plain.name + " RENAME TO " + EventsTable,
      "COMMIT",
  };
  for (const std::string& step : steps) {
    Statement run(inst_, step);
    if (!run.Run()) {
      std::string why = run.error();
      Statement(inst_, "ROLLBACK").Run();
      log::Fatalf("[Database] Failed to migrate table(%s): %s", EventsTable, why);
    }
  }
  log::Infof("[Database] table(%s) is migrated to the plain column types", EventsTable);
}

void DB::createSchema() {
  migrateEventsCollation();
  for (const TableForm& form : TableForms()) {
    Statement create(inst_, CreateTableStatement(form));
    if (!create.Run()) {
      log::Fatalf("[Database] Failed to create table(%s): %s", form.name, create.error());
    }
    log::Infof("[Database] table(%s) is created successfully", form.name);
  }
  Statement index(inst_, CreateIndexStatement(EventsNameIndex, EventsTable, EventsNameColumn));
  if (!index.Run()) {
    log::Debugf("[Database] Failed to create index(%s) of table %s: %s", EventsNameColumn,
                EventsTable, index.error());
  }
}

void DB::precheck() const {
  if (GetFileAttributesA(dbPath_.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return;
  log::Fatalf("[Database] Shutdown due to precheck failures. Data recovery is needed: %v",
              common::WindowsError("look up " + dbPath_, error));
}

}  // namespace tolvamgr::db

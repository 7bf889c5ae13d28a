#include "engine/host/event_db.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "engine/host/process_state.h"
#include "engine/platform/file_io.h"
#include "engine/platform/paths.h"

namespace tolva {
namespace {

using nlohmann::json;

// The one table name every statement uses; it is a constant, never a value.
#define EVENTS_TABLE "events_v2"

std::shared_ptr<TolvaEventDB> g_event_db;

// SQLite integers are signed; an epoch bound past their range means "no bound".
int64_t ClampEpoch(uint64_t epoch) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(epoch > kMax ? kMax : epoch);
}

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  const char* error() const { return sqlite3_errmsg(db_); }

  void Bind(int index, int64_t value) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, index, value);
  }
  void Bind(int index, const std::string& text) {
    if (ok())
      rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
  }
  // Makes the statement ready to run again with new values.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code (also kept in rc()).
  int Step() {
    if (!ok()) return rc_;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }

  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // The column's bytes as text, valid until the next step.
  std::string_view View(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text == nullptr ? std::string_view()
                           : std::string_view(reinterpret_cast<const char*>(text),
                                              sqlite3_column_bytes(stmt_, column));
  }
  std::string Text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         sqlite3_column_bytes(stmt_, column));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// 1 when the table exists, 0 when not, negative on failure.
int TableExists(sqlite3* db, const std::string& name, std::string* error) {
  Statement st(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.Bind(1, name);
  if (st.Step() != SQLITE_ROW) {
    *error = st.error();
    return -1;
  }
  return st.Int(0) > 0 ? 1 : 0;
}

int Exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    *error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
  }
  return rc;
}

// Values are written as JSON strings; bytes that are not UTF-8 (a drive
// identifier, say) are replaced rather than failing the record.
std::string KeysToJson(const std::map<std::string, std::string>& keys) {
  json object = json::object();
  for (const auto& [name, value] : keys) object[name] = value;
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads a row's stored keys into `*keys`. The error names what is wrong
// without quoting the bytes: they came from the database, not from us.
bool ParseKeys(std::string_view text, std::map<std::string, std::string>* keys,
               std::string* error) {
  json object;
  try {
    object = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    *error = "not JSON (at byte " + std::to_string(e.byte) + ")";
    return false;
  }
  if (!object.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  for (const auto& [name, value] : object.items()) {
    (*keys)[name] = value.is_string() ? value.get<std::string>()
                                      : value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return true;
}

// Stored bytes fit for a log line: printable ASCII as it is, every other byte
// (and the backslash) as an escape, at most the first 256 bytes.
std::string EscapedBytes(std::string_view bytes) {
  constexpr size_t kShown = 256;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes.substr(0, kShown)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (bytes.size() > kShown) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// Window queries select by epoch; the table keeps its format, the index is
// made beside it (also for a database an older engine created).
void CreateEpochIndex(sqlite3* db) {
  std::string error;
  if (Exec(db, "CREATE INDEX IF NOT EXISTS " EVENTS_TABLE "_epoch ON " EVENTS_TABLE " (epoch)",
           &error) != SQLITE_OK) {
    spdlog::warn("Failed to index the events by time: {}", error);
  }
}

spdlog::level::level_enum LevelOfSeverity(uint32_t severity) {
  switch (severity) {
    case 10:
      return spdlog::level::info;
    case 20:
      return spdlog::level::warn;
    case 30:
    case 40:
    case 50:
      return spdlog::level::err;
    default:
      return spdlog::level::debug;
  }
}

}  // namespace

bool LoadMessageCatalogue(const std::string& path, MessageCatalogue* catalogue) {
  std::string text;
  if (read_file(path, &text, false) != 0) {
    spdlog::info("No L10N file found, using built-in EN-US");
    text = std::string(BuiltinCatalogueText());
  }
  std::string error;
  if (!ParseMessageCatalogue(text, catalogue, &error)) {
    spdlog::error("Parsing L10N json file failed: {}", error);
    return false;
  }
  return true;
}

std::shared_ptr<TolvaEventDB> TolvaEventDB::Instance() {
  std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
  if (g_event_db) return g_event_db;
  auto db = Open(get_event_db_path(), kCatalogueFilePath);
  if (!db) return nullptr;
  g_event_db = db;
  AddProcessCleanup([] {
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    g_event_db.reset();
  });
  return db;
}

std::shared_ptr<TolvaEventDB> TolvaEventDB::Open(const std::string& db_path,
                                                 const std::string& catalogue_path) {
  sqlite3* db = nullptr;
  // Serialized mode: any engine thread may record or list on this connection.
  int rc =
      sqlite3_open_v2(db_path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to open event database: {}", rc);
    sqlite3_close(db);
    return nullptr;
  }
  std::string error;
  int exists = TableExists(db, EVENTS_TABLE, &error);
  if (exists < 0) {
    spdlog::error("Table check failed: {}", error);
    sqlite3_close(db);
    return nullptr;
  }
  if (exists == 0 && CreateTable(db) != 0) {
    sqlite3_close(db);
    return nullptr;
  }
  CreateEpochIndex(db);
  MessageCatalogue catalogue;
  if (!LoadMessageCatalogue(catalogue_path, &catalogue)) {
    sqlite3_close(db);
    return nullptr;
  }
  return std::shared_ptr<TolvaEventDB>(new TolvaEventDB(db, std::move(catalogue)));
}

TolvaEventDB::TolvaEventDB(sqlite3* db, MessageCatalogue catalogue)
    : db_(db), catalogue_(std::move(catalogue)), clock_(Clock::Default()) {}

TolvaEventDB::~TolvaEventDB() {
  sqlite3_close(db_);
}

// The table and the migrated legacy rows appear together or not at all: a
// migration that fails half way leaves no table, so the next start retries it
// instead of keeping a partial copy for good.
int TolvaEventDB::CreateTable(sqlite3* db) {
  spdlog::info("Creating new {} table ...", EVENTS_TABLE);
  std::string error;
  if (Exec(db, "BEGIN IMMEDIATE", &error) != SQLITE_OK) {
    std::printf("Failed to create " EVENTS_TABLE " table: %s\n", error.c_str());
    return -1;
  }
  auto rollback = [db] {
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
    return -1;
  };
  if (Exec(db,
           "CREATE TABLE IF NOT EXISTS " EVENTS_TABLE " ("
           "id INTEGER PRIMARY KEY AUTOINCREMENT, "
           "epoch INTEGER UNSIGNED NOT NULL, "
           "severity INTEGER UNSIGNED NOT NULL, "
           "message_version INTEGER UNSIGNED NOT NULL, "
           "event_type INTEGER UNSIGNED NOT NULL, "
           "event_keys TEXT)",
           &error) != SQLITE_OK) {
    std::printf("Failed to create " EVENTS_TABLE " table: %s\n", error.c_str());
    return rollback();
  }
  spdlog::info("Created new {} table", EVENTS_TABLE);
  if (MigrateEvents(db) != 0) return rollback();
  if (Exec(db, "COMMIT", &error) != SQLITE_OK) {
    spdlog::error("Failed to migrate data: {}", error);
    return rollback();
  }
  return 0;
}

int TolvaEventDB::MigrateEvents(sqlite3* db) {
  std::string error;
  int legacy = TableExists(db, "events", &error);
  if (legacy < 0) {
    spdlog::error("Failed to check the existence of 'events' table: {}", error);
    return -1;
  }
  if (legacy == 0) {
    spdlog::debug("No legacy table 'events' found");
    return 0;
  }
  spdlog::info("Migrating data from table events ...");
  Statement rows(db, "SELECT epoch, severity, component_type, component_id, detail FROM events");
  Statement insert(db, "INSERT INTO " EVENTS_TABLE
                       " (epoch, severity, message_version, event_type, event_keys)"
                       " VALUES (?1, ?2, 0, 0, ?3)");
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    std::map<std::string, std::string> keys = {
        {"component_type", rows.Text(2)},
        {"component_id", rows.Text(3)},
        {"detail", rows.Text(4)},
    };
    insert.Bind(1, rows.Int(0));
    insert.Bind(2, rows.Int(1));
    insert.Bind(3, KeysToJson(keys));
    if (insert.Step() != SQLITE_DONE) {
      spdlog::error("Failed to migrate event: {}", insert.error());
      spdlog::error("Failed to migrate data: {}", insert.error());
      return -1;
    }
    insert.Reset();
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to migrate data: {}", rows.error());
    return -1;
  }
  spdlog::info("Migration completed");
  return 0;
}

int TolvaEventDB::InsertEvent(uint64_t code, const std::map<std::string, std::string>& keys) {
  auto entry = catalogue_.by_code.find(code);
  if (entry == catalogue_.by_code.end()) {
    spdlog::error("Event type {} not found. Event will NOT be logged.", code);
    return -2;
  }
  const EventTemplate& tmpl = entry->second;
  spdlog::log(LevelOfSeverity(tmpl.severity), "{}", ExpandEventMessage(tmpl.text, keys));

  Statement st(db_, "INSERT INTO " EVENTS_TABLE
                    " (epoch, severity, message_version, event_type, event_keys)"
                    " VALUES (?1, ?2, ?3, ?4, ?5)");
  st.Bind(1, wall_seconds(clock_));
  st.Bind(2, static_cast<int64_t>(tmpl.severity));
  st.Bind(3, static_cast<int64_t>(tmpl.message_version));
  st.Bind(4, static_cast<int64_t>(code));
  st.Bind(5, KeysToJson(keys));
  if (st.Step() != SQLITE_DONE) {
    spdlog::error("Failed to insert event: {}", st.error());
    return -st.rc();
  }
  return 0;
}

int TolvaEventDB::ListEvents(uint64_t first, uint64_t last, int32_t lowest_severity,
                             std::vector<EventRecord>* out) {
  out->clear();
  Statement st(
      db_, "SELECT id, epoch, severity, message_version, event_type, event_keys FROM " EVENTS_TABLE
           " WHERE severity >= ?1 AND epoch >= ?2 AND epoch <= ?3 ORDER BY id");
  st.Bind(1, static_cast<int64_t>(lowest_severity));
  st.Bind(2, ClampEpoch(first));
  st.Bind(3, ClampEpoch(last));
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    EventRecord record;
    record.id = static_cast<uint64_t>(st.Int(0));
    record.epoch = static_cast<uint64_t>(st.Int(1));
    record.severity = static_cast<uint32_t>(st.Int(2));
    record.message_version = static_cast<uint32_t>(st.Int(3));
    record.event_type = static_cast<int32_t>(st.Int(4));
    // One unreadable row must not hide every other event from the listing.
    std::string error;
    if (st.IsNull(5)) {
      spdlog::warn("Parse event keys failed: event {} skipped: its keys are NULL", record.id);
      continue;
    }
    std::string_view text = st.View(5);
    if (!ParseKeys(text, &record.keys, &error)) {
      spdlog::warn("Parse event keys failed: event {} skipped: its keys are {}: {}", record.id,
                   error, EscapedBytes(text));
      continue;
    }
    out->push_back(std::move(record));
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to list events: {}", st.error());
    return -st.rc();
  }
  return 0;
}

int64_t TolvaEventDB::CountEvents() {
  Statement st(db_, "SELECT COUNT(*) FROM " EVENTS_TABLE);
  if (st.Step() != SQLITE_ROW) {
    spdlog::error("Failed to count events: {}", st.error());
    return -st.rc();
  }
  return st.Int(0);
}

int TolvaEventDB::PurgeEvents(int64_t epoch, int32_t keep) {
  int64_t limit = keep < 0 ? 1000 : keep;
  // One statement, so the age and the count rule apply together or not at all.
  // The newest `limit` rows that survive the age rule are the newest `limit`
  // rows overall that are not too old, so one condition covers both steps.
  Statement st(db_, "DELETE FROM " EVENTS_TABLE
                    " WHERE (?1 > 0 AND epoch < ?1) OR id NOT IN"
                    " (SELECT id FROM " EVENTS_TABLE " ORDER BY epoch DESC, id DESC LIMIT ?2)");
  st.Bind(1, epoch);
  st.Bind(2, limit);
  if (st.Step() != SQLITE_DONE) {
    spdlog::error("Failed to purge events: {}", st.error());
    return -st.rc();
  }
  return 0;
}

}  // namespace tolva

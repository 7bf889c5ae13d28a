// The engine's event record: an SQLite database (conf\event.db) with one table
// of events stored as catalogue code, severity, message version, time and
// text keys, never as rendered text. Clients render events from the message
// catalogue; the engine renders its own log line when it records one.

#ifndef TOLVA_ENGINE_HOST_EVENT_DB_H_
#define TOLVA_ENGINE_HOST_EVENT_DB_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/host/message_catalogue.h"

struct sqlite3;

namespace tolva {

// The fixed place of the catalogue file (forward slashes).
inline constexpr char kCatalogueFilePath[] = "C:/Program Files/Quorvex/l10n/en-us.json";

// Loads the catalogue file at `path`, or the built-in copy when the file
// cannot be read. False (logged) when the text does not parse; a malformed
// file does not fall back to the built-in copy.
bool LoadMessageCatalogue(const std::string& path, MessageCatalogue* catalogue);

// One stored event.
struct EventRecord {
  uint64_t id = 0;
  uint64_t epoch = 0;  // seconds since 1970-01-01 00:00 UTC
  uint32_t severity = 0;
  uint32_t message_version = 0;
  int32_t event_type = 0;  // catalogue code
  // String members as their text; other JSON values as compact JSON text.
  std::map<std::string, std::string> keys;
};

class TolvaEventDB {
 public:
  using Clock = std::function<int64_t()>;  // seconds since 1970

  // The process-wide database at its install path, opened on first use under
  // the instance mutex; empty when it cannot be opened (a later call retries).
  static std::shared_ptr<TolvaEventDB> Instance();

  // Opens (creating when absent) the database at `db_path`, indexes the
  // events by time, and loads the catalogue from `catalogue_path`, or the
  // built-in copy when that file cannot be read. Empty on failure, logged.
  static std::shared_ptr<TolvaEventDB> Open(const std::string& db_path,
                                            const std::string& catalogue_path);

  TolvaEventDB(const TolvaEventDB&) = delete;
  TolvaEventDB& operator=(const TolvaEventDB&) = delete;
  ~TolvaEventDB();

  // Records one event now. 0; -2 when the catalogue lacks `code` (nothing is
  // recorded); the negated SQLite result code when the insert fails.
  int InsertEvent(uint64_t code, const std::map<std::string, std::string>& keys);

  // Events with `epoch` in [first, last] and severity >= `lowest_severity`,
  // in ascending id order. A row whose keys cannot be read (NULL, not a JSON
  // object) is left out with a warning. 0, or negative after a database
  // failure; records read before the failure stay in `*out`.
  int ListEvents(uint64_t first, uint64_t last, int32_t lowest_severity,
                 std::vector<EventRecord>* out);

  // Number of stored events, or the negated SQLite result code.
  int64_t CountEvents();

  // With `epoch` > 0 deletes the events older than it; then keeps the `keep`
  // newest (by epoch, then id): 0 keeps none, a negative keep means 1000.
  // Both steps or neither. 0, or the negated SQLite result code.
  int PurgeEvents(int64_t epoch, int32_t keep);

  // Every catalogue entry by key, as loaded.
  const std::map<std::string, CatalogueEntry>& Catalogue() const { return catalogue_.by_key; }

  // Replaces the clock that stamps new events (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  TolvaEventDB(sqlite3* db, MessageCatalogue catalogue);

  // Creates the table and moves the legacy rows into it, all or nothing.
  static int CreateTable(sqlite3* db);
  static int MigrateEvents(sqlite3* db);

  sqlite3* db_;
  MessageCatalogue catalogue_;
  Clock clock_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_EVENT_DB_H_

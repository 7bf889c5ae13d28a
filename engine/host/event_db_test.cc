/*
 * Exercises TolvaEventDB against a real SQLite file in a temporary machine folder. The fixture
 * supplies the paths, a captured log and a hand-set clock. Tests open the database, insert events
 * and read them back with ListEvents, while a second, plain SQLite connection writes rows the API
 * would not produce or inspects what was stored. Opening does much of the work under test: it
 * makes the table and index, migrates legacy rows and loads the message catalogue, so files that
 * influence it must be in place first.
 */
#include "engine/host/event_db.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "engine/platform/captured_log.h"
#include "engine/platform/manual_clock.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Runs SQL directly on the database file, as another writer would.
void Sql(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT in a helper returns from the helper, not from the calling test.
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // EXPECT rather than ASSERT, so that the message is freed and the connection closed even when
  // the statement fails.
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// gtest builds a new fixture for each test, so tests share no database, log or clock state.
// Databases are held in locals of the test body and are therefore released before the clock they
// point to.
class EventDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = machine_.folder() / "event.db";
    // Absent unless a test writes it.
    catalogue_path_ = (machine_.folder() / "en-us.json").string();
  }
  void TearDown() override {
    // The folder is kept on failure so that the database can be examined afterwards.
    if (HasFailure()) {
      std::cerr << "The machine stays in " << machine_.folder() << "\n";
      machine_.Keep();
    }
  }

  std::shared_ptr<TolvaEventDB> Open() {
    auto db = TolvaEventDB::Open(db_path_.string(), catalogue_path_);
    // A refused open yields null, which the tests for broken catalogues and failed migrations
    // expect to get back.
    if (db) db->SetClock(&clock_);
    return db;
  }
  std::string Log() const { return log_.Text(); }

  sim::TestMachine machine_;
  fs::path db_path_;
  std::string catalogue_path_;
  CapturedLog log_;
  // Events inserted without moving the clock are stamped 1000, inside the 0 to 2000 window that
  // many tests list.
  ManualClock clock_{1000};
};

TEST_F(EventDbTest, NewInstallRecordsTheFirstEvent) {
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(db_path_));
  EXPECT_NE(Log().find("No legacy table 'events' found"), std::string::npos);
  EXPECT_NE(Log().find("No L10N file found, using built-in EN-US"), std::string::npos);
  EXPECT_EQ(db->CountEvents(), 0);
  // The size of the built-in catalogue; adding or removing a built-in message means changing this
  // number.
  EXPECT_EQ(db->Catalogue().size(), 74u);

  ASSERT_EQ(db->InsertEvent(10004, {{"pd_id", "3"}, {"st_old", "offline"}}), 0);
  EXPECT_NE(Log().find("info Physical Drive 3 state has transitioned from offline to online."),
            std::string::npos);

  std::vector<EventRecord> events;
  ASSERT_EQ(db->ListEvents(0, 2000, 0, &events), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 1u);
  EXPECT_EQ(events[0].epoch, 1000u);
  // Info is stored as 10; the tests below also meet 20 for warning, 30 for error and 40 for
  // critical.
  EXPECT_EQ(events[0].severity, 10u);
  EXPECT_EQ(events[0].message_version, 0u);
  EXPECT_EQ(events[0].event_type, 10004);
  EXPECT_EQ(events[0].keys,
            (std::map<std::string, std::string>{{"pd_id", "3"}, {"st_old", "offline"}}));
  db.reset();

  // Stored compact, members in key order, every value a string.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Reads the column directly, because ListEvents decodes the keys and would hide how they were
  // written.
  sqlite3_prepare_v2(raw, "SELECT event_keys FROM events_v2", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The column text belongs to the statement, so it is compared before the finalize below.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               R"({"pd_id":"3","st_old":"offline"})");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST_F(EventDbTest, WindowsPathLiesOnTheMachinesDriveC) {
  // SQLite creates a missing database file but not its missing parent folders.
  fs::create_directories(machine_.folder() / "drive_c/Program Files/Quorvex/conf");
  auto db = TolvaEventDB::Open("C:\\Program Files\\Quorvex\\conf\\event.db", catalogue_path_);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->InsertEvent(10004, {{"pd_id", "1"}, {"st_old", "offline"}}), 0);
  db.reset();
  EXPECT_TRUE(fs::exists(machine_.folder() / "drive_c/Program Files/Quorvex/conf/event.db"));
  // On a host where backslashes are ordinary characters, an untranslated path would create one
  // oddly named file in the working directory.
  EXPECT_FALSE(fs::exists("C:\\Program Files\\Quorvex\\conf\\event.db"));
}

TEST_F(EventDbTest, UnknownCodeIsNotRecorded) {
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->InsertEvent(99999, {}), -2);
  EXPECT_EQ(db->CountEvents(), 0);
  EXPECT_NE(Log().find("Event type 99999 not found. Event will NOT be logged."), std::string::npos);
}

TEST_F(EventDbTest, ValuesListDecodedNotStripped) {
  auto db = Open();
  ASSERT_TRUE(db);
  // Quotes and a backslash test the JSON escaping, and the placeholder inside the value must come
  // back as plain text, not expanded.
  const std::string tricky = "say \"hi\" \\ ${pd_id}";
  ASSERT_EQ(db->InsertEvent(10008, {{"pd_id", tricky}}), 0);
  // InsertEvent takes string values, so a number, a boolean and an array have to be written by
  // SQL. Listing turns them into text: 7 becomes "7" and the array its compact JSON.
  Sql(db_path_, R"(INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys)
                   VALUES (1000, 10, 0, 10008, '{"pd_id":7,"flag":true,"list":[1,"a"]}'))");
  std::vector<EventRecord> events;
  ASSERT_EQ(db->ListEvents(0, 2000, 0, &events), 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].keys.at("pd_id"), tricky);
  EXPECT_EQ(events[1].keys.at("pd_id"), "7");
  EXPECT_EQ(events[1].keys.at("flag"), "true");
  EXPECT_EQ(events[1].keys.at("list"), R"([1,"a"])");
}

TEST_F(EventDbTest, UnreadableKeysSkipTheRowOnly) {
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->InsertEvent(10007, {{"pd_id", "1"}}), 0);
  // These are SQL literals pasted unquoted into the statement, so the first is a real NULL. The
  // last is built from bytes because it holds 0xFF, which no valid UTF-8 text contains.
  const char* kBad[] = {"NULL", "'not json'", "'[1, 2]'",
                        "CAST(X'7B2270645F6964223A22FF227D' AS TEXT)"};
  for (const char* keys : kBad) {
    Sql(db_path_,
        std::string("INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                    "event_keys) VALUES (1000, 10, 0, 10007, ") +
            keys + ")");
  }
  // A good row after the bad ones shows that listing carries on past them.
  ASSERT_EQ(db->InsertEvent(10007, {{"pd_id", "2"}}), 0);
  std::vector<EventRecord> events;
  ASSERT_EQ(db->ListEvents(0, 2000, 0, &events), 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].keys.at("pd_id"), "1");
  // The bad rows took ids 2 to 5, so the second good row is 6.
  EXPECT_EQ(events[1].id, 6u);
  EXPECT_EQ(events[1].keys.at("pd_id"), "2");

  const std::vector<std::string> warnings = log_.At(spdlog::level::warn);
  // One warning for each bad row, in id order, which the indexes below rely on.
  ASSERT_EQ(warnings.size(), 4u) << Log();
  EXPECT_NE(warnings[0].find("event 2 skipped: its keys are NULL"), std::string::npos);
  EXPECT_NE(warnings[1].find("event 3 skipped: its keys are not JSON"), std::string::npos);
  EXPECT_NE(warnings[2].find("event 4 skipped: its keys are not a JSON object"), std::string::npos);
  // The stored bytes reach the log escaped, never raw.
  EXPECT_NE(warnings[3].find(R"({"pd_id":"\xff"})"), std::string::npos) << warnings[3];
  EXPECT_EQ(Log().find('\xff'), std::string::npos);
  EXPECT_TRUE(log_.At(spdlog::level::err).empty()) << Log();
}

// Window queries find their rows through an index on the time, which every
// open makes (also on a database made without it) beside the unchanged table.
TEST_F(EventDbTest, TimeWindowUsesAnIndex) {
  // Returns SQLite's query plan as text, through a fresh connection so that it sees the current
  // schema. Column 3 of each plan row is the readable detail.
  auto plan = [this] {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw,
                       "EXPLAIN QUERY PLAN SELECT id FROM events_v2"
                       " WHERE severity >= 0 AND epoch >= 100 AND epoch <= 200 ORDER BY id",
                       -1, &st, nullptr);
    std::string text;
    while (sqlite3_step(st) == SQLITE_ROW)
      text += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return text;
  };
  ASSERT_TRUE(Open());
  EXPECT_NE(plan().find("USING INDEX events_v2_epoch (epoch>? AND epoch<?)"), std::string::npos)
      << plan();
  Sql(db_path_, "DROP INDEX events_v2_epoch");
  // Shows that the check can fail: without the index the same query no longer mentions one.
  EXPECT_EQ(plan().find("USING INDEX"), std::string::npos);
  ASSERT_TRUE(Open());
  EXPECT_NE(plan().find("USING INDEX events_v2_epoch"), std::string::npos) << plan();
}

TEST_F(EventDbTest, ListWindowIsInclusiveAndFiltersSeverity) {
  auto db = Open();
  ASSERT_TRUE(db);
  // Epochs 99 and 201 lie just outside the window, 100 and 200 exactly on its edges.
  const struct {
    int64_t epoch;
    uint64_t code;  // 10004 info, 10002 warning, 10001 critical
  } kRows[] = {{99, 10004}, {100, 10004}, {150, 10002}, {200, 10001}, {201, 10001}};
  for (const auto& row : kRows) {
    clock_.SetWallSeconds(row.epoch);
    ASSERT_EQ(db->InsertEvent(row.code, {}), 0);
  }
  // The severity is a minimum: 20 keeps the warning at 150 and the critical event at 200, 40 still
  // keeps the critical one, and 50 is above them all.
  const struct {
    int32_t severity;
    std::vector<uint64_t> epochs;
  } kCases[] = {{0, {100, 150, 200}}, {20, {150, 200}}, {40, {200}}, {50, {}}};
  for (const auto& c : kCases) {
    std::vector<EventRecord> events;
    ASSERT_EQ(db->ListEvents(100, 200, c.severity, &events), 0);
    std::vector<uint64_t> epochs;
    for (const auto& e : events) epochs.push_back(e.epoch);
    EXPECT_EQ(epochs, c.epochs) << c.severity;
  }
}

TEST_F(EventDbTest, PurgeKeepsTheNewestByEpochThenId) {
  // ids 1..6 with epochs chosen so that id order and epoch order differ.
  const int64_t kEpochs[] = {50, 10, 30, 30, 40, 20};
  // Age is applied first, then the count. With epoch 30 and keep 2, ids 2 and 6 (epochs 10 and 20)
  // go by age, then the two 30s by count, leaving ids 1 and 5. Listing returns ids in ascending
  // order, whatever their epochs.
  const struct {
    int64_t epoch;
    int32_t keep;
    std::vector<uint64_t> ids;
  } kCases[] = {
      {0, 3, {1, 4, 5}},  // epochs 50, 40 and the later of the two 30s
      {0, 4, {1, 3, 4, 5}},
      {0, 0, {}},
      {0, 10, {1, 2, 3, 4, 5, 6}},
      {30, 10, {1, 3, 4, 5}},  // older than 30 go first
      {30, 2, {1, 5}},
      {30, 0, {}},
      {-5, 1, {1}},  // a non-positive epoch removes nothing by age
  };
  for (const auto& c : kCases) {
    // Starting from a new file makes ids begin at 1 again; the previous case's database was
    // released at the end of its loop pass.
    fs::remove(db_path_);
    auto db = Open();
    ASSERT_TRUE(db);
    for (int64_t epoch : kEpochs) {
      clock_.SetWallSeconds(epoch);
      ASSERT_EQ(db->InsertEvent(10007, {}), 0);
    }
    ASSERT_EQ(db->PurgeEvents(c.epoch, c.keep), 0);
    std::vector<EventRecord> events;
    ASSERT_EQ(db->ListEvents(0, 1000, 0, &events), 0);
    std::vector<uint64_t> ids;
    for (const auto& e : events) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << "epoch " << c.epoch << " keep " << c.keep;
  }
}

TEST_F(EventDbTest, NegativeKeepMeansOneThousand) {
  auto db = Open();
  ASSERT_TRUE(db);
  // One transaction spares SQLite a commit for each of the 1500 inserts.
  std::string sql = "BEGIN;";
  for (int i = 1; i <= 1500; ++i) {
    sql +=
        "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES "
        "(" +
        std::to_string(i) + ", 10, 0, 10007, '{}');";
  }
  Sql(db_path_, sql + "COMMIT;");
  ASSERT_EQ(db->CountEvents(), 1500);
  ASSERT_EQ(db->PurgeEvents(0, -1), 0);
  EXPECT_EQ(db->CountEvents(), 1000);
  std::vector<EventRecord> events;
  ASSERT_EQ(db->ListEvents(0, 2000, 0, &events), 0);
  // Epochs run from 1 to 1500, so dropping the oldest 500 leaves 501 as the first.
  EXPECT_EQ(events.front().epoch, 501u);
}

TEST_F(EventDbTest, LegacyRowsMigrateOnce) {
  // Written before the first open, so the database starts with just the legacy table. The quote
  // and backslash check that migrated text is escaped into valid JSON.
  Sql(db_path_, R"(CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT,
                                        component_id INTEGER, detail TEXT);
                   INSERT INTO events VALUES (11, 20, 'pd', 3, 'quote " and backslash \ here');
                   INSERT INTO events VALUES (12, 40, 'dg', 0, 'plain');)");
  {
    auto db = Open();
    ASSERT_TRUE(db);
    EXPECT_NE(Log().find("Migration completed"), std::string::npos);
    std::vector<EventRecord> events;
    ASSERT_EQ(db->ListEvents(0, 100, 0, &events), 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].epoch, 11u);
    EXPECT_EQ(events[0].severity, 20u);
    // Legacy rows have no event code and get type 0; their component and detail columns become
    // keys, with the integer 3 turned into "3".
    EXPECT_EQ(events[0].event_type, 0);
    EXPECT_EQ(events[0].message_version, 0u);
    EXPECT_EQ(events[0].keys,
              (std::map<std::string, std::string>{{"component_type", "pd"},
                                                  {"component_id", "3"},
                                                  {"detail", "quote \" and backslash \\ here"}}));
  }
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CountEvents(), 2);  // not copied a second time
}

TEST_F(EventDbTest, FailedMigrationLeavesNoTableAndIsRetried) {
  // A legacy table the migration cannot read: no "detail" column.
  Sql(db_path_,
      "CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
      "component_id INTEGER); INSERT INTO events VALUES (11, 20, 'pd', 3);");
  // The open fails as a whole instead of going on without the old events.
  EXPECT_FALSE(Open());
  Sql(db_path_, "ALTER TABLE events ADD COLUMN detail TEXT;");
  auto db = Open();
  ASSERT_TRUE(db);
  // The old row is carried over although its newly added detail is NULL.
  EXPECT_EQ(db->CountEvents(), 1);
}

TEST_F(EventDbTest, CatalogueFile) {
  {
    // The inner scope closes the stream, so the text is on file before the catalogue is read.
    std::ofstream file(catalogue_path_);
    file << R"({"qx.raid.pd.state_online":{"code":10004,"severity":"error",)"
         << R"("messages":{"0":"old ${pd_id}","2":"PD${pd_id} up"}}})";
  }
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Catalogue().size(), 1u);
  ASSERT_EQ(db->InsertEvent(10004, {{"pd_id", "5"}}), 0);
  EXPECT_NE(Log().find("error PD5 up"), std::string::npos);
  std::vector<EventRecord> events;
  ASSERT_EQ(db->ListEvents(0, 2000, 0, &events), 0);
  EXPECT_EQ(events[0].severity, 30u);
  // Of versions 0 and 2 the higher is used, for the logged text and the stored number alike.
  EXPECT_EQ(events[0].message_version, 2u);
  EXPECT_EQ(db->InsertEvent(10007, {}), -2);  // the file replaces the built-in copy

  // A malformed file keeps the database closed: no fallback.
  {
    // Opening the stream again truncates the file, so the valid catalogue is gone.
    std::ofstream file(catalogue_path_);
    file << "{ broken";
  }
  EXPECT_FALSE(Open());
  EXPECT_NE(Log().find("Parsing L10N json file failed"), std::string::npos);
}

TEST_F(EventDbTest, CatalogueAtItsFixedPath) {
  fs::path file = sim::Machine::Current().drive_c() / "Program Files/Quorvex/l10n/en-us.json";
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file);
    out << R"({"qx.raid.only":{"code":1,"severity":"info","messages":{"0":"x"}}})";
  }
  // Bypasses the fixture's Open to pass the fixed Windows path, which must resolve to the file
  // written under drive_c.
  auto db = TolvaEventDB::Open(db_path_.string(), kCatalogueFilePath);
  ASSERT_TRUE(db);
  // One entry, not the built-in 74, proves that the file was found.
  EXPECT_EQ(db->Catalogue().size(), 1u);
}

}  // namespace
}  // namespace tolva

/*
 * Exercises the database, its schema and the row operations on a simulated Windows machine, with a
 * real SQLite file behind them. Most tests initialise a DB, act through the row functions, then
 * check the outcome by raw SQL on the same handle or by searching the log file. The log counts as
 * a result here, because ignored duplicates and updates that match nothing are reported only
 * there. Cases that must end the process run in a child through EXPECT_EXIT, and their messages
 * are again read from the log.
 */
#include "mgr/internal/db/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/statement.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::db {
namespace {

constexpr char kConfDir[] = "C:\\Program Files\\Quorvex Management Console\\conf";
// Must lie inside kConfDir: init creates that folder and then opens this file without checking
// that the two agree.
constexpr char kDbPath[] = "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.db";
constexpr char kLogPath[] = "C:\\Program Files\\Quorvex Management Console\\logs\\tolvamgr.log";

// Gives each test a machine of its own, so files and log lines of one test are not seen by the
// next.
class DBTest : public ::testing::Test {
 protected:
  DBTest() {
    // Members are built before the constructor body, so the simulated machine already exists when
    // the log path on C: is set up.
    log::New(kLogPath, log::OptNoStderr);
    // Several tests look for [DEBUG] lines, such as the one for a duplicate row, so the file log
    // must let that level through.
    log::FileLogLvl.SetLevel(log::DebugLevel);
  }

  // Translates a path below the product folder into the host's path, so tests can create, inspect
  // or remove files without the Windows calls.
  std::filesystem::path Host(const std::string& rest) const {
    return t_.machine().drive_c() / "Program Files" / "Quorvex Management Console" / rest;
  }
  std::string LogText() const {
    std::ifstream in(Host("logs/tolvamgr.log"));
    std::stringstream s;
    // A log that cannot be opened gives an empty text. A search for a line that should be absent
    // would then pass too, so it proves little by itself.
    s << in.rdbuf();
    return s.str();
  }
  // Rows of a query run straight on the handle, each column as text, joined by "|".
  std::vector<std::string> Query(const DB& db, const std::string& sql) const {
    // Goes straight to the handle, without the file check and without the conversion into a
    // record, so a test sees what SQLite really stores.
    Statement q(db.GetDBInst(), sql);
    std::vector<std::string> rows;
    while (q.Next()) {
      std::string row;
      for (int i = 0; i < q.ColumnCount(); ++i) row += (i ? "|" : "") + q.Text(i);
      rows.push_back(row);
    }
    // The loop ends both at the last row and on an error; this check keeps a failed query from
    // looking like an empty result.
    EXPECT_TRUE(q.ok()) << q.error();
    return rows;
  }

  // Fills the remaining fields with fixed values, so two calls with the same arguments give equal
  // records and a row read back can be compared with a fresh one.
  static EventForm Event(std::string id, std::string timestamp, std::string name,
                         uint8_t severity = 0) {
    EventForm e;
    e.Id = std::move(id);
    e.Timestamp = std::move(timestamp);
    e.Brand = 1;
    e.Category = 2;
    e.Severity = severity;
    e.Name = std::move(name);
    e.Message = "task ${task_id} done";
    e.Params = R"({"task_id":"7"})";
    return e;
  }

  // Mutable because the const helper Host has to call machine() on it.
  mutable sim::TestMachine t_;
};

// Starts with neither folder nor file, so init takes the path that creates both and logs the
// beginning and the end of the work.
TEST_F(DBTest, NewInstallationGetsTheSchema) {
  DB db(kConfDir, kDbPath);
  db.init();
  EXPECT_TRUE(std::filesystem::is_regular_file(Host("conf/tolva_mgr.db")));
  // The column name notnull is quoted because NOTNULL is an SQL keyword in SQLite. The id row
  // reads 0 there and 1 for pk: a TEXT primary key does not imply NOT NULL in SQLite.
  EXPECT_EQ(Query(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('events_v1')"),
            (std::vector<std::string>{"id|TEXT|0|1", "timestamp|TEXT|1|0", "brand|INTEGER|1|0",
                                      "category|INTEGER|1|0", "severity|INTEGER|1|0",
                                      "name|TEXT|1|0", "message|TEXT|1|0", "params|TEXT|1|0",
                                      "is_sent|BOOLEAN|1|0", "is_checked|BOOLEAN|1|0"}));
  EXPECT_EQ(Query(db, "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_events_v1_name'"),
            (std::vector<std::string>{"events_v1"}));
  std::string log = LogText();
  EXPECT_NE(log.find("[INFO ] tolvamgr[" + std::to_string(getpid()) +
                     "] [Database] Initializing database ...\n"),
            std::string::npos);
  EXPECT_NE(log.find("[Database] table(events_v1) is created successfully"), std::string::npos);
  EXPECT_NE(log.find("[Database] Initializing database successfully"), std::string::npos);
}

// Compares whole statement texts without opening a database, so a changed space or column order
// shows up here.
TEST_F(DBTest, StatementTexts) {
  // The events table must stay the first form, since the migration also takes its plain layout
  // from index 0.
  EXPECT_EQ(CreateTableStatement(TableForms()[0]),
            "CREATE TABLE IF NOT EXISTS events_v1 (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, "
            "brand INTEGER NOT NULL, category INTEGER NOT NULL, severity INTEGER NOT NULL, name "
            "TEXT NOT NULL, message TEXT NOT NULL, params TEXT NOT NULL, is_sent BOOLEAN NOT NULL "
            "CHECK (is_sent IN (0, 1)), is_checked BOOLEAN NOT NULL CHECK (is_checked IN (0, 1)))");
  EXPECT_EQ(CreateIndexStatement(EventsNameIndex, EventsTable, EventsNameColumn),
            "CREATE INDEX IF NOT EXISTS idx_events_v1_name ON events_v1(name)");
  // An empty condition, an empty order and a limit of 0 each drop their clause, and the direction
  // goes with the order.
  EXPECT_EQ(ListStatement("events_v1", "", "", 0, DESC), "SELECT * FROM events_v1");
  EXPECT_EQ(ListStatement("events_v1", "severity >= ?", "timestamp", 10, DESC),
            "SELECT * FROM events_v1 WHERE severity >= ? ORDER BY timestamp DESC LIMIT 10");
  // The id order has two terms and the direction must follow each one; given once at the end, it
  // would apply only to the last.
  EXPECT_EQ(ListStatement("events_v1", "", EventsIdOrder, 0, ASC),
            "SELECT * FROM events_v1 ORDER BY length(id) ASC, id ASC");
  EXPECT_EQ(InsertStatement("events_v1", {"id", "name"}),
            "INSERT OR IGNORE INTO events_v1 (id, name) VALUES (?, ?)");
  // A column with a name but no type cannot become SQL, and building the statement raises a panic.
  EXPECT_THROW(CreateTableStatement(TableForm{"t", {{"lonely"}}}), log::Panic);
}

// A file that exists but is empty (or from before a table was added) gets what it lacks.
TEST_F(DBTest, ExistingEmptyFileGetsTheSchemaAddedAndKeepsItsTables) {
  std::filesystem::create_directories(Host("conf"));
  // SQLite accepts a zero-length file as an empty database. Because the file exists, init skips
  // the folder step but must still create the schema.
  std::ofstream(Host("conf/tolva_mgr.db")).close();
  {
    // The inner scope closes this handle before the second DB opens the file, as a restart would.
    DB db(kConfDir, kDbPath);
    db.init();
    EXPECT_FALSE(InsertRow(db, EventsTable, Event("1", "100", "a")));
    // Has no IF NOT EXISTS, so its success also shows that init had not made this table. The
    // second init must leave it alone.
    Statement other(db.GetDBInst(), "CREATE TABLE rbac_policy_v1 (p TEXT)");
    ASSERT_TRUE(other.Run());
  }
  DB again(kConfDir, kDbPath);
  again.init();
  auto [rows, err] = ListRows<EventForm>(again, EventsTable, "", {}, "", 0, DESC);
  EXPECT_FALSE(err);
  ASSERT_EQ(rows.size(), 1u);
  // The row survives because the second init creates tables only if they do not exist.
  EXPECT_EQ(rows[0], Event("1", "100", "a"));
  EXPECT_EQ(Query(again, "SELECT count(*) FROM sqlite_master WHERE name = 'rbac_policy_v1'"),
            (std::vector<std::string>{"1"}));
}

TEST_F(DBTest, RowsRoundTripByPositionAndDuplicatesAreIgnored) {
  DB db(kConfDir, kDbPath);
  db.init();
  EventForm first = Event("7091539292193620002", "1700000000", "mgr.task.completed", 2);
  first.IsChecked = true;
  EXPECT_FALSE(InsertRow(db, EventsTable, first));
  // Same id with another timestamp and name: the insert is ignored without an error, and the debug
  // line checked below is the only sign of it.
  EventForm same_id = Event("7091539292193620002", "1800000000", "other");
  EXPECT_FALSE(InsertRow(db, EventsTable, same_id));

  auto [rows, err] =
      ListRows<EventForm>(db, EventsTable, "id = ?", {std::string(first.Id)}, "timestamp", 0, DESC);
  ASSERT_FALSE(err);
  ASSERT_EQ(rows.size(), 1u);
  // Still equal to the first record, so the duplicate neither replaced the row nor changed a field
  // of it.
  EXPECT_EQ(rows[0], first);
  EXPECT_NE(LogText().find("[DEBUG] tolvamgr[" + std::to_string(getpid()) +
                           "] [Database] duplicated row inserted, please check: {Id:"
                           "7091539292193620002 Timestamp:1800000000 Brand:1"),
            std::string::npos);
  // Flags and small integers are stored as integers.
  EXPECT_EQ(Query(db, "SELECT typeof(brand), typeof(is_checked), is_checked FROM events_v1"),
            (std::vector<std::string>{"integer|integer|1"}));
}

// Ids reach 19 digits in 2028 (20 later) and timestamps grow a digit in 2286: the queries'
// terms order both as numbers and compare a timestamp with a bound number.
TEST_F(DBTest, IdsAndTimestampsOrderAndCompareAsNumbers) {
  DB db(kConfDir, kDbPath);
  db.init();
  // Ids of 18, 19 and 20 digits, up to the largest 64-bit value. Compared as plain text,
  // "999999999999999999" would come first in descending order and "18446744073709551615" only
  // fourth.
  const char* ids[] = {"999999999999999999", "1000000000000000001", "7091539292193620002",
                       "980000000000000000", "18446744073709551615"};
  // Paired with the ids by index, in an unrelated order, so sorting by time cannot succeed by
  // following the ids.
  const char* stamps[] = {"999999999", "10000000000", "1700000000", "99", "5"};
  for (int i = 0; i < 5; ++i) InsertRow(db, EventsTable, Event(ids[i], stamps[i], "e"));

  auto ids_of = [](const std::vector<EventForm>& rows) {
    std::vector<std::string> out;
    for (const EventForm& r : rows) out.push_back(r.Id);
    return out;
  };
  auto [by_id, e1] = ListRows<EventForm>(db, EventsTable, "", {}, EventsIdOrder, 0, DESC);
  // Length decides first: 20 digits, then the two of 19, then the two of 18. Within one length,
  // text order equals numeric order.
  EXPECT_EQ(ids_of(by_id), (std::vector<std::string>{"18446744073709551615", "7091539292193620002",
                                                     "1000000000000000001", "999999999999999999",
                                                     "980000000000000000"}));
  // Of the five stamps only 1700000000 and 10000000000 reach the bound. As text, "999999999" would
  // pass it as well, since 9 sorts after 1.
  auto [by_time, e2] =
      ListRows<EventForm>(db, EventsTable, std::string(EventsTimestampValue) + " >= ?",
                          {int64_t{1000000000}}, EventsTimestampOrder, 0, ASC);
  EXPECT_EQ(ids_of(by_time),
            (std::vector<std::string>{"7091539292193620002", "1000000000000000001"}));
  auto [first, e3] = ListRows<EventForm>(db, EventsTable, "", {}, EventsTimestampOrder, 2, ASC);
  // The stamps 5 and 99 are the two smallest, so a limit of 2 must keep their rows; this shows the
  // limit applies after the ordering.
  EXPECT_EQ(ids_of(first),
            (std::vector<std::string>{"18446744073709551615", "980000000000000000"}));
  EXPECT_FALSE(e1 || e2 || e3);
}

// Any SQLite reader, knowing nothing of this program, opens the table and orders it; a
// database from the builds that gave id and timestamp a collation of their own is rebuilt in
// the plain form at the next start, rows and index kept.
TEST_F(DBTest, AnyReaderOrdersTheTableAndACollatedTableIsMigrated) {
  std::filesystem::create_directories(Host("conf"));
  const std::string path = Host("conf/tolva_mgr.db").string();
  // Opens the file with the bare SQLite API and registers no collation, which stands for a reader
  // that knows nothing of this program. It returns the first column only, or the error text as the
  // single row when the statement cannot be prepared.
  auto plainReader = [&path](const std::string& sql) {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr);
    while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    // Copied into a string here because the message belongs to the handle, which is closed below.
    std::string error = rc == SQLITE_OK ? "" : sqlite3_errmsg(handle);
    // Must precede the close: sqlite3_close refuses while a statement is still open.
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    if (!error.empty()) rows = {error};
    return rows;
  };
  {
    // The table as those builds made it.
    DB old(kConfDir, kDbPath);
    // Also registers NUMERIC_TEXT on this handle, without which the collated table could not be
    // created or filled below.
    old.init();
    // Dropping the table removes its name index too, so the later check proves that the index was
    // made again.
    Statement drop(old.GetDBInst(), "DROP TABLE events_v1");
    ASSERT_TRUE(drop.Run());
    std::string collated = CreateTableStatement(TableForms()[0]);
    // The lengths 7 and 14 are those of "id TEXT" and "timestamp TEXT", so each replacement only
    // adds the collation behind the type.
    collated.replace(collated.find("id TEXT"), 7, "id TEXT COLLATE NUMERIC_TEXT");
    collated.replace(collated.find("timestamp TEXT"), 14, "timestamp TEXT COLLATE NUMERIC_TEXT");
    Statement create(old.GetDBInst(), collated);
    ASSERT_TRUE(create.Run()) << create.error();
    for (const char* id : {"10000000000000000000", "999999999999999999", "1000000000000000000"}) {
      ASSERT_FALSE(InsertRow(old, EventsTable, Event(id, "1700000000", "e")));
    }
  }
  // Confirms the starting point: a reader without the collation cannot even prepare this query.
  EXPECT_EQ(plainReader("SELECT id FROM events_v1 ORDER BY id"),
            (std::vector<std::string>{"no such collation sequence: NUMERIC_TEXT"}));

  DB db(kConfDir, kDbPath);
  // Finds the collation name in the stored table text, copies the rows into a plain table and
  // renames it, then creates the missing index.
  db.init();
  EXPECT_NE(LogText().find("[Database] table(events_v1) is migrated to the plain column types"),
            std::string::npos);
  // instr gives 0 when the text does not occur, so no column kept a collation.
  EXPECT_EQ(Query(db, "SELECT instr(sql, 'COLLATE') FROM sqlite_master WHERE name = 'events_v1'"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(Query(db, "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_events_v1_name'"),
            (std::vector<std::string>{"events_v1"}));
  // Plain text order puts the 20-digit id before the 18-digit one, because 1 sorts before 9.
  // Ordering by length first, as in the next query, gives the numeric order.
  EXPECT_EQ(plainReader("SELECT id FROM events_v1 ORDER BY id"),
            (std::vector<std::string>{"1000000000000000000", "10000000000000000000",
                                      "999999999999999999"}));
  EXPECT_EQ(plainReader("SELECT id FROM events_v1 ORDER BY length(id), id"),
            (std::vector<std::string>{"999999999999999999", "1000000000000000000",
                                      "10000000000000000000"}));
  // A second start finds the plain form and leaves it.
  DB again(kConfDir, kDbPath);
  again.init();
  auto [rows, err] = ListRows<EventForm>(again, EventsTable, "", {}, EventsIdOrder, 0, ASC);
  EXPECT_FALSE(err);
  // Three rows, as inserted: a repeated migration or a failed copy would show up in this count.
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(DBTest, ConditionValuesAreBoundNotSpliced) {
  DB db(kConfDir, kDbPath);
  db.init();
  InsertRow(db, EventsTable, Event("1", "1", "o'brien"));
  InsertRow(db, EventsTable, Event("2", "2", "plain"));
  // Pasted between quotes, this text would turn the condition into one that holds for every row.
  // Bound as a value, it is just a name that no row has.
  const std::string hostile = "x' OR '1'='1";
  auto [none, e1] = ListRows<EventForm>(db, EventsTable, "name = ?", {hostile}, "", 0, DESC);
  EXPECT_TRUE(none.empty());
  auto [quoted, e2] =
      ListRows<EventForm>(db, EventsTable, "name = ?", {std::string("o'brien")}, "", 0, DESC);
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].Id, "1");
  EXPECT_FALSE(DeleteRows(db, EventsTable, "name = ?", {hostile}));
  auto [all, e3] = ListRows<EventForm>(db, EventsTable, "", {}, "", 0, DESC);
  // Deleting with a value that matches nothing is no error and must leave both rows in place.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(e1 || e2 || e3);
}

TEST_F(DBTest, UpdatesAndDeletes) {
  DB db(kConfDir, kDbPath);
  db.init();
  for (int i = 1; i <= 4; ++i) {
    // Rows 1 to 4 get timestamps 100 to 400 and severities 1, 2, 0 and 1.
    InsertRow(db, EventsTable, Event(std::to_string(i), std::to_string(100 * i), "e", i % 3));
  }
  UpdateRowFields(db, EventsTable, {{"is_sent", true}}, "id = ?", {std::string("2")});
  // An empty condition updates the whole table, which is why is_checked is 1 in all four rows
  // below.
  UpdateRowFields(db, EventsTable, {{"is_checked", int64_t{1}}}, "", {});
  // No row has id 99, so nothing changes; the call returns normally and leaves a log line with the
  // fields and the condition.
  UpdateRowFields(db, EventsTable, {{"is_sent", true}, {"severity", int64_t{4}}}, "id = ?",
                  {std::string("99")});
  EXPECT_NE(LogText().find("[Database] no row updated, please check: fields: [{Key:is_sent "
                           "Value:true} {Key:severity Value:4}], cond: id = ?"),
            std::string::npos);
  EXPECT_EQ(Query(db, "SELECT id, is_sent, is_checked FROM events_v1 ORDER BY id"),
            (std::vector<std::string>{"1|0|1", "2|1|1", "3|0|1", "4|0|1"}));

  // Rows 2 and 3 fall in the range and only row 3 has severity 0. The bound numbers are compared
  // with a TEXT column as text, which works here because all these timestamps have three digits.
  EXPECT_FALSE(DeleteRows(db, EventsTable, "timestamp >= ? AND timestamp <= ? AND severity = ?",
                          {int64_t{200}, int64_t{300}, int64_t{0}}));
  EXPECT_EQ(Query(db, "SELECT id FROM events_v1 ORDER BY id"),
            (std::vector<std::string>{"1", "2", "4"}));
  // As with updates, an empty condition means every row.
  EXPECT_FALSE(DeleteRows(db, EventsTable, "", {}));
  EXPECT_TRUE(Query(db, "SELECT id FROM events_v1").empty());
}

TEST_F(DBTest, InsertAndDeleteReturnTheSqliteError) {
  DB db(kConfDir, kDbPath);
  db.init();
  auto err = InsertRow(db, "events_v0", Event("1", "1", "e"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no such table: events_v0"), std::string::npos);
  auto del = DeleteRows(db, EventsTable, "nosuch = ?", {int64_t{1}});
  ASSERT_TRUE(del);
  EXPECT_NE(del.Message().find("no such column: nosuch"), std::string::npos);
  // A query that cannot be prepared comes back as an error with no rows, unlike a stored value
  // that cannot be read, which ends the process.
  auto [rows, list_err] = ListRows<EventForm>(db, EventsTable, "nosuch = 1", {}, "", 0, DESC);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(list_err);
  EXPECT_NE(LogText().find("[ERROR] tolvamgr[" + std::to_string(getpid()) +
                           "] [Database] failed to execute sql, err: no such table: events_v0"),
            std::string::npos);
}

TEST_F(DBTest, ThreadsShareTheHandle) {
  DB db(kConfDir, kDbPath);
  db.init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are running; `db`
    // is shared on purpose.
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 8; ++i) {
        // Thread 3 uses ids 300 to 307, so no two threads share a row and 8 times 8 inserts must
        // give 64.
        std::string id = std::to_string(t * 100 + i);
        EXPECT_FALSE(InsertRow(db, EventsTable, Event(id, id, "e")));
        UpdateRowFields(db, EventsTable, {{"is_sent", true}}, "id = ?", {id});
        auto [rows, err] = ListRows<EventForm>(db, EventsTable, "id = ?", {id}, "", 0, DESC);
        EXPECT_EQ(rows.size(), 1u);
      }
    });
  }
  // All threads must finish before the totals are read, and before `db` goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(Query(db, "SELECT count(*), sum(is_sent) FROM events_v1"),
            (std::vector<std::string>{"64|64"}));
  // Each update changed its row, so none was logged as changing nothing.
  EXPECT_EQ(LogText().find("no row updated"), std::string::npos);
}

using DBDeathTest = DBTest;

TEST_F(DBDeathTest, VanishedFileEndsTheProcessAtTheNextRowOperation) {
  DB db(kConfDir, kDbPath);
  db.init();
  InsertRow(db, EventsTable, Event("1", "1", "e"));
  // The open handle keeps working on the removed file, so SQLite alone would not notice the loss.
  // The check before each row operation is what ends the process.
  std::filesystem::remove(Host("conf/tolva_mgr.db"));
  // Runs in a child process, so the test goes on afterwards. The empty pattern accepts any
  // standard error output, because the message goes to the log file.
  EXPECT_EXIT(ListRows<EventForm>(db, EventsTable, "", {}, "", 0, DESC),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(InsertRow(db, EventsTable, Event("2", "2", "e")), ::testing::ExitedWithCode(1), "");
  // The child writes this line into the log file, and the test expects the parent's process id in
  // it.
  EXPECT_NE(LogText().find("[FATAL] tolvamgr[" + std::to_string(getpid()) +
                           "] [Database] Shutdown due to precheck failures. Data recovery is "
                           "needed: "),
            std::string::npos);
}

TEST_F(DBDeathTest, FailedUpdatesAndUnreadableRowsEndTheProcess) {
  DB db(kConfDir, kDbPath);
  db.init();
  // An update naming an unknown column ends the process in this form, whereas failed inserts and
  // deletes return their error.
  EXPECT_EXIT(UpdateRowFields(db, EventsTable, {{"nosuch", int64_t{1}}}, "", {}),
              ::testing::ExitedWithCode(1), "");
  EXPECT_NE(LogText().find("[FATAL] tolvamgr[" + std::to_string(getpid()) +
                           "] [Database] failed to execute sql, err: no such column: nosuch"),
            std::string::npos);
  // The answering form gives the same failure to its caller and the process goes on.
  Error failed = TryUpdateRowFields(db, EventsTable, {{"nosuch", int64_t{1}}}, "", {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "no such column: nosuch");
  EXPECT_FALSE(TryUpdateRowFields(db, EventsTable, {{"is_sent", true}}, "", {}));
  // A brand beyond its 8 bits cannot be read into the record.
  Statement raw(db.GetDBInst(),
                "INSERT INTO events_v1 VALUES ('1', '1', 300, 0, 0, 'n', 'm', '{}', 0, 0)");
  // Raw SQL gets 300 into the table because the column is a plain INTEGER without a range check;
  // the record's 8-bit field stops at 255.
  ASSERT_TRUE(raw.Run());
  EXPECT_EXIT(ListRows<EventForm>(db, EventsTable, "", {}, "", 0, DESC),
              ::testing::ExitedWithCode(1), "");
  // Columns are counted from 0, so column 2 is brand, after id and timestamp.
  EXPECT_NE(LogText().find("[Database] scan values from row failed: value 300 of column 2"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvamgr::db

// The event routes over the real event manager and its SQLite history, requests passed
// through a router as the server mounts them.
#include "mgr/api/external/events/event_handler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/common/httpserver/router.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/testing/manager_files.h"
#include "mgr/internal/usecases/service_usecase.h"

namespace tolvamgr::api::external::events {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The manager's clock is fixed at this time, so stored timestamps lie a known distance before or
// after now.
constexpr uint64_t kNow = 1766100000;

struct Answer {
  unsigned status;
  std::string body;
};

// gtest builds a new fixture for each test, so the constructor seeds the same five events every
// time and no test depends on another's deletions.
class EventHandlerTest : public tolvamgr::testing::ManagerFilesTest {
 protected:
  EventHandlerTest() {
    auto conn = DialFakeEngine();
    repo_ = std::make_unique<raid::resource::CommonRepo>(quorvex::NewTolvaAPIClient(conn));
    // The manager is the real one over the test database; its now_seconds option returns kNow,
    // which makes the cut-off of a deletion without an end time predictable.
    manager_ = std::make_unique<event::EventManager>(
        database_, std::make_shared<event::SyncRecord<mgrconfig::MGRConfig>>(conf_),
        std::make_shared<event::RebootView<usecases::ServiceUsecase>>(
            std::make_shared<usecases::ServiceUsecase>(*repo_, nullptr)),
        std::make_shared<event::EventInfoView<usecases::EventUsecase>>(
            std::make_shared<usecases::EventUsecase>(*repo_)),
        event::EventManagerOptions{.now_seconds = [] { return kNow; }});
    store_ = std::make_unique<ManagedEvents>(*manager_);
    handler_ = std::make_unique<EventHandler>(*store_);
    // Turns a member function into a router handler. It captures the fixture and reads handler_ at
    // each call, so the fixture must be alive while requests are served.
    auto bind = [this](void (EventHandler::*m)(httpserver::HttpContext&)) {
      return [this, m](httpserver::HttpContext& c) { (handler_.get()->*m)(c); };
    };
    router_.Handle("GET", "/events", {bind(&EventHandler::GetEventList)});
    router_.Handle("DELETE", "/events", {bind(&EventHandler::DeleteEvents)});
    // This path also fits the :uuid pattern, and the deletion test relies on the fixed route
    // winning. GET has no such route, so GET /events/all reaches GetEvent and is refused as a bad
    // number.
    router_.Handle("DELETE", "/events/all", {bind(&EventHandler::DeleteAllEvents)});
    router_.Handle("GET", "/events/:uuid", {bind(&EventHandler::GetEvent)});
    router_.Handle("DELETE", "/events/:uuid", {bind(&EventHandler::DeleteEvent)});
    // RAID 11 (info), 12 (warning), 13 (error), 15 (fatal); task 14 (error).
    Store(11, kNow - 40, ::tolvamgr::common::EC_RAID, ::tolvamgr::common::ES_INFO,
          "PD ${pd} came online on ${pd}", R"({"pd":"3"})");
    // No parameters are given for ${missing}, which lets a test see what becomes of an unfilled
    // placeholder.
    Store(12, kNow - 30, ::tolvamgr::common::EC_RAID, ::tolvamgr::common::ES_WARN,
          "hot ${missing}");
    Store(13, kNow - 20, ::tolvamgr::common::EC_RAID, ::tolvamgr::common::ES_ERR, "DG failed");
    // The only event that is not RAID: it shows which routes are limited to RAID and which are
    // not.
    Store(14, kNow - 10, ::tolvamgr::common::EC_TASK, ::tolvamgr::common::ES_ERR, "task failed");
    // Lies 100 seconds after the fixed now, so a deletion that stops at now must leave it.
    Store(15, kNow + 100, ::tolvamgr::common::EC_RAID, ::tolvamgr::common::ES_FATAL, "later");
  }

  // Writes the row straight into the table, so a test can choose ids, timestamps and categories
  // freely without going through the manager.
  void Store(uint64_t id, uint64_t timestamp, ::tolvamgr::common::EventCategory category,
             ::tolvamgr::common::EventSeverity severity, const std::string& message,
             const std::string& params = "{}") {
    db::EventForm form;
    form.Id = std::to_string(id);
    form.Timestamp = std::to_string(timestamp);
    form.Category = category;
    form.Severity = severity;
    form.Name = "n";
    form.Message = message;
    form.Params = params;
    // ASSERT_ macros return from the enclosing function and so need a void one; a constructor
    // could not hold this check. A failed insert leaves only Store, and the constructor carries on
    // with the next event.
    ASSERT_FALSE(db::InsertRow(database_, db::EventsTable, form));
  }

  Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    // Beast writes HTTP/1.1 as the version number 11.
    httpserver::Request request{httpserver::http::string_to_verb(method), target, 11};
    request.body() = body;
    httpserver::BeastHttpContext ctx(std::move(request), "127.0.0.1",
                                     services::Context::Background());
    router_.Serve(ctx);
    // The status and body are copied out because the context ends with this call.
    return {ctx.ResponseStatus(), ctx.Res().body()};
  }
  // Keeps the order of the answer, so callers can check that the newest event comes first.
  std::vector<std::string> ListedIds(const std::string& query = "") {
    Answer got = Do("GET", "/events" + query);
    EXPECT_EQ(got.status, 200u) << got.body;
    // The status check above does not stop the test, so a refusal, whose body is a bare string,
    // still gets this far.
    Json answer = Json::parse(got.body);
    std::vector<std::string> ids;
    for (const Json& e : answer["data"]) ids.push_back(e["uuid"]);
    return ids;
  }
  // Reads through the manager instead of the list route, which would hide the task event. Sorting
  // makes the result independent of the manager's order; it is by text, which matches number order
  // here because the ids all have two digits.
  std::vector<std::string> StoredIds() {
    std::vector<std::string> ids;
    for (const ::tolvamgr::common::Event& e : manager_->GetEvents().value)
      ids.push_back(std::to_string(e.Id));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Members are destroyed in reverse order, so the handler, the store and the manager each go
  // before the object they refer to. Keep this order when adding a member.
  std::unique_ptr<raid::resource::CommonRepo> repo_;
  std::unique_ptr<event::EventManager> manager_;
  std::unique_ptr<ManagedEvents> store_;
  std::unique_ptr<EventHandler> handler_;
  httpserver::Router router_;
};

TEST_F(EventHandlerTest, ListsRaidEventsOfAtLeastTheSeverityNewestFirst) {
  using Ids = std::vector<std::string>;
  // Event 14 is absent because it is a task event, though no category was asked for.
  EXPECT_EQ(ListedIds(), (Ids{"15", "13", "12", "11"}));
  // Upper and lower case do not matter in either filter. Warning is the lowest severity let
  // through, so only the info event 11 drops out.
  EXPECT_EQ(ListedIds("?category=Raid&severity=WARNING"), (Ids{"15", "13", "12"}));
  // The start is exclusive: event 12 was stored at exactly kNow - 30 and is not listed.
  EXPECT_EQ(ListedIds("?start_ts=" + std::to_string(kNow - 30)), (Ids{"15", "13"}));
  // Event 15 has the severity asked for but sits exactly on the start, so nothing is left.
  EXPECT_EQ(ListedIds("?severity=fatal&start_ts=" + std::to_string(kNow + 100)), Ids{});

  Answer one = Do("GET", "/events/11");
  EXPECT_EQ(one.body, R"({"code":0,"data":{"uuid":"11","category":"raid","severity":"info",)"
                      R"("message":"PD 3 came online on 3","is_checked":false,"timestamp":)" +
                          std::to_string(kNow - 40) + "}}");
  // Reading by id has no category limit, so the task event is found.
  EXPECT_EQ(Json::parse(Do("GET", "/events/14").body)["data"]["category"], "task");
  // A placeholder without a parameter stays in the message as it was written.
  EXPECT_EQ(Json::parse(Do("GET", "/events/12").body)["data"]["message"], "hot ${missing}");
}

// The row with both category=foo and severity=warn pins the order of the checks: only the category
// is reported.
TEST_F(EventHandlerTest, RefusalsAnswerInTheCheckOrder) {
  const struct {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* answer;
  } cases[] = {
      {"GET", "/events?category=task", "", 400, R"("invalid specific category of event: task")"},
      {"GET", "/events?category=foo&severity=warn", "", 400,
       R"("invalid specific category of event: unknown")"},
      {"GET", "/events?category=all", "", 400, R"("invalid specific category of event: unknown")"},
      {"GET", "/events?severity=warn", "", 400, R"("invalid specific severity of event: unknown")"},
      {"GET", "/events?start_ts=abc", "", 400,
       R"("invalid start timestamp: failed to parse string: abc")"},
      {"GET", "/events/all", "", 400, R"("failed to parse string: all")"},
      {"GET", "/events/99", "", 200, R"({"code":600,"data":{}})"},
      {"DELETE", "/events/99", "", 200, R"({"code":600,"data":{}})"},
      {"DELETE", "/events/x1", "", 400, R"("failed to parse string: x1")"},
      {"DELETE", "/events", "[1]", 400, R"("the request body must be a JSON object")"},
      {"DELETE", "/events", R"({"start_time":-5})", 400,
       R"("start_time must be an unsigned number")"},
      {"DELETE", "/events", R"({"category":"task"})", 400,
       R"("invalid specific category of event: task")"},
      {"DELETE", "/events", R"({"severity":"bad"})", 400,
       R"("invalid specific severity of event: unknown")"},
  };
  for (const auto& c : cases) {
    // One database serves all rows, which works because a refused request must leave it unchanged;
    // the count after the loop checks that.
    Answer got = Do(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(got.body, c.answer) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_EQ(StoredIds().size(), 5u);  // nothing refused deleted anything
}

TEST_F(EventHandlerTest, DeletionsTakeTheirExactFilters) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(Do("DELETE", "/events", R"({"severity":"warning"})").body, R"({"code":0,"data":{}})");
  EXPECT_EQ(StoredIds(), (Ids{"11", "13", "14", "15"}));  // exactly warning, not worse
  // With no filter given, 11 and 13 go: both are RAID and older than kNow, whatever their
  // severity.
  EXPECT_EQ(Do("DELETE", "/events", "{}").body, R"({"code":0,"data":{}})");
  EXPECT_EQ(StoredIds(), (Ids{"14", "15"}));  // RAID events up to now; task and later kept
  // Deleting by id reaches the task event that the filtered deletion just left alone.
  EXPECT_EQ(Do("DELETE", "/events/14").body, R"({"code":0,"data":{}})");
  EXPECT_EQ(StoredIds(), (Ids{"15"}));
  // Even event 15, later than the fixed now, goes: this route has no time limit.
  EXPECT_EQ(Do("DELETE", "/events/all").body, R"({"code":0,"data":{}})");
  EXPECT_EQ(StoredIds(), Ids{});
  EXPECT_EQ(Do("GET", "/events").body, R"({"code":0,"data":[]})");
}

TEST_F(EventHandlerTest, ADeletionTheDatabaseRefusesAnswers500WithItsText) {
  // This must be the very file the manager uses. sqlite3_open creates a missing file, so a wrong
  // path could open without error and lock nothing that matters.
  fs::path file = t_.folder() / "drive_c" / "Program Files" / "Quorvex Management Console" /
                  "conf" / "tolva_mgr.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // A second connection takes the exclusive lock, so the manager's own statements fail with
  // SQLite's "locked" text.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Both routes get the same body, though only the filtered deletion reads it.
  for (const char* target : {"/events", "/events/all"}) {
    Answer got = Do("DELETE", target, "{}");
    EXPECT_EQ(got.status, 500u) << target;
    EXPECT_NE(got.body.find("locked"), std::string::npos) << target << " " << got.body;
  }
  // The lock must be released before StoredIds, whose read would otherwise be refused as well.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(StoredIds().size(), 5u);
}

// An event that cannot be read answers as a missing one, code 600, on both :uuid routes; the
// list answers 500 with the text and nothing is deleted.
TEST_F(EventHandlerTest, AnEventReadTheDatabaseRefusesAnswersCode600) {
  fs::path file = t_.folder() / "drive_c" / "Program Files" / "Quorvex Management Console" /
                  "conf" / "tolva_mgr.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // The lock keeps out readers too, so the lookup itself fails although event 13 exists.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // DELETE looks the event up first, so it stops at the same failed read as GET and never tries to
  // delete.
  for (const char* method : {"GET", "DELETE"}) {
    Answer got = Do(method, "/events/13");
    EXPECT_EQ(got.status, 200u) << method;
    EXPECT_EQ(got.body, R"({"code":600,"data":{}})") << method;
  }
  // The list does not go through FindEvent, so the same failed read shows here as an internal
  // error.
  EXPECT_EQ(Do("GET", "/events").status, 500u);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Once the lock is gone all five events are still there, 13 included.
  EXPECT_EQ(StoredIds().size(), 5u);
}

}  // namespace
}  // namespace tolvamgr::api::external::events

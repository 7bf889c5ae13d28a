// The event routes over the real event manager and its events table in SQLite.
#include "mgr/api/web/events/event_handler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::events {
namespace {

using Json = nlohmann::ordered_json;
namespace core = ::tolvamgr::common;

// The refused-write test spells this folder again under the test machine's drive_c to open the
// same database file, so the two paths must change together.
constexpr char kDir[] = "C:\\Program Files\\Quorvex Management Console\\conf";
using namespace ::tolvamgr::testing;  // the manager's file paths
// Compared as text with a dumped answer. The ordered JSON type keeps the keys in the order of the
// body, so their order here counts too.
constexpr char kNoContent[] = R"({"code":0,"data":null,"metadata":null})";
// The manager's clock is pinned to this value and every stored event is dated before it, so a
// deletion whose end is 0 (now) reaches them all.
constexpr uint64_t kNow = 1766100000;

// Counts the announcements that the event list changed.
class EventListNews : public notifier::Listener {
 public:
  std::shared_ptr<notifier::ContentChan> ReceiveChan() override { return queue_; }
  // Drains what is queued without waiting and adds the matches to a running total. The total never
  // goes back to zero, so a test takes a count before the action and compares the next one with
  // it.
  int Count() {
    while (auto content = queue_->TryGet()) {
      // The type is tested first because any_cast throws when the data holds another type; the &&
      // keeps it from being tried on other announcements.
      if ((*content)->Type == core::NT_RESOURCE_CHANGED &&
          std::any_cast<core::ResourceType>((*content)->Data) == core::MGR_EVENT) {
        ++count_;
      }
    }
    return count_;
  }

 private:
  std::shared_ptr<notifier::ContentChan> queue_ = std::make_shared<notifier::ContentChan>(100);
  int count_ = 0;
};

using Route = void (EventHandler::*)(HttpContext&);

// Each test starts with four events, ids 1 to 4 from oldest to newest. The members are declared in
// order of dependence: the machine comes before the database that lives on it, and the manager,
// store and handler follow, each used by the next. Destruction runs the other way, so no reference
// outlives its target.
class EventHandlerTest : public ::testing::Test {
 protected:
  EventHandlerTest() {
    log::New(kLogPath, log::OptNoStderr);
    // Has to run before the first Store, which inserts into the events table.
    database_.init();
    notifier_->Listen(news_, {core::NT_RESOURCE_CHANGED});
    event::EventManagerOptions options;
    options.now_seconds = [] { return kNow; };
    // A plain pointer: the fixture keeps ownership, and notifier_ is declared before mgr_ so that
    // it is destroyed after it.
    options.notifier = notifier_.get();
    // Only the queries and writes run here; the copying loop and its collaborators do not.
    mgr_ = std::make_unique<event::EventManager>(database_, nullptr, nullptr, nullptr, options);
    store_ = std::make_unique<ManagerEvents>(*mgr_);
    handler_ = std::make_unique<EventHandler>(*store_);
    // id, time, category, severity
    Store(1, kNow - 300, core::EC_RAID, core::ES_INFO);
    Store(2, kNow - 200, core::EC_RAID, core::ES_WARN);
    Store(3, kNow - 100, core::EC_TASK, core::ES_ERR);
    Store(4, kNow - 50, core::EC_RAID, core::ES_CRIT);
  }
  // Writes the row straight into the table, not through the manager. It returns void because
  // ASSERT_FALSE needs that, which also lets the constructor call it.
  void Store(uint64_t id, uint64_t timestamp, core::EventCategory category,
             core::EventSeverity severity) {
    db::EventForm form;
    form.Id = std::to_string(id);
    form.Timestamp = std::to_string(timestamp);
    form.Brand = 1;
    form.Category = category;
    form.Severity = severity;
    form.Name = "qx.raid.pd.state_failed";
    form.Params = R"({"pd_id":"3"})";
    ASSERT_FALSE(db::InsertRow(database_, db::EventsTable, form));
  }
  // Calls the handler method directly, with no router or layers between. The verb and path are
  // therefore the same for every route, and the method pointer alone picks what runs.
  Json Call(Route route, const std::string& body = "", const std::string& id = "") {
    httpserver::Request req{httpserver::http::verb::post, "/api/v1/events", 11};
    req.body() = body;
    httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
    // Supplies the path parameter a router would have taken from the URL. Routes without an id get
    // an empty one.
    c.Start(nullptr, {{"id", id}});
    (handler_.get()->*route)(c);
    return Json::parse(c.Res().body());
  }
  // Gives the ids in answer order, so comparisons check the sorting as well. Null data loops zero
  // times and gives an empty list, the same as an empty array.
  std::vector<std::string> ListIds(Route route, const Json& request) {
    Json answer = Call(route, request.dump());
    EXPECT_EQ(answer["code"], 0) << answer.dump();
    std::vector<std::string> ids;
    for (const Json& row : answer["data"]) ids.push_back(row["id"]);
    return ids;
  }
  std::vector<std::string> All() { return ListIds(&EventHandler::GetEventList, Json::object()); }

  sim::TestMachine t_;
  db::DB database_{kDir, kDbPath};
  std::unique_ptr<notifier::Notifier> notifier_ = notifier::NewNotifier();
  std::shared_ptr<EventListNews> news_ = std::make_shared<EventListNews>();
  std::unique_ptr<event::EventManager> mgr_;
  std::unique_ptr<ManagerEvents> store_;
  std::unique_ptr<EventHandler> handler_;
};

using Ids = std::vector<std::string>;

TEST_F(EventHandlerTest, ListNewestFirstWithFilters) {
  EXPECT_EQ(All(), Ids({"4", "3", "2", "1"}));
  struct Case {
    Json filter;
    Ids ids;
  };
  // Severity error or critical picks events 3 and 4. The time range includes both ends: kNow - 200
  // is event 2 and kNow - 100 is event 3, and both are listed.
  const Case cases[] = {
      {{{"severity", {{"operator", "in"}, {"values", {"error", "critical"}}}}}, {"4", "3"}},
      {{{"category", {{"operator", "in"}, {"values", {"task"}}}}}, {"3"}},
      {{{"timestamp", {{"operator", "in"}, {"values", {kNow - 200, kNow - 100}}}}}, {"3", "2"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ListIds(&EventHandler::GetEventList, {{"filter", k.filter}}), k.ids)
        << k.filter.dump();
  }
  Json one = Call(&EventHandler::GetEvent, "", "2")["data"];
  EXPECT_EQ(one["severity"], "warning");
  EXPECT_EQ(one["category"], "raid");
  EXPECT_EQ(one["timestamp"], kNow - 200);
  // The parameters are stored as JSON text but come back as an object that can be indexed.
  EXPECT_EQ(one["params"]["pd_id"], "3");
  Json options = Call(&EventHandler::EventListFilterOptions)["data"];
  EXPECT_EQ(options["severity"]["options"],
            Json({"info", "warning", "error", "critical", "fatal"}));
  // Holds for a null value and also for an absent key, since indexing a non-const JSON object with
  // a missing key gives null.
  EXPECT_TRUE(options["timestamp"]["options"].is_null());
}

TEST_F(EventHandlerTest, MissingAndBadIds) {
  const std::string notFound = "the mgr server could not find the requested resource";
  Json get = Call(&EventHandler::GetEvent, "", "42");
  // The same missing event has code 200 when read but 600 when acknowledged or deleted; the
  // message is equal in both.
  EXPECT_EQ(get["code"], 200);
  EXPECT_EQ(get["metadata"]["err_msg"], notFound);
  for (Route route : {&EventHandler::CheckEvent, &EventHandler::DeleteEvent}) {
    Json answer = Call(route, "", "42");
    EXPECT_EQ(answer["code"], 600);
    EXPECT_EQ(answer["metadata"]["err_msg"], notFound);
    EXPECT_EQ(Call(route, "", "abc")["metadata"]["err_msg"], "failed to parse string: abc");
  }
}

TEST_F(EventHandlerTest, AcknowledgeOneAndAll) {
  ASSERT_EQ(Call(&EventHandler::CheckEvent, "", "2").dump(), kNoContent);
  EXPECT_EQ(ListIds(&EventHandler::GetUncheckedEventList, Json::object()), Ids({"4", "3", "1"}));
  // Taken after the single acknowledgement, so any announcement from that one is already counted.
  int before = news_->Count();
  ASSERT_EQ(Call(&EventHandler::CheckAllEvents).dump(), kNoContent);
  EXPECT_EQ(ListIds(&EventHandler::GetUncheckedEventList, Json::object()), Ids{});
  // Three events were still unacknowledged (4, 3 and 1), yet one announcement is expected for the
  // whole call, not one per event.
  EXPECT_EQ(news_->Count(), before + 1) << "the browsers are told the list changed";
}

// Another connection holding the database's write lock (reads still pass, so the item routes
// find their event): the acknowledgement or deletion answers 200 with the database's text,
// nothing changes, nobody is told the list changed and the process goes on.
TEST_F(EventHandlerTest, AWriteTheDatabaseRefusesAnswersItsText) {
  std::filesystem::path file = t_.folder() / "drive_c" / "Program Files" /
                               "Quorvex Management Console" / "conf" / "tolva_mgr.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once. A plain BEGIN would wait for the first write and block
  // nothing.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  int before = news_->Count();
  const std::pair<Route, const char*> writes[] = {
      {&EventHandler::CheckEvent, "2"},
      {&EventHandler::CheckAllEvents, ""},
      {&EventHandler::DeleteEvent, "2"},
  };
  for (const auto& [route, id] : writes) {
    Json answer = Call(route, "", id);
    EXPECT_EQ(answer["code"], 200) << answer.dump();
    EXPECT_EQ(answer["metadata"]["err_msg"], "database is locked") << answer.dump();
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(news_->Count(), before);
  EXPECT_EQ(All(), Ids({"4", "3", "2", "1"}));
  EXPECT_EQ(ListIds(&EventHandler::GetUncheckedEventList, Json::object()),
            Ids({"4", "3", "2", "1"}));
}

TEST_F(EventHandlerTest, DeleteByFilter) {
  struct Case {
    std::string body;
    std::string refusal;  // "" when accepted
    Ids left;
  };
  // The cases run in order on one table, so each expected list builds on the one before. The three
  // refusals leave all four events and the warning case removes 2. Raid up to kNow - 100 then
  // removes only 1, because 4 is raid but dated kNow - 50 and 3 is a task. The empty body has no
  // filter and removes the rest.
  const Case cases[] = {
      {R"({"category":"all"})",
       "invalid specific category of event: unknown",
       {"4", "3", "2", "1"}},
      {R"({"severity":"all"})",
       "invalid specific severity of event: unknown",
       {"4", "3", "2", "1"}},
      {R"({"start_time":"x"})", "?", {"4", "3", "2", "1"}},
      // Equality, not a threshold: only the warning goes.
      {R"({"severity":"Warning"})", "", {"4", "3", "1"}},
      {R"({"category":"raid","end_time":)" + std::to_string(kNow - 100) + "}", "", {"4", "3"}},
      {"", "", {}},
  };
  for (const Case& k : cases) {
    Json answer = Call(&EventHandler::DeleteEvents, k.body);
    if (k.refusal.empty()) {
      EXPECT_EQ(answer.dump(), kNoContent) << k.body;
    } else {
      EXPECT_EQ(answer["code"], 201) << k.body;
      // A "?" checks the code alone and leaves the parser's wording open.
      if (k.refusal != "?") {
        EXPECT_EQ(answer["metadata"]["err_msg"], k.refusal);
      }
    }
    EXPECT_EQ(All(), k.left) << k.body;
  }
  // The last case emptied the table, so without a new row deleting everything would prove nothing.
  Store(9, kNow - 1, core::EC_RAID, core::ES_INFO);
  ASSERT_EQ(Call(&EventHandler::DeleteAllEvents).dump(), kNoContent);
  EXPECT_EQ(All(), Ids{});
}

}  // namespace
}  // namespace tolvamgr::api::web::events

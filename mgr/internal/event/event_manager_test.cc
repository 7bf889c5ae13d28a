// The event manager over the real manager database and configuration file on a simulated
// machine, with the engine served by a fake engine on 127.0.0.1 through the real use cases.
#include "mgr/internal/event/event_manager.h"

#include <gtest/gtest.h>

#include <set>

#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/event/engine_catalogue.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/task/manager_event_types.h"
#include "mgr/internal/testing/manager_files.h"
#include "mgr/internal/usecases/service_usecase.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::event {
namespace {

using services::Context;

// The tests drive an event manager by hand, through Tick, Run, LogEvent and its queries, and then
// look at three traces: the rows in the events table, the number of calls the fake engine received
// and the announcements the recorder holds. The fixture connects the fake engine, starts the
// recorder and serves a catalogue before a test body runs; a test adds its own event list before
// the tick that copies it. Managers made by the fixture share one database, one configuration and
// one clock, so a second manager behaves like a restarted process. Two tests need none of this and
// check type tables directly.
constexpr uint64_t kNow = 1766100000;

// Records every announcement it is offered.
class Recorder : public notifier::Listener {
 public:
  std::shared_ptr<notifier::ContentChan> ReceiveChan() override { return queue_; }
  // "event:<name>" and "changed:<type>", in order of arrival.
  std::vector<std::string> Take() {
    // Taking empties the queue, so each call returns only what arrived since the previous one. The
    // tests rely on this to tell the announcements of one step from those of the next.
    std::vector<std::string> seen;
    while (auto item = queue_->TryGet()) {
      const notifier::NotifyContent& c = **item;
      if (c.Type == common::NT_NEW_EVENT) {
        // The cast throws when the data is not of the type that the announcement kind promises, so
        // a wrong payload fails the test instead of being recorded.
        seen.push_back("event:" + std::any_cast<common::EventData>(c.Data).Name);
      } else if (c.Type == common::NT_RESOURCE_CHANGED) {
        seen.push_back("changed:" +
                       std::string(common::String(std::any_cast<common::ResourceType>(c.Data))));
      }
    }
    return seen;
  }

 private:
  std::shared_ptr<notifier::ContentChan> queue_ = std::make_shared<notifier::ContentChan>(100);
};

class EventManagerTest : public tolvamgr::testing::ManagerFilesTest {
 protected:
  // The recorder listens before any manager exists, so no announcement can slip past it. The
  // repository is built in the body because it needs the dialled connection first.
  EventManagerTest() {
    auto conn = DialFakeEngine();
    repo_ = std::make_unique<raid::resource::CommonRepo>(quorvex::NewTolvaAPIClient(conn));
    notifier_->Listen(recorder_, {common::NT_RESOURCE_CHANGED, common::NT_NEW_EVENT});
    ServeCatalogue();
  }

  // Builds a new manager with no progress of its own over the fixture's shared state. The clock
  // captures the fixture and the notifier is passed as a raw pointer, so a manager must not
  // outlive the fixture; the tests keep theirs in locals, which end first.
  std::unique_ptr<EventManager> NewManager() {
    EventManagerOptions options;
    options.now_seconds = [this] { return now_; };
    options.notifier = notifier_.get();
    return std::make_unique<EventManager>(
        database_, std::make_shared<SyncRecord<mgrconfig::MGRConfig>>(conf_),
        std::make_shared<RebootView<usecases::ServiceUsecase>>(
            std::make_shared<usecases::ServiceUsecase>(*repo_, nullptr)),
        std::make_shared<EventInfoView<usecases::EventUsecase>>(
            std::make_shared<usecases::EventUsecase>(*repo_)),
        options);
  }

  // Engine type 20003 (a drive failed, error) and 20010 (a drive came online, info).
  void ServeCatalogue() {
    tvapi::EventJsonReply reply;
    // The parts of the key matter: the first gives the brand, the second the category, and the
    // rest, here "pd.state_failed", becomes the event's name.
    auto& failed = (*reply.mutable_eventjson_map())["qx.raid.pd.state_failed"];
    failed.set_code(20003);
    failed.set_severity("error");
    (*failed.mutable_messages())["0"] = "PD ${pd_id} failed";
    auto& online = (*reply.mutable_eventjson_map())["qx.raid.pd.state_online"];
    online.set_code(20010);
    online.set_severity("info");
    (*online.mutable_messages())["0"] = "PD ${pd_id} online";
    engine_.SetReply("EventJson", reply);
  }
  struct EngineEvent {
    uint64_t id, type;
  };
  // Replaces the whole list the engine serves. The list may hold events that were copied before,
  // which leaves it to the manager to skip them.
  void ServeEvents(std::initializer_list<EngineEvent> events) {
    tvapi::EventListReply reply;
    for (const EngineEvent& e : events) {
      auto* info = reply.add_event_list();
      info->set_id(e.id);
      // Each event gets its own time, derived from its id: event 6 is stamped kNow - 100 + 6,
      // which is kNow - 94.
      info->set_epoch(kNow - 100 + e.id);
      info->set_event_type(e.type);
      (*info->mutable_event_keys())["pd_id"] = std::to_string(e.id);
    }
    engine_.SetReply("EventList", reply);
  }
  // Reads the table directly, so the checks on stored rows do not depend on the manager's own
  // queries.
  std::vector<db::EventForm> Rows() {
    auto [rows, err] =
        db::ListRows<db::EventForm>(database_, db::EventsTable, "", {}, "id", 0, db::ASC);
    // A fatal assertion cannot be used here because the function returns a value; a failed read is
    // recorded and the rows are returned anyway.
    EXPECT_FALSE(err);
    return rows;
  }
  // Puts a row in the table behind the manager's back, so it causes no announcement and the test
  // chooses the id and time freely.
  void Store(const std::string& id, const std::string& timestamp, common::EventCategory category,
             common::EventSeverity severity, const std::string& name = "n") {
    db::EventForm form;
    form.Id = id;
    form.Timestamp = timestamp;
    form.Category = category;
    form.Severity = severity;
    form.Name = name;
    // Parameters must be a JSON object, even an empty one: a row without one is left out of the
    // manager's answers.
    form.Params = "{}";
    ASSERT_FALSE(db::InsertRow(database_, db::EventsTable, form));
  }
  // Keeps the order of the answer, so comparing ids also checks the sorting.
  static std::vector<uint64_t> Ids(const std::vector<common::Event>& events) {
    std::vector<uint64_t> ids;
    for (const common::Event& e : events) ids.push_back(e.Id);
    return ids;
  }

  std::unique_ptr<raid::resource::CommonRepo> repo_;
  std::unique_ptr<notifier::Notifier> notifier_ = notifier::NewNotifier();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Context ctx_ = Context::Background();
  uint64_t now_ = kNow;
};

TEST(EngineCatalogueTest, KeysVersionsAndSeverityWords) {
  // Words match by exact case: "error" is known but "Error" is not. The word "all" is accepted and
  // reads as info.
  struct Case {
    const char* word;
    common::EventSeverity severity;
  } words[] = {{"info", common::ES_INFO},     {"warning", common::ES_WARN},
               {"error", common::ES_ERR},     {"critical", common::ES_CRIT},
               {"fatal", common::ES_FATAL},   {"all", common::ES_INFO},
               {"Error", common::ES_UNKNOWN}, {"", common::ES_UNKNOWN}};
  for (const Case& c : words) EXPECT_EQ(SeverityFromWord(c.word), c.severity) << c.word;

  // Each entry probes one rule: two message versions give two types, an unfamiliar second part
  // still gives a type, a foreign first part or a key without dots gives none, and a version that
  // is no number is dropped while its neighbour stays.
  std::map<std::string, raid::resource::EventType> catalogue = {
      {"qx.raid.pd.state_failed", {20003, "error", {{"0", "failed"}, {"1", "failed v1"}}}},
      {"qx.host.gpu.lost", {30001, "critical", {{"0", "gpu lost"}}}},
      {"mgr.raid.pd.other", {40001, "info", {{"0", "not the engine's"}}}},
      {"nodots", {40002, "info", {{"0", "no parts"}}}},
      {"qx.raid.dg.rebuild", {20100, "info", {{"x", "no version number"}, {"2", "v2"}}}},
  };
  auto types = ConvertEngineCatalogue(catalogue);
  std::vector<uint64_t> codes;
  for (const auto& [code, type] : types) codes.push_back(code);
  // The version is appended to the engine's code: 20003 with version 1 gives 200031, and 20100
  // with version 2 gives 201002. Codes 40001 and 40002 leave no trace.
  EXPECT_EQ(codes, (std::vector<uint64_t>{200030, 200031, 201002, 300010}));
  EXPECT_EQ(types[200031].Name, "pd.state_failed");
  EXPECT_EQ(types[200031].Message, "failed v1");
  EXPECT_EQ(types[200031].Category, common::EC_RAID);
  EXPECT_EQ(types[200031].Severity, common::ES_ERR);
  EXPECT_EQ(types[200031].Brand, common::EB_QX);
  // The second part, "host", maps to no category, yet the type is kept and named from the
  // remaining parts.
  EXPECT_EQ(types[300010].Category, common::EC_UNKNOWN);
  EXPECT_EQ(types[300010].Name, "gpu.lost");
}

TEST(ManagerEventTypesTest, FiftyPairsOfTaskResults) {
  const auto& types = task::ManagerEventTypes();
  ASSERT_EQ(types.size(), 100u);
  std::set<uint64_t> codes;
  for (const common::EventType& type : types) {
    codes.insert(type.Code);
    EXPECT_GE(type.Code, 1000u);
    EXPECT_LE(type.Code, 1105u);
    EXPECT_EQ(type.Brand, common::EB_MGR);
    EXPECT_EQ(type.Category, common::EC_TASK);
    // Parity decides the outcome: 1078 is a success and has severity info, while 1079 is its
    // failure and has severity error.
    bool success = type.Code % 2 == 0;
    EXPECT_EQ(type.Severity, success ? common::ES_INFO : common::ES_ERR) << type.Code;
    std::string suffix = success ? ".success" : ".failed";
    EXPECT_EQ(type.Name.rfind("task_result.", 0), 0u) << type.Name;
    EXPECT_EQ(type.Name.substr(type.Name.size() - suffix.size()), suffix) << type.Name;
    // A failure's message needs the placeholder because the error text arrives as the parameter
    // "error" when the event is logged.
    if (!success) {
      EXPECT_NE(type.Message.find("${error}"), std::string::npos) << type.Code;
    }
  }
  // The set drops duplicates, so its size proves the codes distinct. The range from 1000 to 1105
  // has 106 codes, which leaves six without a type, among them the three checked next.
  EXPECT_EQ(codes.size(), 100u);
  EXPECT_FALSE(codes.count(1044) || codes.count(1045) || codes.count(1088));
  auto start = std::find_if(types.begin(), types.end(), [](auto& t) { return t.Code == 1078; });
  // Must be fatal, since the end iterator may not be dereferenced below.
  ASSERT_NE(start, types.end());
  EXPECT_EQ(start->Name, "task_result.start_consistency_check.success");
  EXPECT_EQ(start->Message, "Manual task of consistency check was successfully started.");
}

// The first tick takes the catalogue, the second the stored last id, the third copies what
// lies after it; copying again, or after a restart, stores nothing twice.
TEST_F(EventManagerTest, EngineEventsAfterTheLastIdBecomeRowsOnce) {
  // With 5 as the last id, events 4 and 5 count as already copied and only 6 and 7 are new. It is
  // stored before the manager reads it on its second tick.
  conf_->SetEventLastSyncID(5);
  ServeEvents({{4, 20003}, {5, 20003}, {6, 20003}, {7, 20010}});
  auto manager = NewManager();
  manager->Tick(ctx_);
  EXPECT_EQ(engine_.Calls("EventJson"), 1);
  EXPECT_EQ(engine_.Calls("EventList"), 0);
  manager->Tick(ctx_);
  EXPECT_EQ(engine_.Calls("EventList"), 0);
  manager->Tick(ctx_);
  EXPECT_EQ(engine_.Calls("EventList"), 1);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // Row ids are checked for order only; the engine's own id shows up in the parameters instead.
  EXPECT_LT(std::stoull(rows[0].Id), std::stoull(rows[1].Id));
  EXPECT_EQ(rows[0].Name, "pd.state_failed");
  // The message is stored as a template with its placeholder unfilled; the value is kept apart in
  // the parameters.
  EXPECT_EQ(rows[0].Message, "PD ${pd_id} failed");
  EXPECT_EQ(rows[0].Params, R"({"pd_id":"6"})");
  EXPECT_EQ(rows[0].Timestamp, std::to_string(kNow - 94));
  EXPECT_EQ(rows[0].Severity, common::ES_ERR);
  EXPECT_EQ(rows[0].Category, common::EC_RAID);
  EXPECT_EQ(rows[1].Name, "pd.state_online");
  // The last id moves to the highest one copied and is kept in the configuration, which is where a
  // restarted manager finds it.
  EXPECT_EQ(conf_->GetEventLastSyncID(), 7u);
  // Only the error is announced on its own; the fetch announces one change.
  EXPECT_EQ(recorder_->Take(),
            (std::vector<std::string>{"event:pd.state_failed", "changed:event", "changed:event"}));

  // The same list is still served, but nothing in it lies above 7, so even the announcement for
  // the fetch as a whole stays away.
  manager->Tick(ctx_);
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_TRUE(recorder_->Take().empty());

  // A new process: the catalogue and the last id are read again, and only event 8 is new.
  ServeEvents({{5, 20003}, {6, 20003}, {7, 20010}, {8, 20010}});
  // The earlier manager still exists but is no longer ticked, so the new rows can only come from
  // this one.
  auto restarted = NewManager();
  for (int i = 0; i < 3; ++i) restarted->Tick(ctx_);
  rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Params, R"({"pd_id":"8"})");
  EXPECT_EQ(conf_->GetEventLastSyncID(), 8u);
}

TEST_F(EventManagerTest, NothingIsFetchedWhileTheEngineWaitsForAReboot) {
  tvapi::ServiceStatusReply reboot;
  reboot.set_need_reboot(true);
  engine_.SetReply("ServiceStatus", reboot);
  ServeEvents({{1, 20003}});
  auto manager = NewManager();
  // Four ticks are one more than the three steps to a copy need, so zero calls show that the
  // reboot flag held everything back, not that the manager was still on its way.
  for (int i = 0; i < 4; ++i) manager->Tick(ctx_);
  EXPECT_EQ(engine_.Calls("EventJson"), 0);
  EXPECT_EQ(engine_.Calls("EventList"), 0);

  // A failed status read counts as no reboot; a failed catalogue is asked again.
  engine_.SetError("ServiceStatus", grpc::StatusCode::UNAVAILABLE, "down");
  engine_.QueueError("EventJson", grpc::StatusCode::INTERNAL, "no catalogue");
  // The first tick gets the queued error, the second gets the catalogue, the third reads the last
  // id and the fourth copies the list: two catalogue calls and one list call.
  for (int i = 0; i < 4; ++i) manager->Tick(ctx_);
  EXPECT_EQ(engine_.Calls("EventJson"), 2);
  EXPECT_EQ(engine_.Calls("EventList"), 1);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(EventManagerTest, ManagerEventsTakeTheirTypeOrAnEmptyOne) {
  auto manager = NewManager();
  // The context is cancelled before the run starts, so Run adds the types and returns instead of
  // keeping the test waiting.
  auto [run, cancel] = Context::WithCancel(Context::Background());
  cancel();
  manager->Run(run);  // the table of the manager's types is added at every run start

  manager->LogEvent(1078, {});
  // Code 1044 has no type in the manager's table. The event is still stored, with its parameters,
  // under an empty type.
  manager->LogEvent(1044, {{"dg_id", "1"}});
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "task_result.start_consistency_check.success");
  EXPECT_EQ(rows[0].Brand, common::EB_MGR);
  EXPECT_EQ(rows[0].Category, common::EC_TASK);
  EXPECT_EQ(rows[0].Timestamp, std::to_string(kNow));
  EXPECT_EQ(rows[1].Name, "");
  EXPECT_EQ(rows[1].Message, "");
  // The typeless row carries the engine's brand although the manager logged it, so the brand alone
  // does not tell who logged an event.
  EXPECT_EQ(rows[1].Brand, common::EB_QX);
  EXPECT_EQ(rows[1].Category, common::EC_UNKNOWN);
  EXPECT_EQ(rows[1].Params, R"({"dg_id":"1"})");
  // A task event is announced whatever its severity; the typeless one is not.
  EXPECT_EQ(recorder_->Take(),
            (std::vector<std::string>{"event:task_result.start_consistency_check.success",
                                      "changed:event"}));

  // A parameter that is not valid UTF-8 (an engine's error text) is stored with a replacement
  // character instead of losing the event.
  manager->LogEvent(1079, {{"error", "bad \xff byte"}});
  rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // The one bad byte becomes EF BF BD, the UTF-8 form of U+FFFD, and the text around it is kept.
  EXPECT_EQ(rows[2].Params, "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

// Ids and times are compared and ordered as numbers: an id or time of more digits is the
// greater one, whatever its text says.
TEST_F(EventManagerTest, QueriesCompareIdsAndTimesAsNumbers) {
  auto manager = NewManager();
  // Ids pass from two to three digits and times from nine to ten at id 100. As text, "99" would
  // sort after "105" and "999999999" after "1000000000". Odd and even ids get different names.
  for (int id = 95; id <= 105; ++id) {
    Store(std::to_string(id), id < 100 ? "999999999" : "1000000000", common::EC_RAID,
          common::ES_ERR, id % 2 ? "dg.cc_completed_manual" : "vd.inconsist_found");
  }
  auto [cc, ccErr] =
      manager->GetEventsForCCReport({"dg.cc_completed_manual", "vd.inconsist_found"});
  ASSERT_FALSE(ccErr);
  // Eleven rows match but the report takes the ten newest, so 95 drops out. With the odd ids alone
  // only six match, and 95 is back.
  EXPECT_EQ(Ids(cc), (std::vector<uint64_t>{105, 104, 103, 102, 101, 100, 99, 98, 97, 96}));
  auto [odd, oddErr] = manager->GetEventsForCCReport({"dg.cc_completed_manual"});
  EXPECT_EQ(Ids(odd), (std::vector<uint64_t>{105, 103, 101, 99, 97, 95}));

  // The start is exclusive: rows timed exactly 999999999 are left out.
  auto [later, laterErr] = manager->GetEventsWithFilter(common::EC_ALL, common::ES_ALL, 999999999);
  EXPECT_EQ(Ids(later), (std::vector<uint64_t>{105, 104, 103, 102, 101, 100}));
  auto [recent, recentErr] =
      manager->GetRecentEventsWithAtLeastSeverity(1000000000, common::ES_ERR, 2);
  EXPECT_EQ(recent.size(), 2u);
  // Here the start is inclusive, unlike in the filter query: the six rows timed exactly 1000000000
  // all count.
  auto [unsent, unsentErr] = manager->GetEventsForSent(1000000000);
  EXPECT_EQ(unsent.size(), 6u);

  auto [one, oneErr] = manager->GetEvent(100);
  ASSERT_FALSE(oneErr);
  EXPECT_EQ(one.Timestamp, 1000000000u);
  // The end is inclusive, so rows 95 to 99 go and six remain. Compared as text, the later time
  // would also lie below this end and its rows would be lost.
  manager->DeleteEvents(common::EC_ALL, common::ES_ALL, 0, 999999999);
  EXPECT_EQ(Rows().size(), 6u);
}

TEST_F(EventManagerTest, FilterAndDeleteConditions) {
  auto manager = NewManager();
  Store("1", "100", common::EC_RAID, common::ES_INFO);
  Store("2", "200", common::EC_RAID, common::ES_ERR);
  Store("3", "300", common::EC_TASK, common::ES_CRIT);
  Store("4", "400", common::EC_TASK, common::ES_FATAL);
  Store("5", "500", common::EC_UNKNOWN, common::ES_WARN);

  // Severity is a minimum here and unknown works like all, for category as well. In the fifth case
  // row 3 fits category and severity, but its time of 300 is not later than the start, so only row
  // 4 is left.
  struct Filter {
    common::EventCategory category;
    common::EventSeverity severity;
    uint64_t start;
    std::vector<uint64_t> ids;
  } filters[] = {
      {common::EC_ALL, common::ES_ALL, 0, {5, 4, 3, 2, 1}},
      {common::EC_UNKNOWN, common::ES_UNKNOWN, 0, {5, 4, 3, 2, 1}},
      {common::EC_RAID, common::ES_ALL, 0, {2, 1}},
      {common::EC_ALL, common::ES_ERR, 0, {4, 3, 2}},
      {common::EC_TASK, common::ES_CRIT, 300, {4}},
      {common::EC_ALL, common::ES_ALL, 500, {}},
  };
  for (const Filter& f : filters) {
    auto [events, err] = manager->GetEventsWithFilter(f.category, f.severity, f.start);
    ASSERT_FALSE(err);
    EXPECT_EQ(Ids(events), f.ids) << int(f.category) << "/" << int(f.severity) << "/" << f.start;
  }

  // Deleting by severity takes that severity exactly.
  manager->DeleteEvents(common::EC_ALL, common::ES_ERR, 0, 1000);
  auto [left, leftErr] = manager->GetEvents();
  // Only row 2 goes. Rows 3 and 4 stay, although the same severity matched them as a minimum in
  // the filter above.
  EXPECT_EQ(Ids(left), (std::vector<uint64_t>{5, 4, 3, 1}));
  // End 0 means now; category unknown is a category of its own here.
  Store("6", std::to_string(kNow + 1), common::EC_UNKNOWN, common::ES_WARN);
  manager->DeleteEvents(common::EC_UNKNOWN, common::ES_ALL, 0, 0);
  auto [rest, restErr] = manager->GetEvents();
  EXPECT_EQ(Ids(rest), (std::vector<uint64_t>{6, 4, 3, 1}));

  manager->DeleteEvent(4);
  manager->CheckEvent(3);
  auto [unchecked, uncheckedErr] = manager->GetUncheckedEvents();
  EXPECT_EQ(Ids(unchecked), (std::vector<uint64_t>{6, 1}));
  // Sent and checked are separate marks: row 3 is checked yet still waits to be sent, while row 1
  // is sent but unchecked.
  manager->TagEventSent(1);
  auto [unsent, unsentErr] = manager->GetEventsForSent(0);
  EXPECT_EQ(Ids(unsent), (std::vector<uint64_t>{6, 3}));
  // The two range deletes, the single delete, the check and the sent mark bring one announcement
  // between them.
  EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"changed:event"}));

  auto [missing, missingErr] = manager->GetEvent(4);
  // Row 4 was deleted above. A missing id answers a not-found error, not an empty event.
  ASSERT_TRUE(missingErr);
  EXPECT_TRUE(common::IsNotFound(missingErr));
  EXPECT_EQ(missingErr.Message(), "the mgr server could not find the requested resource");

  manager->DeleteAllEvents();
  EXPECT_TRUE(Rows().empty());
  manager->CheckAllEvents();
  // One announcement covers both calls; the table is already empty when the second one runs.
  EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"changed:event"}));
}

}  // namespace
}  // namespace tolvamgr::event

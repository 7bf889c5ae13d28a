/*
 * Runs the event operations against a real database file in a test machine's folder, with a manual
 * clock that decides each event's epoch. The fixture opens the database; the tests record events,
 * then check what the operations list, delete or return. Resetting the fixture's database pointer
 * stands for a service that has not opened it, which is how the error answers and the catalogue
 * fallback are reached.
 */
#include "engine/api/event_operations.h"

#include <filesystem>
#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "engine/host/event_db.h"
#include "engine/platform/manual_clock.h"
#include "sim/machine/test_machine.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// The event area's view over a real event database file.
class EventDatabase : public EventService {
 public:
  TolvaEventDB* event_db() override { return db.get(); }
  std::shared_ptr<TolvaEventDB> db;
};

class EventOperationsTest : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path& dir = machine_.folder();
    service_.db = TolvaEventDB::Open((dir / "event.db").string(), (dir / "none.json").string());
    ASSERT_TRUE(service_.db);
    service_.db->SetClock(&clock_);
  }
  void TearDown() override {
    // Lets go of the database before `machine_` is destroyed, since the file lies in that
    // machine's folder.
    service_.db.reset();
    if (HasFailure()) {
      std::cerr << "The machine stays in " << machine_.folder() << "\n";
      machine_.Keep();
    }
  }

  // Sets the clock first, because the event is stored under the clock's time. A failed ASSERT
  // leaves only this helper: the calling test is marked as failed but runs on.
  void Record(int64_t epoch, uint64_t code) {
    clock_.SetWallSeconds(epoch);
    ASSERT_EQ(service_.db->InsertEvent(code, {{"pd_id", "3"}, {"dg_id", "0"}}), 0);
  }
  std::vector<uint64_t> ListedEpochs(uint64_t start, uint64_t end, tvapi::EventSeverity severity) {
    tvapi::EventListRequest request;
    request.set_starttime(start);
    request.set_endtime(end);
    request.set_severity(severity);
    request.add_eventtypes(20009);  // carried, not used
    tvapi::EventListReply reply;
    EXPECT_TRUE(operations_.EventList(request, &reply).ok());
    std::vector<uint64_t> epochs;
    for (const auto& info : reply.event_list()) epochs.push_back(info.epoch());
    return epochs;
  }

  // The order matters: `operations_` keeps a reference to `service_`, and the database was given a
  // pointer to `clock_`, so each is declared after what it uses and destroyed before it.
  sim::TestMachine machine_;
  ManualClock clock_;
  EventDatabase service_;
  EventOperations operations_{service_};
};

// Both ends of the window are inclusive: 100 to 300 returns the events at 100 and at 300. The
// severity is a lower bound, so EVS_WARN also returns the fatal event at 300. A window of 0 to 0
// is empty, not unlimited.
TEST_F(EventOperationsTest, ListByWindowAndSeverity) {
  Record(100, 10004);  // info
  Record(200, 10002);  // warning
  Record(300, 20000);  // fatal
  EXPECT_EQ(ListedEpochs(100, 300, tvapi::EVS_ALL), (std::vector<uint64_t>{100, 200, 300}));
  EXPECT_EQ(ListedEpochs(100, 300, tvapi::EVS_WARN), (std::vector<uint64_t>{200, 300}));
  EXPECT_EQ(ListedEpochs(0, 0, tvapi::EVS_ALL), std::vector<uint64_t>{});

  tvapi::EventListRequest request;
  request.set_endtime(1000);
  tvapi::EventListReply reply;
  ASSERT_TRUE(operations_.EventList(request, &reply).ok());
  const tvapi::EventInfo& first = reply.event_list(0);
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(first.severity(), tvapi::EVS_INFO);
  EXPECT_EQ(first.event_type(), 10004u);
  EXPECT_EQ(first.event_keys().at("pd_id"), "3");
}

// Age is applied first, then the count: of the epochs 10 to 100, the cut at 35 leaves seven, 40 to
// 100, and keeping 5 entries drops the two oldest, 40 and 50. With both values 0 nothing is kept.
TEST_F(EventOperationsTest, DeleteByAgeThenCount) {
  for (int64_t epoch = 1; epoch <= 10; ++epoch) Record(epoch * 10, 10007);
  tvapi::EventDeleteRequest request;
  request.set_epoch(35);  // drops 10, 20, 30
  request.set_entries(5);
  tvapi::Void reply;
  ASSERT_TRUE(operations_.EventDelete(request, &reply).ok());
  EXPECT_EQ(ListedEpochs(0, 1000, tvapi::EVS_ALL), (std::vector<uint64_t>{60, 70, 80, 90, 100}));
  request.set_epoch(0);
  request.set_entries(0);
  ASSERT_TRUE(operations_.EventDelete(request, &reply).ok());
  EXPECT_EQ(service_.db->CountEvents(), 0);
}

TEST_F(EventOperationsTest, DatabaseFailuresAnswerInternal) {
  service_.db.reset();
  tvapi::EventListRequest list;
  tvapi::EventListReply listed;
  Status status = operations_.EventList(list, &listed);
  EXPECT_EQ(status.code(), StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Failed to retrieve events from Event DB");
  tvapi::EventDeleteRequest purge;
  tvapi::Void reply;
  status = operations_.EventDelete(purge, &reply);
  EXPECT_EQ(status.code(), StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Failed to purge events from Event DB");
}

// The second pass runs without a database and must give the same 74 entries as the first.
TEST_F(EventOperationsTest, CatalogueWithAndWithoutTheDatabase) {
  for (bool open : {true, false}) {
    if (!open)
      service_.db.reset();  // before Init: the catalogue comes from the file or the built-in copy
    tvapi::EventJsonRequest request;
    tvapi::EventJsonReply reply;
    ASSERT_TRUE(operations_.EventJson(request, &reply).ok());
    EXPECT_EQ(reply.eventjson_map().size(), 74u);
    const tvapi::EventJsonEntity& created = reply.eventjson_map().at("qx.raid.dg.created");
    EXPECT_EQ(created.code(), 20009u);
    EXPECT_EQ(created.severity(), "info");
    EXPECT_EQ(created.messages().at("0"), "Drive Group ${dg_id} has been successfully created.");
  }
}

}  // namespace
}  // namespace tolva

/*
 * Checks the manager's event type table and what the recorder stores and announces for codes with
 * and without a type. The fixture wires a recorder to a real database and notifier, with a fixed
 * clock; the tests log events, read the rows back through Rows and collect the announcements
 * through News.
 */
#include "mgr/internal/task/result_event_recorder.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/common/uuid.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/task/manager_event_types.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::task {
namespace {

using namespace tolvamgr::common;

using namespace ::tolvamgr::testing;  // the manager's file paths

// What the notifier announced: "event:<name>:<severity>" and "changed:<type>".
class News : public notifier::Listener {
 public:
  std::shared_ptr<notifier::ContentChan> ReceiveChan() override { return queue_; }
  // Empties the queue, so a second call returns only what came later. The else branch may assume a
  // ResourceType because the fixture subscribes to just two kinds of content; a third kind would
  // make the any_cast throw.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto content = queue_->TryGet()) {
      if ((*content)->Type == NT_NEW_EVENT) {
        auto data = std::any_cast<EventData>((*content)->Data);
        out.push_back("event:" + data.Name + ":" + data.Severity);
      } else {
        auto type = std::any_cast<ResourceType>((*content)->Data);
        out.push_back("changed:" + std::string(String(type)));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<notifier::ContentChan> queue_ = std::make_shared<notifier::ContentChan>(100);
};

class ResultEventRecorderTest : public ::testing::Test {
 protected:
  ResultEventRecorderTest() {
    log::New(kLogPath, log::OptNoStderr);
    db_.init();
    notifier_->Listen(news_, {NT_NEW_EVENT, NT_RESOURCE_CHANGED});
  }
  // Sorts by ascending id, which gives the order of logging as long as later events get larger
  // ids.
  std::vector<db::EventForm> Rows() {
    auto [rows, err] = db::ListRows<db::EventForm>(db_, db::EventsTable, "", {}, "id", 0, db::ASC);
    EXPECT_TRUE(err.ok()) << err.Message();
    return rows;
  }

  // Members are built in this order and destroyed in reverse: recorder_ holds references to db_
  // and *notifier_, so it must come after both.
  sim::TestMachine t_;
  db::DB db_{kConfDir, kDbPath};
  std::unique_ptr<notifier::Notifier> notifier_ = notifier::NewNotifier();
  std::shared_ptr<News> news_ = std::make_shared<News>();
  ResultEventRecorder recorder_{db_, *notifier_, [] { return uint64_t{1766100000}; }};
};

// Codes 1000 to 1105 span 106 numbers, so with 100 distinct types six codes have none; 1044 and
// 1045 are the two checked by name.
TEST_F(ResultEventRecorderTest, TheTableHoldsFiftyPairsOfTaskTypesAndNoneForTheControllerChoice) {
  const auto& types = ManagerEventTypes();
  ASSERT_EQ(types.size(), 100u);
  std::set<uint64_t> codes;
  for (const EventType& type : types) {
    codes.insert(type.Code);
    EXPECT_EQ(type.Brand, EB_MGR);
    EXPECT_EQ(type.Category, EC_TASK);
    bool success = type.Code % 2 == 0;
    EXPECT_EQ(type.Severity, success ? ES_INFO : ES_ERR) << type.Code;
    EXPECT_TRUE(type.Name.starts_with("task_result."));
    EXPECT_TRUE(type.Name.ends_with(success ? ".success" : ".failed")) << type.Name;
    // Works in both directions: a failure template must contain ${error}, and a success template
    // must not.
    EXPECT_EQ(type.Message.find("${error}") != std::string::npos, !success) << type.Name;
  }
  EXPECT_EQ(codes.size(), 100u);
  EXPECT_EQ(*codes.begin(), 1000u);
  EXPECT_EQ(*codes.rbegin(), 1105u);
  EXPECT_FALSE(codes.contains(1044));
  EXPECT_FALSE(codes.contains(1045));
}

TEST_F(ResultEventRecorderTest, AResultIsStoredAsItsTemplateAndAnnouncedWhateverItsSeverity) {
  recorder_.LogEvent(1028, {{"mode", "raid5"}, {"number", "4"}, {"dg_id", "1"}});
  recorder_.LogEvent(1031, {{"dg_id", "1"}, {"error", "busy"}});
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  const db::EventForm& made = rows[0];
  uint64_t id = std::stoull(made.Id);
  // The low six bits of an event's id hold its resource type.
  EXPECT_EQ(id & 63, MGR_EVENT);
  EXPECT_LT(id, std::stoull(rows[1].Id));
  EXPECT_EQ(made.Timestamp, "1766100000");
  EXPECT_EQ(made.Brand, EB_MGR);
  EXPECT_EQ(made.Category, EC_TASK);
  EXPECT_EQ(made.Severity, ES_INFO);
  EXPECT_EQ(made.Name, "task_result.create_drive_group.success");
  // The template is stored with its placeholders unfilled; the values stay apart in Params.
  EXPECT_EQ(made.Message,
            "Drive Group (DG-${dg_id}) (mode: ${mode}, number of drives: ${number}) was "
            "successfully created.");
  // The keys come out sorted, not in the order passed in, because EventParams is a std::map.
  EXPECT_EQ(made.Params, R"({"dg_id":"1","mode":"raid5","number":"4"})");
  EXPECT_FALSE(made.IsSent);
  EXPECT_FALSE(made.IsChecked);
  EXPECT_EQ(rows[1].Severity, ES_ERR);
  // The first event is only of severity info and is announced for its task category. Each event
  // gives two entries, the event itself and then the resource change.
  EXPECT_EQ(news_->Drain(),
            (std::vector<std::string>{
                "event:task_result.create_drive_group.success:info", "changed:event",
                "event:task_result.delete_drive_group.failed:error", "changed:event"}));
}

TEST_F(ResultEventRecorderTest, ACodeWithoutATypeIsStoredEmptyAndNotAnnounced) {
  recorder_.LogEvent(1044, {{"dg_id", "1"}, {"cx_id", "0"}});
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // EB_QX is the brand of a default EventType, so this shows that no type was applied.
  EXPECT_EQ(rows[0].Brand, EB_QX);
  EXPECT_EQ(rows[0].Category, EC_UNKNOWN);
  EXPECT_EQ(rows[0].Severity, ES_INFO);
  EXPECT_EQ(rows[0].Name, "");
  EXPECT_EQ(rows[0].Message, "");
  EXPECT_EQ(rows[0].Params, R"({"cx_id":"0","dg_id":"1"})");
  EXPECT_TRUE(news_->Drain().empty());
}

}  // namespace
}  // namespace tolvamgr::task

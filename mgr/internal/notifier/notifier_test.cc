// Topics, the `all` topic, full and absent queues, and the payloads.

#include "mgr/internal/notifier/notifier.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/panic.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::notifier {
namespace {

// A listener with a bounded queue that the test drains by hand. After StopPresenting the notifier
// gets a null queue, while Pending still reads the real one and so shows that nothing arrived.
class QueueListener : public Listener {
 public:
  explicit QueueListener(size_t capacity) : queue_(std::make_shared<ContentChan>(capacity)) {}
  std::shared_ptr<ContentChan> ReceiveChan() override { return presenting_ ? queue_ : nullptr; }
  void StopPresenting() { presenting_ = false; }
  size_t Pending() const { return queue_->Len(); }
  // An empty queue gives null instead of waiting, so a missing delivery cannot hang the test.
  ContentRef Take() { return queue_->TryGet().value_or(nullptr); }

 private:
  std::shared_ptr<ContentChan> queue_;
  bool presenting_ = true;
};

TEST(NotifierTest, TopicsAndTheAllTopic) {
  auto hub = NewNotifier();
  auto changes = std::make_shared<QueueListener>(5);
  auto everything = std::make_shared<QueueListener>(5);
  auto both = std::make_shared<QueueListener>(5);
  // The topic is named twice in one list, yet the count of 1 below shows a single subscription.
  hub->Listen(changes, {common::NT_RESOURCE_CHANGED, common::NT_RESOURCE_CHANGED});
  hub->Listen(everything, {common::NT_ALL});
  hub->Listen(everything, {common::NT_ALL});  // once only
  // Subscribed to two topics, so one resource change arrives twice: once for its own type, once
  // for NT_ALL.
  hub->Listen(both, {common::NT_RESOURCE_CHANGED, common::NT_ALL});
  hub->Listen(nullptr, {common::NT_ALL});
  hub->Listen(std::make_shared<QueueListener>(5), {});

  hub->NotifyResourceChanged(common::TOLVA_DG);
  EXPECT_EQ(changes->Pending(), 1u);
  EXPECT_EQ(everything->Pending(), 1u);
  EXPECT_EQ(both->Pending(), 2u);
  ContentRef got = changes->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, common::NT_RESOURCE_CHANGED);
  EXPECT_EQ(std::any_cast<common::ResourceType>(got->Data), common::TOLVA_DG);
  // Compares addresses, not values: both queues must hold the very same object.
  EXPECT_EQ(everything->Take().get(), got.get());  // one shared content

  // The Take above emptied this queue, so a count of 1 proves that NT_ALL content is delivered
  // once. The payload is a bare int, which works because Notify never looks at Data.
  hub->Notify(std::make_shared<const NotifyContent>(NotifyContent{common::NT_ALL, 1}));
  EXPECT_EQ(everything->Pending(), 1u);
  EXPECT_EQ(changes->Pending(), 0u);
  // Passes if the call simply returns, since null content is dropped before its type is read.
  hub->Notify(nullptr);
}

TEST(NotifierTest, AFullOrAbsentQueueMissesOnlyForItsListener) {
  auto hub = NewNotifier();
  auto small = std::make_shared<QueueListener>(1);
  auto stopped = std::make_shared<QueueListener>(5);
  auto roomy = std::make_shared<QueueListener>(5);
  hub->Listen(small, {common::NT_NEW_EVENT});
  hub->Listen(stopped, {common::NT_NEW_EVENT});
  hub->Listen(roomy, {common::NT_NEW_EVENT});
  stopped->StopPresenting();
  // Two events meet three listeners: the queue of capacity 1 keeps the first and misses the
  // second, the withdrawn one gets none, and the roomy one gets both.
  hub->NotifyNewEvent("qx.raid.pd.removed", {{"pd_id", "3"}}, common::ES_WARN);
  hub->NotifyNewEvent("qx.raid.pd.added", {}, common::ES_INFO);
  EXPECT_EQ(small->Pending(), 1u);
  EXPECT_EQ(stopped->Pending(), 0u);
  EXPECT_EQ(roomy->Pending(), 2u);
  // The first event comes out first. The cast copies the payload, which must outlive the content
  // released at the end of this statement.
  auto data = std::any_cast<common::EventData>(roomy->Take()->Data);
  EXPECT_EQ(data.Name, "qx.raid.pd.removed");
  EXPECT_EQ(data.Params.at("pd_id"), "3");
  EXPECT_EQ(data.Severity, "warning");
}

TEST(NotifierTest, UnmarkedUuidsAreTextOrNumbers) {
  auto hub = NewNotifier();
  auto listener = std::make_shared<QueueListener>(5);
  hub->Listen(listener, {common::NT_RESOURCE_UNMARKED});
  hub->NotifyResourceUnmarked(common::TOLVA_VD, uint64_t{0});
  hub->NotifyResourceUnmarked(common::TOLVA_VD, uint64_t{42});
  hub->NotifyResourceUnmarked(common::TOLVA_PD, std::string("nqn.2024"));
  // In the order of the three calls above: the number 0 gives empty text, 42 its decimal form, and
  // a string stays as it is.
  const char* expected[] = {"", "42", "nqn.2024"};
  for (const char* text : expected) {
    auto data = std::any_cast<common::ResourceUnmarkedData>(listener->Take()->Data);
    EXPECT_EQ(data.Uuid, text);
  }
  try {
    // An int is not converted to uint64_t inside std::any, so it matches none of the accepted
    // types.
    hub->NotifyResourceUnmarked(common::TOLVA_PD, 42);  // a signed int
    FAIL() << "no panic";
  } catch (const log::Panic& panic) {
    EXPECT_STREQ(panic.what(), "unexpected type");
  }
  // The loop took all three contents, and the panic is raised before anything is delivered, so the
  // queue stays empty.
  EXPECT_EQ(listener->Pending(), 0u);
}

TEST(NotifierTest, AnnouncementsLogTheirDebugLines) {
  // Made before the log is opened, because the log's C: path lies in this machine's folder, where
  // the test reads it back.
  sim::TestMachine machine;
  log::New("C:\\mgr.log", log::OptNoStderr);
  // The announcers log at debug level. The level outlives this test, so it is set to info again
  // below.
  log::FileLogLvl.SetLevel(log::DebugLevel);
  auto hub = NewNotifier();
  hub->NotifyResourceChanged(common::TOLVA_DG);
  hub->NotifyNewEvent("qx.raid.pd.added", {{"pd_id", "3"}}, common::ES_INFO);
  hub->NotifyResourceUnmarked(common::MGR_TASK, uint64_t{7});
  log::Free();
  log::FileLogLvl.SetLevel(log::InfoLevel);
  std::ifstream in(machine.folder() / "drive_c" / "mgr.log");
  std::stringstream text;
  text << in.rdbuf();
  // Fragments are searched for instead of whole lines, so the variable start of each line does not
  // matter.
  for (const char* line : {"] [DEBUG] tolvamgr[", "[Notifier] notify with resource changed: dg\n",
                           "[Notifier] notify with new event: {Name:qx.raid.pd.added "
                           "Params:map[pd_id:3] Severity:info}\n",
                           "[Notifier] notify with resource unmarked: task\n"}) {
    EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n" << text.str();
  }
}

TEST(NotifierTest, GlobalIsOneNotifier) {
  EXPECT_EQ(&Global(), &Global());
}

}  // namespace
}  // namespace tolvamgr::notifier

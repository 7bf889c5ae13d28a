/*
 * Checks the notifier without its thread: each test marks kinds with Notify and calls
 * PushResourceChanges itself, one call standing for one delivery pass. Recording listeners then
 * show what arrived.
 */
#include "engine/notifier/resource_update_notifier.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tolva {
namespace {

// Keeps one inner list per message, so a test can tell one message with two kinds from two
// messages with one each.
class RecordingListener : public ResourceUpdateListener {
 public:
  void OnResourceChange(tvapi::ResourceChangeInfo info) override {
    std::vector<int> types(info.types().begin(), info.types().end());
    received.push_back(types);
  }
  void Cancel() override {}
  void Close() override { ++closed; }

  std::vector<std::vector<int>> received;
  int closed = 0;
};

TEST(ResourceUpdateNotifierTest, CoalescesMarksIntoOneAscendingMessagePerPass) {
  ResourceUpdateNotifier notifier;
  RecordingListener first, second;
  notifier.AddListener(&first);

  notifier.Notify({tvapi::TOLVA_VD});
  notifier.Notify({tvapi::TOLVA_PD});
  // A repeated mark, and VD was marked before PD: the message must still hold each kind once, with
  // PD first.
  notifier.Notify({tvapi::TOLVA_VD});
  // A listener added while kinds are pending still receives them.
  notifier.AddListener(&second);
  PushResourceChanges(notifier);
  PushResourceChanges(notifier);  // nothing pending: no message

  notifier.Notify({tvapi::SERVICE_STATUS, tvapi::TOLVA_CC});
  // Removed after the marks but before the pass, so the first listener misses the second message:
  // delivery goes by who is registered at the time of the pass.
  notifier.RemoveListener(&first);
  PushResourceChanges(notifier);

  const std::vector<std::vector<int>> both = {{tvapi::TOLVA_PD, tvapi::TOLVA_VD}};
  EXPECT_EQ(first.received, both);
  EXPECT_EQ(second.received,
            (std::vector<std::vector<int>>{{tvapi::TOLVA_PD, tvapi::TOLVA_VD},
                                           {tvapi::TOLVA_CC, tvapi::SERVICE_STATUS}}));
}

TEST(ResourceUpdateNotifierTest, MarksWithoutListenersAreDropped) {
  ResourceUpdateNotifier notifier;
  notifier.Notify({tvapi::TOLVA_DG});
  PushResourceChanges(notifier);
  RecordingListener late;
  notifier.AddListener(&late);
  // The first pass dropped the mark although nobody listened, so a late listener gets nothing.
  PushResourceChanges(notifier);
  EXPECT_TRUE(late.received.empty());
}

TEST(ResourceUpdateNotifierTest, UnknownKindIsRefusedAndMarksNothing) {
  ResourceUpdateNotifier notifier;
  RecordingListener listener;
  notifier.AddListener(&listener);
  // The valid kind stands before the unknown 9, so a notifier that marked kinds while checking
  // them would leave PD pending and fail the test.
  EXPECT_THROW(notifier.Notify({tvapi::TOLVA_PD, static_cast<tvapi::ResourceType>(9)}),
               std::invalid_argument);
  PushResourceChanges(notifier);
  EXPECT_TRUE(listener.received.empty());
}

TEST(ResourceUpdateNotifierTest, CloseListenersReachesEveryListener) {
  ResourceUpdateNotifier notifier;
  RecordingListener a, b;
  notifier.AddListener(&a);
  notifier.AddListener(&b);
  notifier.CloseListeners();
  EXPECT_EQ(a.closed + b.closed, 2);
}

}  // namespace
}  // namespace tolva

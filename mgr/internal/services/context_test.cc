// Cancellation contexts: cancel, deadlines, children and waits.

#include "mgr/internal/services/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace tolvamgr::services {
namespace {

using namespace std::chrono_literals;

// Cancels the third link of a four-deep chain, so the effect on both sides shows: the copy of the
// grandchild ends, the parent above does not.
TEST(ContextTest, ChildrenEndWithTheirParentButNotTheOtherWay) {
  Context root = Context::Background();
  auto [parent, cancel_parent] = Context::WithCancel(root);
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  Context copy = grandchild;  // a copy is the same token
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(copy.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_FALSE(parent.Err());
  cancel_child();  // again: nothing
  // The 10 ms pause gives Wait below time to fall asleep, so that the cancel has to wake it.
  std::thread later([&] {
    std::this_thread::sleep_for(10ms);
    cancel_parent();
  });
  parent.Wait();
  later.join();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(root.Done());
  auto [after, cancel_after] = Context::WithCancel(parent);
  EXPECT_TRUE(after.Done());  // derived from an ended context: ended at once
}

TEST(ContextTest, DeadlinesEndTheContextAndItsChildren) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  // The child asked for an hour but is held to its parent's 20 ms, since the earlier deadline
  // wins.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.WaitFor(1h));
  // Far below the child's own hour, so the wait can only have ended at the inherited deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_EQ(Context::Background().Deadline(), SteadyTime::max());
}

// Receive returns the queued item first, then blocks on the empty queue until a cancel from
// another thread, and last until a 5 ms deadline, giving nullopt both times.
TEST(ContextTest, ReceiveEndsWithTheContext) {
  chan::Chan<int> queue(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  queue.TryPut(5);
  EXPECT_EQ(Receive(queue, ctx), 5);
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(Receive(queue, ctx), std::nullopt);
  later.join();
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_EQ(Receive(queue, timed), std::nullopt);
}

}  // namespace
}  // namespace tolvamgr::services

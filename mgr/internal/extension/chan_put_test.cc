// The waiting put of the queue, its one-time close, and the one-time signal.
#include <thread>

#include <gtest/gtest.h>

#include "mgr/internal/extension/chan/chan.h"
#include "mgr/internal/extension/chan/signal.h"

namespace tolvamgr {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ChanPutTest, PutWaitsForRoomAndGivesUpOnStopDeadlineOrClose) {
  chan::Chan<int> queue(1);
  ASSERT_TRUE(queue.Put(1));
  // Full: the put waits until a get makes room, and the item is kept in order.
  std::thread reader([&] { EXPECT_EQ(queue.Get(), 1); });
  EXPECT_TRUE(queue.Put(2));
  reader.join();
  EXPECT_EQ(queue.Len(), 1u);

  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(queue.Put(3, stop.get_token()));
  stopper.join();
  EXPECT_FALSE(queue.Put(4, {}, Clock::now() + std::chrono::milliseconds(5)));
  // A stop already requested refuses the put even where there is room, as when a get makes
  // room before the waiting thread sees the stop.
  chan::Chan<int> roomy(1);
  EXPECT_FALSE(roomy.Put(9, stop.get_token()));
  EXPECT_EQ(roomy.Len(), 0u);

  std::thread closer([&] { EXPECT_TRUE(queue.Close()); });
  EXPECT_FALSE(queue.Put(5));
  closer.join();
  // What was put before the close still drains; the refused items never arrive.
  EXPECT_EQ(queue.Get(), 2);
  EXPECT_EQ(queue.Get(), std::nullopt);
}

TEST(ChanPutTest, OnlyTheFirstCloseCloses) {
  chan::Chan<int> queue(1);
  EXPECT_FALSE(queue.Closed());
  EXPECT_TRUE(queue.Close());
  EXPECT_FALSE(queue.Close());
  EXPECT_TRUE(queue.Closed());
}

TEST(SignalTest, RaisedOnceWakesEveryWaiterBeforeAndAfter) {
  chan::Signal signal;
  EXPECT_FALSE(signal.WaitFor(std::chrono::milliseconds(1)));
  std::thread early([&] { EXPECT_TRUE(signal.Wait()); });
  EXPECT_TRUE(signal.Close());
  early.join();
  EXPECT_FALSE(signal.Close());
  EXPECT_TRUE(signal.Closed());
  EXPECT_TRUE(signal.Wait());

  chan::Signal never;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(never.Wait(stop.get_token()));
  EXPECT_FALSE(never.Wait({}, Clock::now() + std::chrono::milliseconds(2)));
}

}  // namespace
}  // namespace tolvamgr

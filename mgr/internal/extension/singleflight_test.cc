// Calls for one key share one execution; finished calls are remembered until Forget.

#include "mgr/internal/extension/singleflight/group.h"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tolvamgr::singleflight {
namespace {

// Latches and counters hold a shared function open while other callers join it, then the tests
// compare what each caller received. They cover the value and its shared mark, the memory of a
// finished call until it is forgotten, and a thrown exception, which Do throws again and DoChan
// turns into an error.
TEST(GroupTest, ConcurrentCallsRunTheFunctionOnce) {
  auto group = New<int, int>();
  std::atomic<int> runs{0};
  std::atomic<int> entered{0};
  std::latch release(1);
  auto fn = [&]() -> common::Result<int> {
    ++runs;
    release.wait();
    return {42, common::Error()};
  };
  std::vector<DoResult<int>> results(10);
  std::vector<std::thread> threads;
  // The first caller starts alone and is held by the latch, so the nine others find its call
  // already registered.
  threads.emplace_back([&] { results[0] = group->Do(1, fn); });
  while (runs.load() == 0) std::this_thread::yield();
  for (int i = 1; i < 10; ++i) {
    threads.emplace_back([&, i] {
      ++entered;
      results[i] = group->Do(1, fn);
    });
  }
  while (entered.load() < 9) std::this_thread::yield();
  // The counter rises just before Do is entered, so the pause gives the callers time to join. A
  // late one would still get 42 from the remembered call.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& r : results) {
    EXPECT_EQ(r.value, 42);
    // The caller that ran the function reports shared too, because others joined before it
    // finished.
    EXPECT_TRUE(r.shared);
  }
}

TEST(GroupTest, FinishedCallIsRememberedUntilForget) {
  auto group = New<int, std::string>();
  auto first = group->Do(7, [] { return common::Result<std::string>{"first", common::Error()}; });
  EXPECT_FALSE(first.shared);
  bool second_ran = false;
  auto second = group->Do(7, [&] {
    second_ran = true;
    return common::Result<std::string>{"second", common::Error()};
  });
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(second.value, "first");
  EXPECT_TRUE(second.shared);
  auto queued = group->DoChan(7, [] { return common::Result<std::string>{"x", common::Error()}; });
  // For a finished call the result is queued before DoChan returns, so no wait is needed.
  auto now = queued->TryGet();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->Val, "first");
  EXPECT_TRUE(now->Shared);
  group->Forget(7);
  auto third = group->Do(7, [] {
    return common::Result<std::string>{"", common::MgrError(common::ErrInternal, "boom")};
  });
  EXPECT_EQ(third.err.Message(), "boom");
  // An error is remembered like a value: this function never runs.
  EXPECT_EQ(group->Do(7, [] { return common::Result<std::string>{}; }).err.Message(), "boom");
}

TEST(GroupTest, AThrowingFunctionReachesEveryWaiter) {
  auto group = New<int, int>();
  std::latch release(1);
  // The function runs on a detached thread and refers to the local latch; the get below returns
  // only after the function has ended.
  auto queue = group->DoChan(1, [&]() -> common::Result<int> {
    release.wait();
    throw std::runtime_error("engine gone");
  });
  std::atomic<bool> thrown{false};
  std::thread waiter([&] {
    try {
      group->Do(1, [] { return common::Result<int>{}; });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.count_down();
  auto result = queue->Get();
  waiter.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->Err.Message().find("engine gone"), std::string::npos);
  EXPECT_TRUE(thrown.load());
  // The exception outlives the call, so this harmless function is not run.
  EXPECT_THROW(group->Do(1, [] { return common::Result<int>{}; }), std::runtime_error);
}

}  // namespace
}  // namespace tolvamgr::singleflight

#include "mgr/internal/raid/update_waiter.h"

#include <chrono>

#include <gtest/gtest.h>

#include "mgr/internal/raid/errors.h"
#include "mgr/internal/raid/resource/errors.h"

namespace tolvamgr::raid {
namespace {

using namespace tolvamgr::common;
using resource::IsError;

TEST(DefaultUpdateWaiter, CompletesOnlyOnceEveryAwaitedTypeIsPulled) {
  auto waiter = NewDefaultUpdateWaiter({TOLVA_DG, TOLVA_DG, TOLVA_SERVICE});
  EXPECT_FALSE(waiter->NotifySuccess({TOLVA_PD, TOLVA_VD}));  // not awaited: ignored
  EXPECT_FALSE(waiter->NotifySuccess({TOLVA_DG}));
  EXPECT_FALSE(waiter->IsDone());
  EXPECT_TRUE(waiter->NotifySuccess({TOLVA_SERVICE}));
  EXPECT_TRUE(waiter->IsDone());
  EXPECT_TRUE(waiter->Result().ok());
  // Once done, it stays as it completed.
  EXPECT_TRUE(waiter->NotifyFailed({TOLVA_DG}));
  waiter->NotifyCancel();
  EXPECT_TRUE(waiter->Result().ok());
}

TEST(DefaultUpdateWaiter, WithoutTypesTheFirstSuccessfulPullCompletesIt) {
  auto waiter = NewDefaultUpdateWaiter({});
  EXPECT_FALSE(waiter->NotifyFailed({TOLVA_DG}));
  EXPECT_EQ(waiter->TryNum(), 0);
  EXPECT_TRUE(waiter->NotifySuccess({TOLVA_PD}));
  EXPECT_TRUE(waiter->Result().ok());
}

TEST(DefaultUpdateWaiter, TheFourthCountedFailureFailsIt) {
  auto waiter = NewDefaultUpdateWaiter({TOLVA_DG, TOLVA_SERVICE});
  // A call counts once however many awaited types it names; unawaited types count nothing.
  EXPECT_FALSE(waiter->NotifyFailed({TOLVA_PD, TOLVA_DG, TOLVA_VD, TOLVA_SERVICE}));
  EXPECT_FALSE(waiter->NotifyFailed({TOLVA_PD, TOLVA_CX}));
  EXPECT_EQ(waiter->TryNum(), 1);
  // Successes of other types do not reset the count.
  EXPECT_FALSE(waiter->NotifySuccess({TOLVA_SERVICE}));
  EXPECT_FALSE(waiter->NotifyFailed({TOLVA_DG}));
  EXPECT_FALSE(waiter->NotifyFailed({TOLVA_DG}));
  EXPECT_EQ(waiter->TryNum(), 3);
  EXPECT_FALSE(waiter->IsDone());
  EXPECT_TRUE(waiter->NotifyFailed({TOLVA_DG}));
  EXPECT_TRUE(IsError(waiter->Result(), ErrExceedRetryLimit));
  EXPECT_EQ(waiter->Result().Message(), "retry count exceeded the maximum limit.");
}

TEST(DefaultUpdateWaiter, CancelCompletesWithTheNoticeAndClosesDone) {
  auto waiter = NewDefaultUpdateWaiter({TOLVA_PD});
  auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
  waiter->NotifyCancel();
  EXPECT_TRUE(waiter->Done()->Wait(ctx.Token(), ctx.Deadline()));
  EXPECT_TRUE(IsError(waiter->Result(), ErrCancellationNotice));
  EXPECT_EQ(waiter->Result().Message(), "cancellation notice received");
  cancel();
}

TEST(TimeoutUpdateWaiter, FailuresNeverCountAndTheDeadlineFailsIt) {
  auto waiter = NewTimeoutUpdateWaiter(std::chrono::milliseconds(50), {TOLVA_DG});
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(waiter->NotifyFailed({TOLVA_DG}));
  EXPECT_FALSE(waiter->IsDone());
  EXPECT_TRUE(IsError(waiter->Result(), ErrExceedRetryLimit));  // the timer completes it
  EXPECT_TRUE(waiter->NotifyFailed({TOLVA_DG}));
}

TEST(TimeoutUpdateWaiter, SuccessBeforeTheDeadlineWinsAndReleasesTheTimer) {
  auto start = std::chrono::steady_clock::now();
  {
    auto waiter = NewTimeoutUpdateWaiter(std::chrono::hours(1), {TOLVA_DG, TOLVA_VD});
    EXPECT_FALSE(waiter->NotifySuccess({TOLVA_DG}));
    EXPECT_TRUE(waiter->NotifySuccess({TOLVA_VD}));
    EXPECT_TRUE(waiter->Result().ok());
  }
  // Had the timer not been released, leaving the scope would wait out the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST(TimeoutUpdateWaiter, DroppedWhilePendingLeavesWithoutWaitingForTheDeadline) {
  auto waiter = NewTimeoutUpdateWaiter(std::chrono::hours(1), {TOLVA_DG});
  auto done = waiter->Done();
  waiter.reset();  // joins the timer: returns at once, or this test hangs for the hour
  EXPECT_FALSE(done->Closed());
}

}  // namespace
}  // namespace tolvamgr::raid

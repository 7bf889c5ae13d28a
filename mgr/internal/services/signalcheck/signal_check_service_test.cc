// The signal watch on its own, in this process: each console request from outside ends the
// run token once and is taken (the process goes on), a second watch is refused while one is
// active, and the root allows its sub-services until the token ends.

#include "mgr/internal/services/signalcheck/signal_check_service.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/panic.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::services::signalcheck {
namespace {

using namespace std::chrono_literals;

class SignalCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { log::New("C:\\mgr.log", log::OptNoStderr); }
  sim::TestMachine machine_;
};

TEST_F(SignalCheckTest, EachRequestFromOutsideEndsTheTokenAndIsTaken) {
  // Ctrl-C and Ctrl-Break; a second request while the first is being handled changes nothing.
  for (int signal_number : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    SignalCheck watch = NewSignalCheckService();
    EXPECT_FALSE(watch.ctx.Done());
    EXPECT_THROW(NewSignalCheckService(), log::Panic);
    ASSERT_EQ(raise(signal_number), 0);
    EXPECT_TRUE(watch.ctx.WaitFor(5s));
    ASSERT_EQ(raise(signal_number), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(watch.ctx.Done());
    watch.stop();
    watch.stop();  // a second release is harmless
  }
}

TEST_F(SignalCheckTest, TheRootAllowsItsSubServicesUntilTheTokenEnds) {
  SignalCheck watch = NewSignalCheckService();
  std::atomic<bool> childRan{false};
  auto child = std::make_shared<ServiceBase>();
  child->Init("Child", [&childRan](const Context& ctx) {
    childRan = true;
    ctx.Wait();
  });
  watch.service->Register(child);
  std::thread runner([&] { watch.service->Run(watch.ctx); });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!childRan && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(childRan.load());
  EXPECT_EQ(watch.service->Name(), "SignalCheckService");
  ASSERT_EQ(raise(SIGINT), 0);
  runner.join();  // the whole tree has returned
  EXPECT_FALSE(child->IsRunning());
  EXPECT_FALSE(watch.service->IsRunning());
  watch.stop();
}

}  // namespace
}  // namespace tolvamgr::services::signalcheck

// The guard tree with short timings: starting, withdrawing and restoring children, a child
// that ignores its context, and a parent that returns only after its children.

#include "mgr/internal/services/service_base.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mgr/internal/log/logger.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::services {
namespace {

using namespace std::chrono_literals;

// Short ticks; a stop limit long enough for a loaded machine, except where the limit itself is
// under test.
constexpr ServiceTimings kFast{10ms, 2ms, 5s};
constexpr ServiceTimings kShortLimit{10ms, 2ms, 100ms};

class TestService : public ServiceBase {
 public:
  TestService(std::string name, RunFunc fn, ServiceTimings timings = kFast) : ServiceBase(timings) {
    Init(std::move(name), std::move(fn));
  }
};

// A child that counts its runs and returns when its context ends.
std::shared_ptr<TestService> CountingChild(const std::string& name, std::atomic<int>& runs) {
  // `runs` is captured by reference, so the counter must outlive the service. It rises before the
  // wait, and a count of 1 already means that the child is marked running.
  return std::make_shared<TestService>(name, [&runs](const Context& ctx) {
    ++runs;
    ctx.Wait();
  });
}

// Polls `condition` about every millisecond until it holds or `limit` has passed. The condition is
// tried before the clock, so it is checked at least once even with a limit of zero.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ServiceBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { log::New(kLog, log::OptNoStderr); }
  std::string LogText() {
    // Freed before the file is read, so a test calls this last, once nothing logs any more.
    log::Free();
    std::ifstream in(machine_.folder() / "drive_c" / "mgr.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static constexpr char kLog[] = "C:\\mgr.log";
  sim::TestMachine machine_;
};

// Each panic is thrown on the calling thread before Register or Run has changed anything, so it
// can be caught here and its text compared.
TEST_F(ServiceBaseTest, ProgrammingErrorsPanic) {
  auto first = std::make_shared<TestService>("First", [](const Context&) {});
  auto second = std::make_shared<TestService>("Second", [](const Context&) {});
  auto child = std::make_shared<TestService>("Child", [](const Context&) {});
  first->Register(child);
  try {
    second->Register(child);
    FAIL() << "no panic";
  } catch (const log::Panic& panic) {
    EXPECT_STREQ(panic.what(), "[Service:Second] service already guarded");
  }
  TestService empty("Empty", nullptr);
  try {
    empty.Run(Context::Background());
    FAIL() << "no panic";
  } catch (const log::Panic& panic) {
    EXPECT_STREQ(panic.what(), "[Service:Empty] runFunc in invalid");
  }
  std::atomic<bool> entered{false};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestService busy("Busy", [&](const Context& c) {
    entered = true;
    c.Wait();
  });
  std::thread runner([&busy, ctx = ctx] { busy.Run(ctx); });
  // Run marks the service running before it starts the run function, so once `entered` is set the
  // second Run is sure to find it active. Without the wait this thread could get in first and
  // block in Run itself.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  try {
    busy.Run(ctx);
    FAIL() << "no panic";
  } catch (const log::Panic& panic) {
    EXPECT_STREQ(panic.what(), "[Service:Busy] service already running");
  }
  cancel();
  runner.join();
  EXPECT_FALSE(busy.IsRunning());
}

// What the service tree runs with: a guard pass a second, a withdrawal polled every 100 ms and
// given up after 30 s. A default-built service starts its child within that first second and
// withdraws it at its next pass, seen by the poll within 100 ms.
TEST_F(ServiceBaseTest, TheDefaultTimingsAreASecondAHundredMillisecondsAndThirtySeconds) {
  const ServiceTimings defaults;
  EXPECT_EQ(defaults.guard_tick, 1s);
  EXPECT_EQ(defaults.stop_poll, 100ms);
  EXPECT_EQ(defaults.stop_limit, 30s);

  std::atomic<int> runs{0};
  auto parent = std::make_shared<ServiceBase>();
  parent->Init("Parent", [](const Context& ctx) { ctx.Wait(); });
  auto child = std::make_shared<ServiceBase>();
  child->Init("Child", [&runs](const Context& ctx) {
    ++runs;
    ctx.Wait();
  });
  parent->Register(child);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { parent->Run(ctx); });
  auto start = std::chrono::steady_clock::now();
  parent->SetShouldSubRun(true);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  start = std::chrono::steady_clock::now();
  parent->SetShouldSubRun(false);
  // At worst this takes one guard pass of 1 s plus one poll of 100 ms, about 1.1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(child->IsRunning());
  cancel();
  runner.join();
}

TEST_F(ServiceBaseTest, ChildrenStartWithdrawAndRestore) {
  std::atomic<int> runs_a{0};
  std::atomic<int> runs_b{0};
  auto parent = std::make_shared<TestService>("Parent", [](const Context& ctx) { ctx.Wait(); });
  auto a = CountingChild("A", runs_a);
  auto b = CountingChild("B", runs_b);
  parent->Register(a);
  parent->Register(b);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { parent->Run(ctx); });

  // Nothing starts before permission is given.
  std::this_thread::sleep_for(40ms);
  // Some four guard passes of 10 ms have gone by, each finding the permission still at its initial
  // false.
  EXPECT_EQ(runs_a.load() + runs_b.load(), 0);
  parent->SetShouldSubRun(true);
  ASSERT_TRUE(Eventually([&] { return runs_a.load() == 1 && runs_b.load() == 1; }));

  parent->SetShouldSubRun(false);
  // No polling is needed: SetShouldSubRun(false) returns only once no child runs or the 5 s limit
  // is reached.
  EXPECT_FALSE(a->IsRunning());
  EXPECT_FALSE(b->IsRunning());
  EXPECT_TRUE(parent->IsRunning());

  parent->SetShouldSubRun(true);
  // A count of 2 shows that each child was started anew under a fresh context, since a cancelled
  // one cannot be used again.
  ASSERT_TRUE(Eventually([&] { return runs_a.load() == 2 && runs_b.load() == 2; }));
  cancel();
  runner.join();
  EXPECT_FALSE(a->IsRunning());
  EXPECT_FALSE(parent->IsRunning());
  std::string text = LogText();
  EXPECT_NE(text.find("[Parent] all sub-services stopped"), std::string::npos) << text;
}

// The service was never run and has no sub-services, so the first check succeeds before any sleep
// and the info line is written at once.
TEST_F(ServiceBaseTest, WithdrawingWithNoChildRunningReturnsAtOnce) {
  TestService lone("Lone", [](const Context&) {});
  auto start = std::chrono::steady_clock::now();
  lone.SetShouldSubRun(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_NE(LogText().find("[INFO ] tolvamgr["), std::string::npos);
}

TEST_F(ServiceBaseTest, AChildThatIgnoresItsContextTimesTheWaitOut) {
  std::atomic<bool> release{false};
  // Watches `release` instead of its context, so the guard's cancel has no effect on it.
  auto stubborn = std::make_shared<TestService>("Stubborn", [&](const Context&) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  auto parent = std::make_shared<TestService>(
      "Parent", [](const Context& ctx) { ctx.Wait(); }, kShortLimit);
  parent->Register(stubborn);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { parent->Run(ctx); });
  parent->SetShouldSubRun(true);
  ASSERT_TRUE(Eventually([&] { return stubborn->IsRunning(); }));
  auto start = std::chrono::steady_clock::now();
  parent->SetShouldSubRun(false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortLimit.stop_limit);
  EXPECT_TRUE(stubborn->IsRunning());
  // Must come before the join: the parent's guard loop waits for its children, so Run would not
  // return while this child still loops.
  release = true;
  cancel();
  runner.join();
  std::string text = LogText();
  EXPECT_NE(text.find("[ERROR] tolvamgr["), std::string::npos);
  EXPECT_NE(text.find("[Parent] reached timeout in waiting sub-services stop"), std::string::npos);
}

TEST_F(ServiceBaseTest, AParentReturnsOnlyAfterItsChildren) {
  std::atomic<bool> child_returned{false};
  auto slow = std::make_shared<TestService>("Slow", [&](const Context& ctx) {
    ctx.Wait();
    // The delay after the context's end makes an early return of the parent visible:
    // `child_returned` would still be false.
    std::this_thread::sleep_for(50ms);
    child_returned = true;
  });
  auto grandchild_runs = std::make_shared<std::atomic<int>>(0);
  auto grandchild =
      std::make_shared<TestService>("Grandchild", [grandchild_runs](const Context& ctx) {
        ++*grandchild_runs;
        ctx.Wait();
      });
  slow->Register(grandchild);
  auto parent = std::make_shared<TestService>("Root", [&](const Context& ctx) { ctx.Wait(); });
  parent->Register(slow);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { parent->Run(ctx); });
  parent->SetShouldSubRun(true);
  // Permission can be given before `slow` has started, because Run does not reset the flag on
  // entry. The tree then comes up level by level: Root's guard starts Slow, whose own guard starts
  // the grandchild.
  slow->SetShouldSubRun(true);
  ASSERT_TRUE(Eventually([&] { return grandchild->IsRunning(); }));
  cancel();
  runner.join();
  EXPECT_TRUE(child_returned.load());
  EXPECT_FALSE(grandchild->IsRunning());
  EXPECT_EQ(*grandchild_runs, 1);
}

// When the run function returns, Run clears the permission, and the next guard pass cancels the
// child without any call to SetShouldSubRun(false).
TEST_F(ServiceBaseTest, ARunFunctionThatEndsEarlyWithdrawsItsChildren) {
  std::atomic<int> runs{0};
  std::atomic<bool> finish{false};
  auto parent = std::make_shared<TestService>("Early", [&](const Context&) {
    while (!finish.load()) std::this_thread::sleep_for(1ms);
  });
  auto child = CountingChild("Child", runs);
  parent->Register(child);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { parent->Run(ctx); });
  parent->SetShouldSubRun(true);
  ASSERT_TRUE(Eventually([&] { return child->IsRunning(); }));
  finish = true;
  ASSERT_TRUE(Eventually([&] { return !child->IsRunning(); }));
  // Already false by now, since the guard cancels the child only after seeing it cleared.
  EXPECT_FALSE(parent->ShouldSubRun());
  EXPECT_TRUE(parent->IsRunning());  // the guard loop goes on until the context ends
  cancel();
  runner.join();
  EXPECT_EQ(runs.load(), 1);
}

// The child half: a run function that panics on its task.
TEST(PanicChild, DISABLED_PanicsOnATask) {
  // The DISABLED_ prefix keeps a normal test run from entering this and ending itself; the test
  // below asks for it by name in a process of its own.
  TestService failing("Failing", [](const Context&) { log::RaisePanic("disk table gone"); });
  failing.Run(Context::Background());
  std::_Exit(0);  // not reached: the panic ends the process
}

// Spawns this same test binary on the disabled test above, with its stderr on a pipe, and checks
// the exit status and the message from outside, because the panic takes the whole process down.
TEST(ServiceBasePanicTest, APanicOnATaskEndsTheProcess) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=PanicChild.DISABLED_PanicsOnATask";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the read loop would never see the end of the
  // data after the child exits.
  close(err_pipe[1]);
  std::string err;
  char buffer[256];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe and
  // never exit.
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof(buffer))) > 0;) err.append(buffer, n);
  close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A death by signal fails here; the panic has to leave through an ordinary exit, with status 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(err.find("panic: disk table gone"), std::string::npos) << err;
}

}  // namespace
}  // namespace tolvamgr::services

/*
 * Calls the control handlers directly, with no service control manager involved, and checks the
 * states they record and the reports they send. The fixture replaces the status reporter with one
 * that fills a vector, and the clock with a manual one whose pauses can be listed. Recorded state,
 * reporter, clock and published service are shared by the whole process, so each test starts from
 * a reset and puts everything back.
 */
#include "engine/host/service_shell.h"

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/host/run_state.h"
#include "engine/host/service_status.h"
#include "engine/host/test_service.h"
#include "engine/host/tolva_service.h"
#include "engine/platform/manual_clock.h"

namespace tolva {
namespace {

// Records every report instead of sending it; a fake handle stands for the
// registration.
class ServiceShellTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetServiceStatus();
    SetServiceStatusHandle(reinterpret_cast<SERVICE_STATUS_HANDLE>(uintptr_t{1}));
    // The lambda holds `this`, so it has to be removed in TearDown before the fixture is
    // destroyed.
    SetStatusReporter(
        [this](SERVICE_STATUS_HANDLE, const SERVICE_STATUS& status) { reports.push_back(status); });
    SetPreshutdownClock(&clock);
  }
  void TearDown() override {
    PublishService(nullptr);
    SetStatusReporter(nullptr);
    SetPreshutdownClock(nullptr);
    ResetServiceStatus();
  }

  // A service that refuses to stop: active, and the GPU has asserted.
  std::shared_ptr<TolvaService> RefusingService() {
    auto service = machine.NewService(&clock);
    EXPECT_EQ(service->Init(), 0);
    service->AttachIpcPage(ipc_page.data());
    // Set after the page was attached and still effective: the service reads this buffer live, so
    // it must stay valid while the service uses it.
    ipc_page[4044] = 1;  // stop byte
    return service;
  }

  std::vector<SERVICE_STATUS> reports;
  ManualClock clock;
  TestServiceMachine machine;
  std::array<uint8_t, 4096> ipc_page{};
};

TEST_F(ServiceShellTest, ReportsCarryControlsAndCheckPointsByState) {
  SetServiceState(SERVICE_START_PENDING, NO_ERROR, kStartStopWaitHint);
  SetServiceState(SERVICE_RUNNING, NO_ERROR, kStartStopWaitHint);
  ServiceControlHandler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr);
  SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, kStartStopWaitHint);
  ServiceControlHandler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr);
  SetServiceState(SERVICE_STOPPED, 55, 0);

  struct Expected {
    DWORD state, accepted, exit_code, check_point, wait_hint;
  };
  // The check point counts pending reports only: 1 for the start, 0 while running, then 2 and 3
  // for the stop, so running does not restart the count. Running also drops the 120000 hint it was
  // given, and an interrogation while pending brings its own hint of 60000. Only the stopped state
  // accepts no controls.
  const Expected expected[] = {
      {SERVICE_START_PENDING, 321, 0, 1, 120000},
      {SERVICE_RUNNING, 321, 0, 0, 0},
      {SERVICE_RUNNING, 321, 0, 0, 0},
      {SERVICE_STOP_PENDING, 321, 0, 2, 120000},
      {SERVICE_STOP_PENDING, 321, 0, 3, 60000},
      {SERVICE_STOPPED, 0, 55, 0, 0},
  };
  ASSERT_EQ(reports.size(), std::size(expected));
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS}) << i;
    EXPECT_EQ(reports[i].dwCurrentState, expected[i].state) << i;
    EXPECT_EQ(reports[i].dwControlsAccepted, expected[i].accepted) << i;
    EXPECT_EQ(reports[i].dwWin32ExitCode, expected[i].exit_code) << i;
    EXPECT_EQ(reports[i].dwCheckPoint, expected[i].check_point) << i;
    EXPECT_EQ(reports[i].dwWaitHint, expected[i].wait_hint) << i;
  }
}

TEST_F(ServiceShellTest, PreshutdownReportsStopPendingTwentyOneTimesThenStops) {
  SetServiceState(SERVICE_RUNNING, NO_ERROR, 0);
  // Drops the running report, so index 0 is the first stop-pending one.
  reports.clear();
  // Returns only after all pauses and the stop, so the reports are complete here without waiting.
  ServiceControlHandler(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr);

  EXPECT_EQ(clock.pauses(), std::vector<std::chrono::milliseconds>(20, std::chrono::seconds(1)));
  ASSERT_EQ(reports.size(), 22u);
  for (size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(reports[i].dwCurrentState, DWORD{SERVICE_STOP_PENDING});
    EXPECT_EQ(reports[i].dwWaitHint, 60000u);
    // Starts at 1 because the running state before it used up no check point.
    EXPECT_EQ(reports[i].dwCheckPoint, i + 1);
  }
  // Then the stop itself.
  EXPECT_EQ(reports[21].dwWaitHint, 120000u);
  EXPECT_EQ(reports[21].dwCheckPoint, 22u);
}

TEST_F(ServiceShellTest, RefusedStopLeavesTheServiceAsItWas) {
  SetServiceState(SERVICE_RUNNING, NO_ERROR, 0);
  reports.clear();
  // Published only after the running state is recorded, so whatever changes from here on comes
  // from the two stop requests.
  PublishService(RefusingService());

  ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  // TRUE even though the stop is refused: the event counts as handled, and the process must not be
  // ended by the default handler.
  EXPECT_TRUE(ConsoleCtrlHandler(CTRL_C_EVENT));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(RecordedServiceState(), DWORD{SERVICE_RUNNING});

  // Once the service agrees, the stop goes ahead.
  PublishService(nullptr);
  // With no service published there is nothing to refuse, so the same control now gets past the
  // check.
  ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  EXPECT_EQ(RecordedServiceState(), DWORD{SERVICE_STOP_PENDING});
}

TEST_F(ServiceShellTest, ConsoleRunRecordsButNeverReports) {
  // SetUp has already installed a handle and a reporter, so the empty vector at the end shows that
  // the console mode holds the reports back, not that a receiver was absent.
  SetConsoleRun();
  SetServiceState(SERVICE_START_PENDING, NO_ERROR, kStartStopWaitHint);
  EXPECT_TRUE(ConsoleCtrlHandler(CTRL_BREAK_EVENT));  // handled, nothing happens
  EXPECT_EQ(RecordedServiceState(), DWORD{SERVICE_START_PENDING});
  EXPECT_TRUE(ConsoleCtrlHandler(CTRL_C_EVENT));
  EXPECT_EQ(RecordedServiceState(), DWORD{SERVICE_STOP_PENDING});
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace tolva

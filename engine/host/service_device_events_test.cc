// Device events: the controller capability rules, the reading of kernel
// drive events, the first-arrival table of virtual-drive disks, and kernel
// drive events that the kernel library raises reaching a started service
// through the console run's hidden window.

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/host/device_events.h"
#include "engine/host/kernel_drive_event.h"
#include "engine/host/nvme_capabilities.h"
#include "engine/host/pending_disk_actions.h"
#include "engine/host/run_state.h"
#include "engine/host/service_test_peer.h"
#include "engine/host/test_service.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "sim/machine/device_events.h"

namespace tolva {
namespace {

TEST(CheckNvmeCapabilitiesTest, FirstMatchingRuleGivesTheReason) {
  struct Case {
    uint32_t mdts, lba_shift, mpsmin, queue_length;
    const char* text;
  };
  const Case cases[] = {
      {3, 13, 1, 0xDEADBEEF, ""},  // limits not read
      {3, 9, 0, 1024, "MDTS is too small: 8 pages"},
      {1, 9, 0, 1024, "MDTS is too small: 2 pages"},
      {4, 9, 0, 1024, "MDTS is too small: 16 pages"},
      {2, 9, 1, 1024, "MDTS is too small: 4 pages"},  // before MPSMIN
      {5, 9, 0, 1024, ""},
      {0, 9, 0, 256, ""},
      {0, 12, 0, 256, ""},
      {0, 9, 2, 256, "MPSMIN is not supported: 2"},
      {0, 9, 0, 255, "queue len is too small: 255"},
      {0, 13, 0, 255, "queue len is too small: 255"},
      {0, 13, 0, 1024, "LBA size is not supported: 8192"},
      {0, 0, 0, 0xFFFFFFFF, "LBA size is not supported: 1"},  // compared unsigned
      {0, 70, 0, 1024, "LBA size is not supported: 2^70"},
  };
  for (const Case& c : cases) {
    NvmeCtrlLimits limits{};
    limits.mdts = c.mdts;
    limits.lba_shift = c.lba_shift;
    limits.mpsmin = c.mpsmin;
    limits.queue_length = c.queue_length;
    EXPECT_EQ(CheckNvmeCapabilities(limits), c.text)
        << c.mdts << " " << c.lba_shift << " " << c.mpsmin << " " << c.queue_length;
  }
}

TEST(TrimTest, DropsTrailingBlanksOnly) {
  EXPECT_EQ(Trim(" nqn.a \r\n"), " nqn.a");
  EXPECT_EQ(Trim("nqn\t \t"), "nqn");
  EXPECT_EQ(Trim(" \r\n\t"), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("a b"), "a b");
}

TEST(ParseKernelEventTest, TypeAndNqnUpTo223Bytes) {
  auto data = [](uint32_t type, const std::string& text) {
    std::vector<uint8_t> d(4);
    std::memcpy(d.data(), &type, 4);
    d.insert(d.end(), text.begin(), text.end());
    return d;
  };
  uint32_t type = 99;
  std::string nqn;
  std::vector<uint8_t> d = data(1, std::string("nqn.x", 5) + '\0' + "junk");
  ASSERT_TRUE(ParseKernelEvent(d.data(), d.size(), &type, &nqn));
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(nqn, "nqn.x");
  d = data(0, std::string(300, 'q'));  // no end byte: cut at 223
  ASSERT_TRUE(ParseKernelEvent(d.data(), d.size(), &type, &nqn));
  EXPECT_EQ(nqn, std::string(223, 'q'));
  d = data(4, "");
  ASSERT_TRUE(ParseKernelEvent(d.data(), d.size(), &type, &nqn));
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(nqn, "");
  EXPECT_FALSE(ParseKernelEvent(d.data(), 3, &type, &nqn));
}

TEST(PendingDiskActionsTest, KeyedByGroupAndDriveConsumedOnceDroppedOnDeletion) {
  SetPendingDiskActions(0, 1, true);
  SetPendingDiskActions(1, 1, false);
  // Same virtual-drive id in another group keeps its own.
  DiskActions a = PeekPendingDiskActions(0, 1);
  EXPECT_TRUE(a.clean && a.write_back);
  a = PeekPendingDiskActions(1, 1);
  EXPECT_TRUE(!a.clean && a.write_back);

  // A failed start keeps only the write cache.
  ClearPendingDiskClean(0, 1);
  a = TakePendingDiskActions(0, 1);
  EXPECT_TRUE(!a.clean && a.write_back);
  // The second arrival finds nothing; looking creates no entry.
  a = TakePendingDiskActions(0, 1);
  EXPECT_FALSE(a.clean || a.write_back);
  ClearPendingDiskClean(3, 7);
  a = PeekPendingDiskActions(3, 7);
  EXPECT_FALSE(a.clean || a.write_back);

  // Deleted before its disk came: a new drive at (1, 1) starts clean.
  ClearPendingDiskActions(1, 1);
  a = TakePendingDiskActions(1, 1);
  EXPECT_FALSE(a.clean || a.write_back);
}

// A started service, published as a run publishes it, with the console
// run's window registered for the kernel channel's device.
class KernelDriveEventTest : public testing::Test {
 protected:
  void SetUp() override {
    service_ = machine_.NewService(&clock_);
    ASSERT_EQ(service_->Init(), 0);
    PublishService(service_);
    window_ = std::make_unique<ConsoleDeviceEventWindow>(machine_.kernel()->native());
    ASSERT_EQ(window_->registered(), 1);
  }
  void TearDown() override {
    window_.reset();
    PublishService(nullptr);
    service_->Stop();
    service_.reset();
  }

  // Waits (bounded) until the window thread has logged `line`.
  bool WaitFor(const CapturedLog& log, const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      if (log.Text().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TestServiceMachine machine_;
  ManualClock clock_;
  std::shared_ptr<TolvaService> service_;
  std::unique_ptr<ConsoleDeviceEventWindow> window_;
};

TEST_F(KernelDriveEventTest, EventsOfTheKernelLibraryReachTheService) {
  CapturedLog log;
  nvme_drive_test::SendEvent(kCtlrEvent, "");
  nvme_drive_test::SendEvent(kPdReset, "nqn.2024-01.test:reset  ");
  ASSERT_TRUE(WaitFor(log, "TolvaService::handle_pd_reset")) << log.Text();
  // Trailing blanks are gone; a controller event logs nothing.
  EXPECT_NE(log.Text().find("tolva event 2 nqn nqn.2024-01.test:reset\n"), std::string::npos);
  EXPECT_EQ(log.Text().find("tolva event 4"), std::string::npos);

  nvme_drive_test::SendEvent(kPdError, "nqn.err");
  ASSERT_TRUE(WaitFor(log, "TolvaService::handle_pd_error")) << log.Text();

  // No configured drive carries it: its controller goes back to Windows.
  nvme_drive_test::SendEvent(kPdAdded, "nqn.2024-01.test:unknown");
  EXPECT_TRUE(WaitFor(log, "Got PD added event of unknown NVMe: nqn.2024-01.test:unknown"))
      << log.Text();
  nvme_drive_test::SendEvent(kPdRemoved, "nqn.2024-01.test:unknown");
  EXPECT_TRUE(WaitFor(log, "TolvaService::handle_pd_removed: guid 'nqn.2024-01.test:unknown'"));
}

TEST_F(KernelDriveEventTest, NothingHappensWhileTheServiceIsInactive) {
  service_->Stop();
  CapturedLog log;
  nvme_drive_test::SendEvent(kPdAdded, "nqn.2024-01.test:late");
  ASSERT_TRUE(WaitFor(log, "tolva event 0 nqn nqn.2024-01.test:late")) << log.Text();
  sim::DeviceEvents::Instance().Drain();
  EXPECT_EQ(log.Text().find("handle_pd_added"), std::string::npos);
}

}  // namespace
}  // namespace tolva

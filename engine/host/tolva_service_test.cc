#include "engine/host/tolva_service.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/host/config_store.h"
#include "engine/host/test_service.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/manual_clock.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGraphicsDrivers = TestServiceMachine::kGraphicsDrivers;

class Kinds : public ResourceUpdateListener {
 public:
  void OnResourceChange(tvapi::ResourceChangeInfo info) override {
    for (int type : info.types()) seen.push_back(type);
  }
  void Cancel() override {}
  void Close() override {}
  std::vector<int> seen;
};

// A service on an empty simulated machine, with the settings text given.
class TolvaServiceTest : public testing::Test {
 protected:
  void TearDown() override { service_.reset(); }

  std::optional<uint32_t> HwSchMode() {
    auto value = machine_.machine().registry().GetValue(kGraphicsDrivers, "HwSchMode");
    if (!value || value->data.size() != 4) return std::nullopt;
    uint32_t mode;
    std::memcpy(&mode, value->data.data(), 4);
    return mode;
  }

  TolvaService& Service() {
    service_ = machine_.NewService(&clock_);
    machine_.notifier()->AddListener(&kinds_);
    return *service_;
  }
  uint64_t Epoch() const { return machine_.config()->message().config_epoch(); }

  TestServiceMachine machine_;
  ManualClock clock_;
  Kinds kinds_;
  std::shared_ptr<TolvaService> service_;
};

TEST_F(TolvaServiceTest, InitActivatesOnceAndStopSavesAndAnnounces) {
  TolvaService& service = Service();
  ASSERT_EQ(service.Init(), 0);
  EXPECT_EQ(clock_.pauses(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(service.Init(), -103);  // already active: changes nothing
  EXPECT_EQ(clock_.pauses().size(), 1u);

  EXPECT_TRUE(service.PrepareShutdown());
  uint64_t epoch = Epoch();
  service.Stop();
  EXPECT_EQ(Epoch(), epoch + 1);
  EXPECT_TRUE(fs::exists(machine_.ConfFolder() / "tolva.conf"));
  PushResourceChanges(*machine_.notifier());
  EXPECT_EQ(kinds_.seen,
            (std::vector<int>{tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC}));
  service.Stop();  // inactive: nothing
  EXPECT_EQ(Epoch(), epoch + 1);

  // The stop left the service inactive with its undo steps run: it starts again.
  ASSERT_EQ(service.Init(), 0);
  service.Stop();
  EXPECT_EQ(Epoch(), epoch + 3);  // Init saves too
}

TEST_F(TolvaServiceTest, GpuSchedulingSwitchNeedsAReboot) {
  struct Case {
    const char* settings;
    std::optional<uint32_t> mode_before;
    int result;
    std::optional<uint32_t> mode_after;
  };
  const Case cases[] = {
      {"[global]\ntcc=false\nhags=true\n", std::nullopt, -22, 2},
      {"[global]\ntcc = false\n", 0, -22, 2},  // hags defaults to true
      {"[global]\ntcc=false\nhags=1\n", 1, -22, 2},
      {"[global]\ntcc=false\nhags=true\n", 2, 0, 2},
      {"[global]\ntcc=false\nhags=false\n", 0, 0, 0},
      {"", 0, 0, 0},  // tcc on: scheduling is not looked at
  };
  for (const Case& c : cases) {
    machine_.WriteSettings(c.settings);
    machine_.machine().registry().DeleteValue(kGraphicsDrivers, "HwSchMode");
    if (c.mode_before) machine_.SetGpuSchedulingMode(*c.mode_before);
    TolvaService& service = Service();
    EXPECT_EQ(service.Init(), c.result) << c.settings;
    EXPECT_EQ(HwSchMode(), c.mode_after) << c.settings;
    // Active, or refused until a reboot, however often it is asked.
    EXPECT_EQ(service.Init(), c.result == 0 ? -103 : -22) << c.settings;
    service.Stop();
  }
}

TEST_F(TolvaServiceTest, StopAndPrepareShutdownRefuseAfterGpuAssertion) {
  TolvaService& service = Service();
  ASSERT_EQ(service.Init(), 0);
  std::vector<uint8_t> page(4096, 0);
  service.AttachIpcPage(page.data());
  uint64_t epoch = Epoch();
  page[4044] = 1;  // stop byte, the assertion word still 0
  EXPECT_FALSE(service.PrepareShutdown());
  service.Stop();
  EXPECT_EQ(Epoch(), epoch);        // nothing was stopped
  EXPECT_EQ(service.Init(), -103);  // still active
  page[4044] = 0;
  page[4040] = 7;  // assertion word
  EXPECT_FALSE(service.PrepareShutdown());
  page[4040] = 0;
  EXPECT_TRUE(service.PrepareShutdown());
  service.Stop();
  EXPECT_EQ(Epoch(), epoch + 1);
  EXPECT_TRUE(service.PrepareShutdown());  // inactive
  service.AttachIpcPage(nullptr);
}

}  // namespace
}  // namespace tolva

#include "engine/host/tolva_service.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/release_version.h"
#include "engine/api/resource_update_notifier.h"
#include "engine/host/config_store.h"
#include "engine/platform/paths.h"
#include "sim/machine/machine.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

constexpr char kGraphicsDrivers[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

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
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("tolva_service_test_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    sim::Machine::CreateEmpty(dir_);
    machine_ = &sim::Machine::UseFolder(dir_);
    fs::create_directories(ConfFolder());
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(dir_);
  }

  fs::path ConfFolder() const { return dir_ / "drive_c" / "Program Files" / "Quorvex" / "conf"; }

  void WriteSettings(const std::string& text) {
    std::ofstream(ConfFolder() / "tolvaserver.conf") << text;
  }
  void SetHwSchMode(uint32_t mode) {
    machine_->registry().CreateKey(kGraphicsDrivers);
    machine_->registry().SetValue(kGraphicsDrivers, "HwSchMode", sim::Registry::Dword(mode));
  }
  std::optional<uint32_t> HwSchMode() {
    auto value = machine_->registry().GetValue(kGraphicsDrivers, "HwSchMode");
    if (!value || value->data.size() != 4) return std::nullopt;
    uint32_t mode;
    std::memcpy(&mode, value->data.data(), 4);
    return mode;
  }

  TolvaService& Service() {
    TolvaConfig::LoadOptions options;
    options.path = get_config_path();
    options.running_version = std::string(ReleaseVersionText());
    options.nvme_present = [](const std::string&) { return false; };
    config_ = TolvaConfig::Load(options);
    EXPECT_TRUE(config_);
    notifier_ = std::make_shared<ResourceUpdateNotifier>();
    notifier_->AddListener(&kinds_);
    service_ = std::make_shared<TolvaService>(nullptr, config_, notifier_, 8);
    service_->set_sleep([this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
    return *service_;
  }

  fs::path dir_;
  sim::Machine* machine_ = nullptr;
  std::shared_ptr<TolvaConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  Kinds kinds_;
  std::shared_ptr<TolvaService> service_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(TolvaServiceTest, InitActivatesOnceAndStopSavesAndAnnounces) {
  TolvaService& service = Service();
  ASSERT_EQ(service.Init(), 0);
  EXPECT_TRUE(service.service_active);
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_TRUE(service.event_db);
  EXPECT_TRUE(service.ActivationGuard().ok());
  EXPECT_EQ(service.Init(), -103);  // changes nothing
  EXPECT_TRUE(service.service_active);

  EXPECT_TRUE(service.PrepareShutdown());
  uint64_t epoch = config_->message().config_epoch();
  service.Stop();
  EXPECT_FALSE(service.service_active);
  EXPECT_FALSE(service.event_db);  // the undo steps ran
  EXPECT_EQ(config_->message().config_epoch(), epoch + 1);
  EXPECT_TRUE(fs::exists(ConfFolder() / "tolva.conf"));
  PushResourceChanges(*notifier_);
  EXPECT_EQ(kinds_.seen,
            (std::vector<int>{tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC}));
  service.Stop();  // inactive: nothing
  EXPECT_EQ(config_->message().config_epoch(), epoch + 1);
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
    WriteSettings(c.settings);
    machine_->registry().DeleteValue(kGraphicsDrivers, "HwSchMode");
    if (c.mode_before) SetHwSchMode(*c.mode_before);
    TolvaService& service = Service();
    EXPECT_EQ(service.Init(), c.result) << c.settings;
    EXPECT_EQ(HwSchMode(), c.mode_after) << c.settings;
    EXPECT_EQ(service.service_active, c.result == 0) << c.settings;
    EXPECT_EQ(service.hags_switch_pending, c.result != 0) << c.settings;
    if (c.result != 0) {
      EXPECT_FALSE(service.event_db) << c.settings;  // undone
      EXPECT_EQ(service.ActivationGuard().error_message(),
                "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, "
                "Please reboot system to active service.");
    }
    service.Stop();
  }
}

TEST_F(TolvaServiceTest, StopAndPrepareShutdownRefuseAfterGpuAssertion) {
  TolvaService& service = Service();
  ASSERT_EQ(service.Init(), 0);
  std::vector<uint8_t> page(4096, 0);
  service.ipc_page = page.data();
  page[4044] = 1;  // stop byte, the assertion word still 0
  EXPECT_FALSE(service.PrepareShutdown());
  service.Stop();
  EXPECT_TRUE(service.service_active);  // nothing was stopped
  page[4044] = 0;
  page[4040] = 7;  // assertion word
  EXPECT_FALSE(service.PrepareShutdown());
  page[4040] = 0;
  EXPECT_TRUE(service.PrepareShutdown());
  service.Stop();
  EXPECT_FALSE(service.service_active);
  service.ipc_page = nullptr;
}

}  // namespace
}  // namespace tolva

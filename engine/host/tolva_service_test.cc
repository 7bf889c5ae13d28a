/*
 * Runs TolvaService through Init, PrepareShutdown and Stop on a simulated machine, GPU and kernel,
 * and judges it by results, log lines, configuration epochs and counts of live GPU resources. A
 * test takes its service from the fixture's Service(), which replaces the one before, and creates
 * a CapturedLog ahead of the calls whose lines it looks for. The GPU simulation is shared by the
 * whole process, so the tables that inject faults or change the driver model reset it before each
 * row.
 */
#include "engine/host/tolva_service.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cuda/cuda_sim.h>
#include <cuda/nvml.h>
#include <gtest/gtest.h>

#include "engine/gpu/device_tables.h"
#include "engine/host/config_store.h"
#include "engine/host/test_service.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/manual_clock.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGraphicsDrivers = TestServiceMachine::kGraphicsDrivers;

// Flattens all messages into one list: it shows which kinds came and in what order, but not where
// one message ended.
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
  // Drops the service while the clock and listener it was set up with still exist.
  void TearDown() override { service_.reset(); }

  // Empty both when the value is absent and when it is not 4 bytes long, so a test can tell "not
  // set" from a stored 0.
  std::optional<uint32_t> HwSchMode() {
    auto value = machine_.machine().registry().GetValue(kGraphicsDrivers, "HwSchMode");
    if (!value || value->data.size() != 4) return std::nullopt;
    uint32_t mode;
    std::memcpy(&mode, value->data.data(), 4);
    return mode;
  }

  // The new service is built before the assignment releases the old one. Calling this once per
  // table row does not double the listener, because the notifier keeps listeners in a set.
  TolvaService& Service() {
    service_ = machine_.NewService(&clock_);
    machine_.notifier()->AddListener(&kinds_);
    return *service_;
  }
  // Serves as a count of saves: the tests expect each save to raise it by exactly one.
  uint64_t Epoch() const { return machine_.config()->message().config_epoch(); }

  // The GPU IPC page as the kernel library shares it.
  uint8_t* IpcPage() {
    // The size is in bytes and the entries are 64-bit, hence the division by 8. Entry 0 is taken
    // as the physical address of the page; a failed request or a zero address yields nullptr,
    // which the caller has to check.
    std::vector<uint64_t> table(kPreallocTableSize / 8);
    if (ioctl_get_prealloc(machine_.kernel(), table.data()) != 0 || table[0] == 0) return nullptr;
    return sim::PhysicalMemory::Instance().Translate(table[0], 4096);
  }

  // Nothing of the GPU host is held: no context, registration, allocation,
  // stream or grid in the GPU, no mapping of the kernel library's memory.
  static void ExpectGpuReleased(const std::string& context) {
    // One snapshot serves the five GPU counters. The checks are non-fatal, so one run reports
    // every kind of leak, each labelled with the context of its row.
    sim::cuda::Counters live = sim::cuda::Live();
    EXPECT_EQ(live.primary_context_retains, 0) << context;
    EXPECT_EQ(live.host_registrations, 0) << context;
    EXPECT_EQ(live.device_allocations, 0) << context;
    EXPECT_EQ(live.streams, 0) << context;
    EXPECT_EQ(live.running_grids, 0) << context;
    EXPECT_EQ(dma_table_allocations(), 0) << context;
    EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u) << context;
  }

  // The added newline pins the end of the line but not its start: "info gpu thread: started" does
  // not match a line that goes on after "started", while a prefix before it would still match.
  static bool Logged(const CapturedLog& log, const std::string& line) {
    return log.Text().find(line + "\n") != std::string::npos;
  }

  // Members are destroyed in reverse order, so the service goes before the clock it points to and
  // the machine goes last.
  TestServiceMachine machine_;
  ManualClock clock_;
  Kinds kinds_;
  std::shared_ptr<TolvaService> service_;
};

TEST_F(TolvaServiceTest, InitBringsTheGpuUpAndStopReleasesIt) {
  uint8_t* page = IpcPage();
  ASSERT_NE(page, nullptr);
  // Filled with a non-zero pattern so the byte check below proves that Init wrote the page, and
  // did not merely find it zero.
  std::memset(page, 0xAB, 4096);
  TolvaService& service = Service();
  CapturedLog log;
  ASSERT_EQ(service.Init(), 0) << log.Text();

  sim::cuda::Counters live = sim::cuda::Live();
  EXPECT_EQ(live.primary_context_retains, 1);
  EXPECT_GT(live.host_registrations, 5221);  // the pools and every shared buffer
  EXPECT_GT(dma_table_allocations(), 0);
  EXPECT_EQ(sim::cuda::LaunchCount("f81"), 1);  // the tables' set-up
  // No drive group: the kernels are not launched.
  EXPECT_EQ(sim::cuda::LaunchCount("f78"), 0);
  EXPECT_EQ(sim::cuda::LaunchCount("gpu_nvme_main"), 0);
  EXPECT_FALSE(Logged(log, "debug kick gpu thread Start: restart"));
  // Cleared, except the reported drive group: none.
  for (size_t i = 0; i < 4096; ++i) {
    // The two 0xFF bytes together read as -1 in a signed 16-bit field, whatever the byte order.
    uint8_t expected = i == 2760 || i == 2761 ? 0xFF : 0;
    ASSERT_EQ(page[i], expected) << "byte " << i;
  }

  service.Stop();
  // Looked for only after Stop: the GPU thread runs on its own, and Stop joins it, so by now its
  // start and exit lines must both be in the log.
  EXPECT_TRUE(Logged(log, "info gpu thread: started"));
  EXPECT_TRUE(Logged(log, "debug kick gpu thread Start: shutdown"));
  EXPECT_TRUE(Logged(log, "info gpu thread: exited"));
  ExpectGpuReleased("after Stop");
  EXPECT_EQ(sim::cuda::LaunchCount("f78"), 0);
}

// The rows fail at successive points of Init, so later rows have more to undo. In the DMA row the
// 100th registration fails, which leaves 99 earlier ones to release; in the device tables row one
// allocation has already succeeded.
TEST_F(TolvaServiceTest, AFailedGpuStepUndoesTheStepsBeforeIt) {
  const struct {
    const char* step;
    const char* compute_capability;
    // nullptr injects no fault; the compute capability alone then makes Init fail.
    const char* api;  // its Nth call fails
    int nth;
    int error;
    std::vector<std::string> lines;
    int result;
  } rows[] = {
      {"driver model",
       "8.6",
       "nvmlDeviceGetDriverModel_v2",
       1,
       NVML_ERROR_UNKNOWN,
       {"error Failed to Get DriverModel!"},
       -22},
      {"unsupported GPU",
       "9.0",
       nullptr,
       0,
       0,
       {"error Unsupported compute capability: 9.0", "error Failed to get GPU device"},
       -22},
      {"GPU device",
       "8.6",
       "cudaGetSymbolAddress",
       1,
       cudaErrorInvalidSymbol,
       {"error Failed to get GPU device"},
       -22},
      {"DMA space",
       "8.6",
       "cudaHostRegister",
       100,
       cudaErrorMemoryAllocation,
       {"error Failed to setup host DMA memory"},
       -12},
      {"device tables",
       "8.6",
       "cudaMalloc",
       2,
       cudaErrorMemoryAllocation,
       {"error Failed to init GPU device resources"},
       -12},
  };
  for (const auto& r : rows) {
    // Set for every row, so the unsupported 9.0 of one row does not carry over to the next.
    machine_.machine().Update([&](nlohmann::json& state) {
      state["gpus"][0]["compute_capability"] = r.compute_capability;
      return true;
    });
    sim::cuda::Reset();
    nvmlInit();
    // Armed after the reset and before the service exists, so the call count covers this row's
    // Init from its beginning.
    if (r.api != nullptr) sim::cuda::InjectFault(r.api, r.nth, r.error);
    TolvaService& service = Service();
    CapturedLog log;
    EXPECT_EQ(service.Init(), r.result) << r.step;
    for (const std::string& line : r.lines)
      EXPECT_TRUE(Logged(log, line)) << r.step << "\n" << log.Text();
    EXPECT_FALSE(Logged(log, "info gpu thread: started")) << r.step;
    ExpectGpuReleased(r.step);
    EXPECT_TRUE(service.PrepareShutdown()) << r.step;  // inactive
    service.Stop();
  }
  // What failed left nothing behind that keeps a later Init from working.
  machine_.machine().Update([](nlohmann::json& state) {
    state["gpus"][0]["compute_capability"] = "8.6";
    return true;
  });
  sim::cuda::Reset();
  nvmlInit();
  TolvaService& service = Service();
  ASSERT_EQ(service.Init(), 0);
  service.Stop();
  ExpectGpuReleased("after a good start");
}

TEST_F(TolvaServiceTest, ADriveThatCannotBeBuiltFailsInitAndUndoesTheGpuSteps) {
  TolvaService& service = Service();
  // Init reads the configuration when it runs, so a record added after the service was built still
  // counts. The returned 5 is the drive id that the log names PD5.
  ASSERT_EQ(machine_.config()->AddPhysicalDrive("nqn.test:unknown-kind", tvapi::PDT_UNKNOWN, 0, 5,
                                                1000, 0, 0),
            5);
  CapturedLog log;
  EXPECT_EQ(service.Init(), -5);
  EXPECT_TRUE(Logged(log, "error Failed to initialize PD5")) << log.Text();
  EXPECT_TRUE(Logged(log, "error Initialize failed: some PD got error: -5"));
  EXPECT_FALSE(Logged(log, "info gpu thread: started"));
  // The GPU steps come before the drive restore, so this failure has a device, DMA space and
  // tables to give back; the GPU thread comes later and must not have started.
  ExpectGpuReleased("after the failed restore");
  EXPECT_TRUE(service.PrepareShutdown());  // inactive
}

// With tcc off the driver model must stay as it is. That row also turns hags off, since the
// scheduling check would otherwise refuse Init for a reason of its own.
TEST_F(TolvaServiceTest, ADisplayDriverModelIsSwitchedAndWaitsForAReboot) {
  const struct {
    const char* settings;
    int result;
    int pending_model;
  } rows[] = {
      {"", -22, NVML_DRIVER_MCDM},  // tcc on; the machine runs Windows build 26100
      {"[global]\ntcc=false\nhags=false\n", 0, NVML_DRIVER_WDDM},  // not looked at
  };
  for (const auto& r : rows) {
    machine_.WriteSettings(r.settings);
    sim::cuda::Reset();
    nvmlInit();
    sim::cuda::NvmlState nvml = sim::cuda::Nvml(0);
    // Current and pending start equal, so a different pending model afterwards can only come from
    // Init.
    nvml.driver_model_current = nvml.driver_model_pending = NVML_DRIVER_WDDM;
    sim::cuda::SetNvml(0, nvml);
    TolvaService& service = Service();
    CapturedLog log;
    EXPECT_EQ(service.Init(), r.result) << r.settings;
    EXPECT_EQ(sim::cuda::Nvml(0).driver_model_pending, r.pending_model) << r.settings;
    if (r.result != 0) {
      EXPECT_TRUE(Logged(log, "info Set MCDM mode success, Need reboot"));
      EXPECT_EQ(service.Init(), -22);  // until the machine restarts
      ExpectGpuReleased(r.settings);
    }
    service.Stop();
  }
}

TEST_F(TolvaServiceTest, InitActivatesOnceAndStopSavesAndAnnounces) {
  TolvaService& service = Service();
  ASSERT_EQ(service.Init(), 0);
  EXPECT_EQ(clock_.pauses(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(service.Init(), -103);  // already active: changes nothing
  // The refused call returns before Init's one-second pause, so the list does not grow.
  EXPECT_EQ(clock_.pauses().size(), 1u);

  EXPECT_TRUE(service.PrepareShutdown());
  uint64_t epoch = Epoch();
  service.Stop();
  EXPECT_EQ(Epoch(), epoch + 1);
  EXPECT_TRUE(fs::exists(machine_.ConfFolder() / "tolva.conf"));
  // No notifier thread runs here, so the test makes the delivery pass itself. Marks left from Init
  // and those from Stop merge into one message, which is why each kind appears once, in ascending
  // order.
  PushResourceChanges(*machine_.notifier());
  EXPECT_EQ(kinds_.seen,
            (std::vector<int>{tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC}));
  service.Stop();  // inactive: nothing
  EXPECT_EQ(Epoch(), epoch + 1);

  // The stop left the service inactive with its undo steps run: it starts again.
  ASSERT_EQ(service.Init(), 0);
  service.Stop();
  // Counted from the epoch before the first Stop: that Stop made it +1, the second Init +2 and the
  // second Stop +3.
  EXPECT_EQ(Epoch(), epoch + 3);  // Init saves too
}

// With tcc off and hags on, any mode other than 2 is rewritten to 2 and Init refuses; only a mode
// that was 2 beforehand lets it start.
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
    // Clears what the previous row left, so a row without mode_before really starts with no value.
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
  // Attached after Init, which maps the real page and would replace this one.
  service.AttachIpcPage(page.data());
  uint64_t epoch = Epoch();
  page[4044] = 1;  // stop byte, the assertion word still 0
  EXPECT_FALSE(service.PrepareShutdown());
  CapturedLog log;
  service.Stop();
  EXPECT_EQ(Epoch(), epoch);        // nothing was saved or released
  EXPECT_EQ(service.Init(), -103);  // still active
  // but no thread of the service is left running.
  EXPECT_TRUE(Logged(log, "info gpu thread: exited")) << log.Text();
  service.Stop();
  EXPECT_EQ(Epoch(), epoch);
  // The stop byte is cleared before the word is set, so each is shown to block the shutdown by
  // itself.
  page[4044] = 0;
  page[4040] = 7;  // assertion word
  EXPECT_FALSE(service.PrepareShutdown());
  page[4040] = 0;
  EXPECT_TRUE(service.PrepareShutdown());
  // With both fields back at 0 the same service stops normally, and this is the first Stop of the
  // test that saves.
  service.Stop();
  EXPECT_EQ(Epoch(), epoch + 1);
  EXPECT_TRUE(service.PrepareShutdown());  // inactive
  // The page is a local buffer that dies before TearDown releases the service, so the service must
  // not keep pointing to it.
  service.AttachIpcPage(nullptr);
}

}  // namespace
}  // namespace tolva

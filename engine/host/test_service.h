// A TolvaService for tests, on a simulated machine of its own with one GPU,
// the product's drivers and no NVMe SSD: the kernel channel (the simulated
// kernel runs in the test process), the machine's configuration file, a
// notifier of its own and the clock the test gives. The process-wide objects
// the service opens (the event database among them) belong to the machine
// and are dropped with it.

#ifndef TOLVA_ENGINE_HOST_TEST_SERVICE_H_
#define TOLVA_ENGINE_HOST_TEST_SERVICE_H_

#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <cuda/cuda_sim.h>
#include <cuda/nvml.h>
#include <gtest/gtest.h>

#include "common/release_version.h"
#include "engine/gpu/device_tables.h"
#include "engine/host/config_store.h"
#include "engine/host/process_state.h"
#include "engine/host/shutdown_cleaner.h"
#include "engine/host/tolva_service.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/clock.h"
#include "engine/platform/kernel_channel.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/paths.h"
#include "sim/machine/machine.h"
#include "sim/wdk/kernel.h"

namespace tolva {

class TestServiceMachine {
 public:
  // A fresh machine in a folder named after the running test, with
  // `nvme_count` SSDs of `nvme_bytes` each on the product's miniport.
  explicit TestServiceMachine(int nvme_count = 0, uint64_t nvme_bytes = uint64_t{1} << 30)
      : process_(&process_cleaner_, &instance_mutex_),
        dir_(std::filesystem::temp_directory_path() /
             ("tolva_test_service_" + std::to_string(::getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(dir_);
    sim::MachineSpec spec;
    spec.nvme_count = nvme_count;
    spec.nvme_size_bytes = nvme_bytes;
    sim::Machine::Create(dir_, spec);
    machine_ = &sim::Machine::UseFolder(dir_);
    for (const sim::Device& d : machine_->Devices())
      if (d.kind == "nvme")
        machine_->Bind(d.instance_id,
                       {"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
    std::filesystem::create_directories(ConfFolder());
    // What a server run starts with: the GPU as the machine describes it,
    // NVML, no queue pair in use.
    sim::cuda::Reset();
    nvmlInit();
    reset_nvme_qps_mirror();
    kernel_ = open_kernel_interface();
    EXPECT_TRUE(kernel_);
    // The miniport brings each SSD up and registers it for the engine.
    std::shared_ptr<const nlohmann::json> state = machine_->State();
    for (const auto& ssd : state->value("nvme", nlohmann::json::array()))
      machine_->Bind(ssd.at("device").get<std::string>(),
                     {"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
    // Opening a controller hosts its driver here; the drives are registered
    // before a test begins.
    for (const auto& ssd : state->value("nvme", nlohmann::json::array())) {
      std::string link =
          machine_->FindDevice(ssd.at("device").get<std::string>())->interfaces[0].symbolic_link;
      HANDLE h =
          CreateFileA(link.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      EXPECT_TRUE(WaitForRegistration(ssd.at("nqn").get<std::string>()));
    }
  }

  // The NQN of SSD `index`, the identifier the engine knows it by.
  std::string NvmeNqn(int index) {
    return machine_->State()->at("nvme").at(index).at("nqn").get<std::string>();
  }
  // Host path of SSD `index`'s backing image (byte i of the drive at i).
  std::filesystem::path NvmeImage(int index) {
    return dir_ / machine_->State()->at("nvme").at(index).at("backing").get<std::string>();
  }
  ~TestServiceMachine() {
    kernel_.reset();
    sim::Kernel::Instance().Shutdown();
    process_cleaner_.RunAll();
    PublishProcessState(nullptr, nullptr);
    std::filesystem::remove_all(dir_);
  }

  // True once the kernel library knows the drive `nqn` (bounded wait).
  bool WaitForRegistration(const std::string& nqn) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      uint8_t record[384] = {};
      std::memcpy(record + 76, nqn.data(), std::min<size_t>(nqn.size(), 223));
      if (ioctl_query_pci_nvme(kernel_, record) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  sim::Machine& machine() { return *machine_; }
  const std::shared_ptr<TolvaHandle>& kernel() const { return kernel_; }
  std::filesystem::path ConfFolder() const {
    return dir_ / "drive_c" / "Program Files" / "Quorvex" / "conf";
  }
  // The engine's settings file (tolvaserver.conf).
  void WriteSettings(const std::string& text) {
    std::ofstream(ConfFolder() / "tolvaserver.conf") << text;
  }

  // The registry's GPU scheduling mode (HwSchMode; 2 is on).
  static constexpr char kGraphicsDrivers[] =
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  void SetGpuSchedulingMode(uint32_t mode) {
    machine_->registry().CreateKey(kGraphicsDrivers);
    machine_->registry().SetValue(kGraphicsDrivers, "HwSchMode", sim::Registry::Dword(mode));
  }

  // A service over the machine's configuration (loaded anew) and a notifier
  // of its own, which later calls of `config()` and `notifier()` return.
  std::shared_ptr<TolvaService> NewService(Clock* clock) {
    TolvaConfig::LoadOptions options;
    options.path = get_config_path();
    options.running_version = std::string(ReleaseVersionText());
    options.nvme_present = [](const std::string&) { return false; };
    options.clock = clock;
    config_ = TolvaConfig::Load(options);
    EXPECT_TRUE(config_);
    notifier_ = std::make_shared<ResourceUpdateNotifier>();
    return std::make_shared<TolvaService>(kernel_, config_, notifier_, 8, clock);
  }
  const std::shared_ptr<TolvaConfig>& config() const { return config_; }
  const std::shared_ptr<ResourceUpdateNotifier>& notifier() const { return notifier_; }

 private:
  struct ProcessState {
    ProcessState(ShutdownCleaner* cleaner, std::recursive_mutex* mutex) {
      PublishProcessState(cleaner, mutex);
    }
  };

  ShutdownCleaner process_cleaner_;
  std::recursive_mutex instance_mutex_;
  ProcessState process_;
  std::filesystem::path dir_;
  sim::Machine* machine_ = nullptr;
  std::shared_ptr<TolvaHandle> kernel_;
  std::shared_ptr<TolvaConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_TEST_SERVICE_H_

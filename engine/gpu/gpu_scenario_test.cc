// The GPU host on a simulated GPU with the kernel library loaded: device
// creation and its refusals, the DMA space over NUMA nodes 0 and 3, the
// tables, the launch shapes, the watch over running kernels, the faults it
// mends, and a teardown that leaves nothing mapped or registered.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <cuda/cuda_runtime_api.h>
#include <cuda/cuda_sim.h>
#include <cuda/nvml.h>
#include <fmt/format.h>

#include "engine/gpu/device/skeleton_requests.h"
#include "engine/gpu/device_tables.h"
#include "engine/gpu/diagnostics.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_thread.h"
#include "engine/gpu/ipc_page.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/machine/machine.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Half a second of GPU time per wait, a few real milliseconds each.
class FastClock : public Clock {
 public:
  // Wall and steady time read the same counter, so they advance together: after two timed-out
  // waits of 500 ms, steady time is 1000 and wall time is 1'700'000'001'000.
  int64_t WallMillis() override { return 1'700'000'000'000 + static_cast<int64_t>(ms_.load()); }
  int64_t SteadyMillis() override { return static_cast<int64_t>(ms_.load()); }
  // True means the timeout passed, false that the wait was woken first. The real wait is capped at
  // 20 ms whatever `timeout` asks, while the counter moves by the full `timeout`, so rules that
  // count in seconds can be tested in milliseconds.
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::milliseconds timeout) override {
    // A wake-up, spurious ones included, adds no time; the caller has to check its own condition
    // again.
    if (cv.wait_for(lock, 20ms) == std::cv_status::no_timeout) return false;
    ms_ += timeout.count();
    return true;
  }
  // Leaves the counter alone: only WaitFor moves time forward, so a loop that just sleeps sees the
  // clock stand still.
  void Sleep(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }

 private:
  // Atomic because the time can be read by one thread while another is inside WaitFor; the two
  // reading methods take no lock.
  std::atomic<uint64_t> ms_{0};
};

// The RAID model as the GPU thread sees it; records what it was asked.
class FakeModel : public GpuThreadModel {
 public:
  void RefreshDriveGroups(int32_t*) override { ++refreshes; }
  // Reports one changed queue pair per group: group 0 gives 2080 and group 1 gives 2208, the same
  // numbers virtual_qp_index yields for queue 1 of owners 0 and 1.
  void ActivateDriveGroup(int32_t dg, std::set<uint32_t>* changed) override {
    activated.push_back(dg);
    changed->insert(2080 + dg * 128);
  }
  void PrepareDrives(std::set<uint32_t>*) override {}
  void AfterKernelsExit() override { ++exits; }
  void AfterRestart() override { ++restarts; }

  // The counters are atomic, but `activated` is a plain vector without a lock; the tests read it
  // after a Kick has returned, not while one is in progress.
  std::atomic<int> refreshes{0}, exits{0}, restarts{0};
  std::vector<int32_t> activated;
};

// `overrides` replace fields of the simulated GPU's description.
void SetGpu(const std::string& compute_capability, const nlohmann::json& overrides = {}) {
  // The whole `gpus` array is replaced, so overrides given by an earlier call do not carry over
  // into the next description.
  sim::Machine::Current().Update([&](nlohmann::json& s) {
    nlohmann::json gpu = {{"index", 0},
                          {"name", "Simulated GPU"},
                          {"uuid", "GPU-7e570000-0000-4000-8000-000000000000"},
                          {"pci", "0000:41:00.0"},
                          {"sm_count", 24},
                          {"compute_capability", compute_capability},
                          {"driver_version", 12040}};
    // The default argument is a JSON null, not an empty object, and update() throws on anything
    // but an object; hence the check.
    if (overrides.is_object()) gpu.update(overrides);
    s["gpus"] = nlohmann::json::array({gpu});
    return true;
  });
  // Tests compare absolute numbers, such as one launch of f81 or six launches in all, so each
  // description starts from a reset simulation. NVML is initialised after the reset because its
  // calls fail on a library that is not initialised.
  sim::cuda::Reset();
  nvmlInit();
}

// Polls in real time, independent of FastClock: up to 2000 tries 2 ms apart, so about four seconds
// at least before it gives up. The predicate is tried once more after the last sleep, and it may
// run many times, so it must tolerate repetition.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// Plain substring search over the captured text, where the level name stands before each message.
// A text such as "error Launch ..." therefore checks the severity too, whereas the lines returned
// by At() carry no level.
bool Logged(const CapturedLog& log, const std::string& text) {
  return log.Text().find(text) != std::string::npos;
}

// The suite shares one simulated machine and driver channel, while each test gets its own GPU, DMA
// space and GPU thread. Tests that need kernels call BringUp, adjust the page or the thread's
// state, then Start, Kick and finally ShutDown. TearDown doubles as a leak check for every test,
// including those that expect a failure.
class GpuScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nvme_drive_test::OpenSuiteMachine("gpu-", &folder_, &channel_); }
  static void TearDownTestSuite() { nvme_drive_test::CloseSuiteMachine(folder_, &channel_); }
  void SetUp() override { SetGpu("8.6"); }
  void TearDown() override {
    // A test stopped by a failed assertion leaves its kernels running: shut
    // them down, so that it fails instead of waiting for ever at the join.
    if (thread_) thread_->Kick(true);
    // Users go before what they use: the thread holds the DMA space and the GPU, and the DMA space
    // was created from the GPU. Resetting a pointer that a test has already cleared does nothing.
    // The device tables are freed by a call of their own, and the counters are read last, when
    // nothing should be left.
    thread_.reset();
    dma_.reset();
    gpu_.reset();
    free_dma_tables();
    sim::cuda::Counters live = sim::cuda::Live();
    EXPECT_EQ(live.primary_context_retains, 0);
    EXPECT_EQ(live.host_registrations, 0);
    EXPECT_EQ(live.device_allocations, 0);
    EXPECT_EQ(live.streams, 0);
    EXPECT_EQ(live.running_grids, 0);
    EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  }

  // GPU device, DMA space, tables and a GPU thread over the IPC page, with
  // drive group 0 staged active.
  void BringUp() {
    gpu_ = GPUDevice::Create(channel_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = create_dma_space(channel_, gpu_);
    ASSERT_TRUE(dma_);
    reset_nvme_qps_mirror();
    ASSERT_EQ(upload_dma_tables(dma_->pool_record(), dma_->offset_table(), dma_->bar1_values()), 0);
    // Points into memory that belongs to the DMA space, so it may be used only while `dma_` is
    // alive. Reading it after ShutDown is fine, since that ends the thread and leaves the DMA
    // space in place.
    page_ = reinterpret_cast<uint8_t*>(dma_->get_ipc_page().host);
    std::memset(page_, 0, ipc::kPageSize);
    // The cleared page would read as drive group 0 here, so the field needs a different value for
    // "none"; the kick test expects the same 0xFFFF again after shutdown.
    ipc::Store<uint16_t>(page_, ipc::kReportedDriveGroup, 0xFFFF);
    page_[ipc::kStagingRecords] = 1;                            // RAID 0
    // The member count decides whether the group counts as active: with 0 here the kick finds no
    // active drive group and launches nothing.
    page_[ipc::kStagingRecords + ipc::kRecordMemberCount] = 1;  // one member
    // The thread keeps plain pointers to the model and the clock. Both are declared before
    // `thread_`, so they are destroyed after it.
    thread_ = std::make_unique<GpuThread>(gpu_, dma_, channel_, &model_, &clock_);
    // The state is filled in before Start, while no other thread reads it; tests that change
    // `cpu_count` or the staging record do so in the same gap.
    thread_->state().ipc_page = page_;
    thread_->state().ipc_entry = dma_->get_ipc_page();
    thread_->state().cpu_count = 8;
  }
  // The kick with true ends the kernels and must come first, as Join would otherwise wait on a
  // thread that has no reason to finish. Once it returns, the log and the page no longer change,
  // so exact counts can be compared.
  void ShutDown() {
    thread_->Kick(true);
    thread_->Join();
  }
  // Each post gets a new sequence number, starting at 1 in every test because the fixture object
  // is new. The number is written into the caller's `r`.
  void Post(device::SkeletonRequests& r) {
    r.sequence = ++sequence_;
    ASSERT_EQ(device::PostSkeletonRequests(r), 0);
  }

  static inline std::filesystem::path folder_;
  static inline KernelChannel channel_;
  FastClock clock_;
  FakeModel model_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  std::unique_ptr<GpuThread> thread_;
  uint8_t* page_ = nullptr;
  uint32_t sequence_ = 0;
};

// Walks the creation path in order: the device with its NVML settings, the DMA space on top of it,
// then the upload of the tables the kernels read. BAR1 is expected to be off because the default
// hooks fail.
TEST_F(GpuScenario, DeviceMapsTheDmaSpaceByNumaNumberAndUploadsTheTables) {
  CapturedLog log;
  gpu_ = GPUDevice::Create(channel_, 0);
  ASSERT_TRUE(gpu_);
  EXPECT_TRUE(Logged(log, "info GPU PCI Device: 0000:41:00.0"));
  EXPECT_TRUE(Logged(log, "warning Failed to setup bar1 support, disable bar1 support"));
  EXPECT_FALSE(gpu_->bar1_supported());
  EXPECT_EQ(gpu_->uuid_text(), "GPU-7e570000-0000-4000-8000-000000000000");
  EXPECT_EQ(sim::cuda::Nvml(0).locked_max_mhz, 1950u);
  EXPECT_EQ(sim::cuda::Nvml(0).compute_mode, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);

  dma_ = create_dma_space(channel_, gpu_);
  ASSERT_TRUE(dma_);
  const auto& offsets = dma_->offset_table();
  // Tables are indexed by NUMA number, not by rank among the nodes present. Indexing by rank would
  // put node 3 at slot 1, which the loop over absent nodes would catch, since those slots must
  // stay -1.
  for (int n : {0, 3}) {
    EXPECT_NE(offsets[addr_offset::kKernDevice + n], -1) << n;
    EXPECT_NE(offsets[addr_offset::kKernHost + n], -1) << n;
    EXPECT_NE(offsets[addr_offset::kGpuDevice + n], -1) << n;
    EXPECT_NE(offsets[addr_offset::kGpuHost + n], -1) << n;
  }
  for (int n : {1, 2, 4, 127}) EXPECT_EQ(offsets[addr_offset::kKernDevice + n], -1) << n;
  BufferEntry ipc = dma_->get_ipc_page();
  EXPECT_NE(ipc.host, 0u);
  EXPECT_NE(ipc.device, ipc.host);  // the GPU sees it under an address of its own
  // The pair 31, 65 has index 2079 in drive_qp_index, the highest drive index in the rules test,
  // so this reaches the far end of the submission queues. The third argument must not change the
  // physical address.
  EXPECT_NE(dma_->get_pd_sq(31, 65, false).physical, 0u);
  EXPECT_EQ(dma_->get_pd_sq(31, 65, true).physical, dma_->get_pd_sq(31, 65, false).physical);
  EXPECT_NE(dma_->get_vctrl_doorbell(3).physical, 0u);

  reset_nvme_qps_mirror();
  ASSERT_EQ(upload_dma_tables(dma_->pool_record(), dma_->offset_table(), dma_->bar1_values()), 0);
  EXPECT_EQ(sim::cuda::LaunchCount("f81"), 1);
  EXPECT_EQ(dma_table_allocations(), 4);  // kernel and GPU page tables of nodes 0 and 3
}

// The accepted set is not a simple minimum: 9.0 and 10.0 are refused although 12.0 is accepted,
// and so is the 8.6 that the other tests use.
TEST_F(GpuScenario, OnlySupportedComputeCapabilitiesAreAccepted) {
  const struct {
    const char* cc;
    bool accepted;
  } rows[] = {{"6.1", true},  {"7.5", true},   {"12.0", true},
              {"9.0", false}, {"10.0", false}, {"5.2", false}};
  for (const auto& r : rows) {
    SetGpu(r.cc);
    CapturedLog log;
    // Local to the iteration, so an accepted device gives its context back before the next SetGpu
    // resets the simulation.
    std::shared_ptr<GPUDevice> gpu = GPUDevice::Create(channel_, 0);
    EXPECT_EQ(gpu != nullptr, r.accepted) << r.cc;
    if (!r.accepted) {
      EXPECT_TRUE(Logged(log, std::string("error Unsupported compute capability: ") + r.cc))
          << r.cc;
      EXPECT_EQ(sim::cuda::Live().primary_context_retains, 0) << r.cc;
    }
  }
}

TEST_F(GpuScenario, AFailedCreationStepReleasesThePrimaryContext) {
  const struct {
    const char* api;
    int error;
    const char* line;
  } rows[] = {
      {"cudaGetDeviceProperties", 1, "Failed to get CUDA device properties"},
      {"nvmlDeviceSetGpuLockedClocks", NVML_ERROR_NO_PERMISSION, "Failed to set GPU Clock"},
      {"cudaGetSymbolAddress", 13,
       "Unable to get symbol address of cc_event_nr, invalid device symbol"},
      {"cudaDeviceGetAttribute", 1, "Failed to get MaxSharedMemoryPerBlock attribute"},
  };
  for (const auto& r : rows) {
    SetGpu("8.6");
    // The middle argument says which call fails, counted from here: 1 is the next call to that
    // function. The fault is set after SetGpu, which resets the simulation.
    sim::cuda::InjectFault(r.api, 1, r.error);
    CapturedLog log;
    EXPECT_FALSE(GPUDevice::Create(channel_, 0)) << r.api;
    EXPECT_TRUE(Logged(log, r.line)) << r.api << "\n" << log.Text();
    EXPECT_EQ(sim::cuda::Live().primary_context_retains, 0) << r.api;
  }
}

// Rows come in pairs on either side of a limit. Driver 11039 takes the page release path and logs
// no BAR1 warning, while 11040 goes on to the BAR1 setup, which fails with the default hooks. The
// stack limit is 4096 bytes, and both shared memory figures must reach 49152.
TEST_F(GpuScenario, CreationLimitsAtTheirBoundaries) {
  const struct {
    nlohmann::json gpu;
    const char* refused_setter;  // a CUDA call that fails should creation make it
    bool created;
    const char* line;  // logged, or (with '!' first) not logged
  } rows[] = {
      {{{"driver_version", 11039}}, nullptr, true, "info Driver have page release bug: 11039"},
      {{{"driver_version", 11040}}, nullptr, true, "!Driver have page release bug"},
      {{{"driver_version", 11040}}, nullptr, true, "warning Failed to setup bar1 support"},
      {{{"driver_version", 11039}}, nullptr, true, "!Failed to setup bar1 support"},
      {{{"stack_size", 4096}}, "cudaDeviceSetLimit", true, "!Unable to set Stack Size"},
      {{{"stack_size", 4095}}, "cudaDeviceSetLimit", false, "error Unable to set Stack Size"},
      {{{"shared_memory_per_block", 49152}, {"shared_memory_per_block_optin", 49152}},
       nullptr,
       true,
       "info MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=49152"},
      {{{"shared_memory_per_block", 49151}}, nullptr, false, "error Not enough shared memory"},
      {{{"shared_memory_per_block_optin", 49151}},
       nullptr,
       false,
       "error Not enough shared memory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.gpu.dump() + " " + r.line);
    SetGpu("8.6", r.gpu);
    // Makes the setter fail if it is called at all. With a stack of 4096 creation still succeeds,
    // which shows that the setter was not called; with 4095 it is called and creation fails.
    if (r.refused_setter) sim::cuda::InjectFault(r.refused_setter, 1, 1);
    CapturedLog log;
    gpu_ = GPUDevice::Create(channel_, 0);
    EXPECT_EQ(gpu_ != nullptr, r.created) << log.Text();
    // The mark is not part of the text, so the search starts one character later.
    if (r.line[0] == '!') {
      EXPECT_FALSE(Logged(log, r.line + 1)) << log.Text();
    } else {
      EXPECT_TRUE(Logged(log, r.line)) << log.Text();
    }
    // Released here because the member outlives the iteration: otherwise the old device would
    // still be alive when SetGpu resets the simulation for the next row.
    gpu_.reset();
  }
  // A smaller limit is raised to 4096.
  SetGpu("8.6", {{"stack_size", 1024}});
  // The limit is read back through CUDA while `gpu_` is held, since it belongs to the primary
  // context that the object retains.
  gpu_ = GPUDevice::Create(channel_, 0);
  ASSERT_TRUE(gpu_);
  size_t stack = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 4096u);
}

// Registers a drive whose registers (8 KiB) lie in simulated physical memory.
uint64_t RegisterDriveWithRegisters(int* id) {
  using Register = void(const PciNvmeRecord*, uint8_t);
  using Alloc = int32_t();
  // Returns the physical address of the registers, or 0 on failure. The caller owns both results:
  // it must unregister `*id` and free the 8192 bytes, after any mapping of them is gone.
  std::filesystem::path image = sim::Kernel::Instance().DriverDirectory() / "tolvadriver_dll.sys";
  // RTLD_NOLOAD yields a handle only if the driver image is loaded already. The drive must be
  // registered in the very instance the simulated kernel runs; a freshly loaded copy would have
  // its own state.
  void* lib = dlopen(image.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return 0;
  auto* alloc = reinterpret_cast<Alloc*>(dlsym(lib, "tolva_alloc_pd_qp_id"));
  auto* reg = reinterpret_cast<Register*>(dlsym(lib, "tolva_register_pci_nvme"));
  // Drops just the reference taken above; the function pointers stay usable because the kernel's
  // own load keeps the image in memory.
  dlclose(lib);
  auto phys = sim::PhysicalMemory::Instance().Allocate(0, 8192);
  if (!alloc || !reg || !phys) return 0;
  PciNvmeRecord r{};
  r.pd_qp_id = *id = alloc();
  r.bar_paddr = *phys;
  r.bar_len = 8192;
  // The same memory as `bar_paddr`, seen through the simulated kernel's address; a shift of 9
  // below means 512-byte blocks.
  r.bar_vaddr = reinterpret_cast<uint64_t>(sim::PhysicalMemory::Instance().Translate(*phys, 8192));
  r.gpu_queue_count = 4;
  r.lba_shift = 9;
  std::strcpy(r.nqn, "nqn.test:gpu-registers");
  reg(&r, 0);
  return *phys;
}

TEST_F(GpuScenario, DeviceMemoryMappingsRegisterTheDoorbellPageAndUnmapByTheDriversBase) {
  gpu_ = GPUDevice::Create(channel_, 0);
  ASSERT_TRUE(gpu_);
  int id = -1;
  uint64_t bar = RegisterDriveWithRegisters(&id);
  ASSERT_NE(bar, 0u);
  BufferEntry e = gpu_->map_physical(bar, 8192, false);
  ASSERT_NE(e.physical, 0u);
  // The doorbell page (the second 4 KiB) is what the GPU sees and writes.
  auto* kernel_view = sim::PhysicalMemory::Instance().Translate(bar, 8192);
  // Byte 0 of the host view must appear at offset 4096 of the registers: the mapping is requested
  // for all 8192 bytes, but the returned addresses start at the second page.
  reinterpret_cast<uint8_t*>(e.host)[0] = 0x5A;
  EXPECT_EQ(kernel_view[4096], 0x5A);
  EXPECT_EQ(sim::cuda::Live().host_registrations, 1);
  // Mapping the same range again with the same length returns the existing entry; another length
  // for the same address is refused with an all-zero entry.
  BufferEntry again = gpu_->map_physical(bar, 8192, false);
  EXPECT_EQ(again.host, e.host);
  CapturedLog log;
  EXPECT_EQ(gpu_->map_physical(bar, 4096, false).physical, 0u);
  EXPECT_TRUE(Logged(log, "already mapped with different len 4096"));
  // Unmapped through the driver's own base: the library holds no mapping.
  gpu_->unmap_physical(bar, 8192);
  // unmap_physical only queues, so the range still counts as mapped until the flush.
  EXPECT_EQ(gpu_->mapped_ranges(), 1u);
  gpu_->flush_unmap_queue();
  EXPECT_EQ(gpu_->mapped_ranges(), 0u);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  // The drive and its memory go last, when no mapping refers to them any more.
  nvme_drive_test::UnregisterDrive(id, false);
  sim::PhysicalMemory::Instance().Free(bar, 8192);
}

TEST_F(GpuScenario, QueuedRangesAreUnmappedInAscendingOrder) {
  gpu_ = GPUDevice::Create(channel_, 0);
  ASSERT_TRUE(gpu_);
  // Drive registers are ranges the driver maps; four drives give four of them.
  std::vector<int> ids(4, -1);
  std::vector<uint64_t> ranges;
  for (int& id : ids) {
    uint64_t bar = RegisterDriveWithRegisters(&id);
    ASSERT_NE(bar, 0u);
    ASSERT_NE(gpu_->map_physical(bar, 8192, false).physical, 0u);
    ranges.push_back(bar);
  }
  // Queued in an order of their own: descending, then the second and third swapped.
  std::vector<uint64_t> queued = ranges;
  std::sort(queued.rbegin(), queued.rend());
  // With ranges numbered 1 to 4 by address, the queue order becomes 4, 2, 3, 1. Neither this order
  // nor its reverse is ascending, so a flush that followed insertion order in either direction
  // would fail the comparison.
  std::swap(queued[1], queued[2]);
  for (uint64_t phys : queued) gpu_->unmap_physical(phys, 8192);
  CapturedLog log;
  gpu_->flush_unmap_queue();
  std::vector<std::string> expected, unmapped;
  std::sort(ranges.begin(), ranges.end());
  for (uint64_t phys : ranges)
    expected.push_back(fmt::format("GPUDevice: {:#x}~8192 unmapped", phys));
  // Filtering by the ending keeps other debug lines out, and comparing whole vectors checks the
  // order and that each range is unmapped exactly once.
  for (const std::string& line : log.At(spdlog::level::debug))
    if (line.ends_with(" unmapped")) unmapped.push_back(line);
  EXPECT_EQ(unmapped, expected);
  EXPECT_EQ(gpu_->mapped_ranges(), 0u);
  for (int id : ids) nvme_drive_test::UnregisterDrive(id, false);
  for (uint64_t phys : ranges) sim::PhysicalMemory::Instance().Free(phys, 8192);
}

TEST_F(GpuScenario, AKickLaunchesBothGridsWithTheirShapesAndReturnsAfterTheLaunch) {
  BringUp();
  thread_->Start();
  CapturedLog log;
  thread_->Kick(false);
  // Still running after Kick has returned: the call waits for the launch, not for the end of the
  // persistent grids.
  EXPECT_EQ(sim::cuda::Live().running_grids, 2);
  EXPECT_EQ(model_.activated, std::vector<int32_t>{0});
  EXPECT_EQ(model_.restarts, 1);
  std::vector<sim::cuda::LaunchRecord> launches = sim::cuda::Launches();
  ASSERT_EQ(launches.size(), 6u);  // f81 at upload, then the launch
  // The primary grid has 20 blocks because 4 of the 24 multiprocessors are left free. Its 192
  // threads are 6 warps of 32, and the 1024 threads of gpu_k2 are 32 warps, matching the stamp
  // layout the watchdog test uses.
  struct Shape {
    const char* kernel;
    unsigned grid, block;
    size_t shared;
  } shapes[] = {{"f78", 4, 512, 0},
                {"f79", 1, 1, 0},
                {"f80", 4, 512, 0},
                {"gpu_nvme_main", 20, 192, 20208},
                {"gpu_k2", 4, 1024, 14912}};
  // Entry 0 is f81 from the upload, so the kick starts at entry 1, hence the `i + 1` below.
  int stream1 = launches[1].stream;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(launches[i + 1].kernel, shapes[i].kernel);
    EXPECT_EQ(launches[i + 1].grid.x, shapes[i].grid) << shapes[i].kernel;
    EXPECT_EQ(launches[i + 1].block.x, shapes[i].block) << shapes[i].kernel;
    EXPECT_EQ(launches[i + 1].shared_bytes, shapes[i].shared) << shapes[i].kernel;
    // Work on one CUDA stream runs in order, so the primary grid follows the set-up kernels on
    // theirs. gpu_k2 needs a stream of its own, or it would wait for a primary grid that keeps
    // running. The size 14912 serves here to pick out its row.
    EXPECT_EQ(launches[i + 1].stream, shapes[i].shared == 14912 ? stream1 + 1 : stream1);
  }
  EXPECT_EQ(ipc::Load<uint32_t>(page_, ipc::kPrimaryBlockCount), 20u);
  EXPECT_EQ(ipc::Load<uint64_t>(page_, ipc::kRunningVersion), 1u);
  EXPECT_TRUE(ipc::LiveRecordActive(page_, 0));

  // A second kick relaunches; drive group 0 is active already and is not
  // activated again.
  thread_->Kick(false);
  EXPECT_EQ(sim::cuda::LaunchCount("gpu_nvme_main"), 2);
  EXPECT_EQ(model_.activated.size(), 1u);
  // One exit after two kicks: the first had no running kernels to end, the second had to end those
  // of the first.
  EXPECT_EQ(model_.exits, 1);
  ShutDown();
  EXPECT_EQ(ipc::Load<uint16_t>(page_, ipc::kReportedDriveGroup), 0xFFFF);
  EXPECT_TRUE(Logged(log, "info gpu thread: exited"));
}

TEST_F(GpuScenario, WithoutActiveDriveGroupsNothingIsLaunched) {
  BringUp();
  page_[ipc::kStagingRecords + ipc::kRecordMemberCount] = 0;
  thread_->Start();
  CapturedLog log;
  thread_->Kick(false);
  EXPECT_TRUE(Logged(log, "info No active DGs"));
  EXPECT_EQ(sim::cuda::LaunchCount("gpu_nvme_main"), 0);
  ShutDown();
}

TEST_F(GpuScenario, TooManyProcessorsAreRefused) {
  BringUp();
  thread_->state().cpu_count = 129;
  thread_->Start();
  CapturedLog log;
  thread_->Kick(false);
  EXPECT_TRUE(Logged(log, "error cpunr(129) > NVMeMaxDGQNR(128)"));
  // f78 is the first set-up kernel, so the refusal comes before anything is launched.
  EXPECT_EQ(sim::cuda::LaunchCount("f78"), 0);
  ShutDown();
}

TEST_F(GpuScenario, SilentWarpThrottledClockAndDmaErrorsAreReported) {
  BringUp();
  thread_->Start();
  CapturedLog log;
  thread_->Kick(false);
  device::SkeletonRequests r;
  // Entry is the block and bit is the warp: bit 2 of entry 0 silences warp 2 of block 0. The DMA
  // error count likewise needs its bit in `dma_errors_valid`.
  r.silenced_primary[0] = 1u << 2;
  r.dma_errors[5] = 7;
  r.dma_errors_valid = 1u << 5;
  Post(r);
  // Three seconds of silence are about six half-second waits of the fast clock, at most some 120
  // ms of real time.
  EXPECT_TRUE(Eventually(
      [&] { return Logged(log, "error GPU Kernel 1 Block 0 Warp 2 no response over 3 seconds"); }));
  EXPECT_TRUE(Eventually([&] { return Logged(log, "error PDInst[5] have 7 DMA errors"); }));

  // The state is read, changed and written back whole, so the lock of 1950 MHz set at creation
  // survives. A clock of 1000 under that lock gives a target 15 lower, 985.
  sim::cuda::NvmlState nvml = sim::cuda::Nvml(0);
  nvml.sm_clock_mhz = 1000;
  sim::cuda::SetNvml(0, nvml);
  EXPECT_TRUE(Eventually(
      [&] { return Logged(log, "warning GPU Thermal Throttled: Under clock to 985 MHz"); }));
  EXPECT_EQ(sim::cuda::Nvml(0).locked_min_mhz, 985u);
  ShutDown();
  // Counted after shutdown, when no further line can arrive; the error count stayed posted
  // throughout, yet it must be reported once.
  int dma_reports = 0;
  for (const std::string& line : log.At(spdlog::level::err))
    dma_reports += line == "PDInst[5] have 7 DMA errors";
  EXPECT_EQ(dma_reports, 1);
  EXPECT_EQ(sim::cuda::Nvml(0).locked_min_mhz, 985u);  // the thermal rule locks only once
}

TEST_F(GpuScenario, AnAssertionParksTheThreadWithoutItsMutex) {
  BringUp();
  thread_->Start();
  thread_->Kick(false);
  device::SkeletonRequests r;
  std::strcpy(r.printf_format, "assert in block %d");
  r.printf_arg = 0;
  r.assert_flag = 1;
  Post(r);
  // The predicate takes the mutex itself, so a thread that parked while holding it would block the
  // test here.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(thread_->state().mutex);  // free again once parked
    return thread_->state().parked;
  }));
  CapturedLog log;
  thread_->Kick(false);  // returns at once
  EXPECT_TRUE(Logged(log, "warning kick gpu thread"));
  get_assert_info();
  EXPECT_TRUE(Logged(log, "error assert in block 0"));
  std::vector<uint8_t> dump(kPoolDumpSize);
  EXPECT_EQ(dump_pools(dump.data()), 0);
  // The kernels end on the assertion flag in their own time, not with the
  // park; their streams stay.
  EXPECT_TRUE(Eventually([] { return sim::cuda::Live().running_grids == 0; }));
  thread_.reset();  // releases the parked thread
  // What the parked launch kept goes with the simulated GPU in this test.
  sim::cuda::Reset();
  dma_.reset();
  gpu_.reset();
}

TEST_F(GpuScenario, AFailedSecondaryLaunchEndsThePrimaryGrid) {
  BringUp();
  thread_->Start();
  // Launches of this kick: f78, f79, f80, gpu_nvme_main, gpu_k2.
  sim::cuda::InjectFault("cudaLaunchKernel", 5, 2);
  CapturedLog log;
  thread_->Kick(false);
  // The fifth launch counted from the injection is gpu_k2; f81 ran before that and does not count.
  // By then the primary grid is running, so it has to be ended and both streams released. The
  // running version still catches up with the requested one, so the request does not stay open.
  EXPECT_TRUE(Logged(log, "error Launch secondary grid Error: out of memory"));
  EXPECT_EQ(sim::cuda::Live().running_grids, 0);
  EXPECT_EQ(sim::cuda::Live().streams, 0);
  EXPECT_EQ(printf_buffer(), 0u);
  EXPECT_EQ(ipc::Load<uint64_t>(page_, ipc::kRunningVersion),
            ipc::Load<uint64_t>(page_, ipc::kRequestedVersion));
  ShutDown();
}

TEST_F(GpuScenario, AFailedSetupKernelLaunchesNoPersistentGrid) {
  BringUp();
  thread_->Start();
  // The second launch of the kick is f79, between f78 and f80. The failure must stop the sequence
  // before either persistent grid.
  sim::cuda::InjectFault("cudaLaunchKernel", 2, 9);
  CapturedLog log;
  thread_->Kick(false);
  EXPECT_TRUE(Logged(log, "error Launch setup kernel f79 Error: invalid configuration argument"));
  EXPECT_EQ(sim::cuda::LaunchCount("gpu_nvme_main"), 0);
  EXPECT_EQ(sim::cuda::Live().streams, 0);
  ShutDown();
}

// A set-up kernel that faults while it runs (here: its stream reports the
// fault) leaves the queues half prepared: the kick returns, and no persistent
// grid runs on them.
TEST_F(GpuScenario, ASetupKernelThatFaultsLaunchesNoPersistentGrid) {
  BringUp();
  thread_->Start();
  // A kernel launch is asynchronous, so a fault during execution shows up at a later
  // synchronisation, not as an error of the launch.
  sim::cuda::InjectFault("cudaStreamSynchronize", 1, cudaErrorIllegalAddress);
  CapturedLog log;
  thread_->Kick(false);
  EXPECT_TRUE(Logged(log, "error Setup kernels Error: an illegal memory access was encountered"));
  EXPECT_EQ(sim::cuda::LaunchCount("gpu_nvme_main"), 0);
  EXPECT_EQ(sim::cuda::Live().running_grids, 0);
  EXPECT_EQ(sim::cuda::Live().streams, 0);
  ShutDown();
}

TEST_F(GpuScenario, ConsistencyCheckEventsAreFetchedAndCleared) {
  BringUp();
  thread_->Start();
  thread_->Kick(false);
  // Starts at a nonzero value so that the 0 expected below proves that the fetch wrote it even
  // though it returned -5.
  uint32_t count = 9;
  const uint64_t* events = nullptr;
  EXPECT_EQ(gpu_->fetch_event_list(&count, &events), -5);  // none yet
  EXPECT_EQ(count, 0u);
  device::SkeletonRequests r;
  r.cc_event_count = 3;
  r.cc_events[0] = 11, r.cc_events[1] = 22, r.cc_events[2] = 33;
  Post(r);
  // The kernels record the events one by one; a fetch may find only the
  // first of them.
  ASSERT_TRUE(
      Eventually([&] { return gpu_->fetch_event_list(&count, &events) == 0 && count == 3; }));
  EXPECT_EQ(events[2], 33u);
  EXPECT_EQ(gpu_->clear_event_list(count), 0);
  // `events` still points to the fetched copy here; the next fetch may replace it, so it is read
  // before that.
  EXPECT_EQ(events[0], 11u);  // what was fetched is still there to be recorded
  EXPECT_EQ(gpu_->fetch_event_list(&count, &events), -5);
  EXPECT_EQ(gpu_->clear_event_list(0), 0);
  CapturedLog log;
  // One more than the 8192 events the list holds; a count of 0 is valid and succeeds.
  EXPECT_EQ(gpu_->clear_event_list(8193), -22);
  EXPECT_TRUE(Logged(log, "error Invalid event number: 8193"));
  ShutDown();
}

TEST_F(GpuScenario, DriverModelCheckSwitchesOnlyADisplayModelGpu) {
  const struct {
    int current;
    bool new_build;
    bool reboot;
    int pending;
  } rows[] = {{NVML_DRIVER_WDM, true, false, NVML_DRIVER_WDM},
              {NVML_DRIVER_MCDM, false, false, NVML_DRIVER_MCDM},
              {NVML_DRIVER_WDDM, true, true, NVML_DRIVER_MCDM},
              {NVML_DRIVER_WDDM, false, true, NVML_DRIVER_WDM}};
  for (const auto& r : rows) {
    SetGpu("8.6");
    sim::cuda::NvmlState s = sim::cuda::Nvml(0);
    // Current and pending start out equal, so any difference in the pending model afterwards comes
    // from the check.
    s.driver_model_current = s.driver_model_pending = r.current;
    sim::cuda::SetNvml(0, s);
    // Preset to the opposite of the expected answer, so the check must write the flag in both
    // cases.
    bool reboot = !r.reboot;
    EXPECT_TRUE(check_driver_model(0, &reboot, [&] { return r.new_build; }));
    EXPECT_EQ(reboot, r.reboot);
    EXPECT_EQ(sim::cuda::Nvml(0).driver_model_pending, r.pending);
  }
  sim::cuda::NvmlState s = sim::cuda::Nvml(0);
  // Only the current model is set back to the display model; together with the refused setter this
  // forces a switch that cannot be made, and the check must return false.
  s.driver_model_current = NVML_DRIVER_WDDM;
  s.set_driver_model_result = NVML_ERROR_NO_PERMISSION;
  sim::cuda::SetNvml(0, s);
  CapturedLog log;
  bool reboot = false;
  EXPECT_FALSE(check_driver_model(0, &reboot, [] { return true; }));
  EXPECT_TRUE(Logged(log, "error Failed to set MCDM Mode"));
}

}  // namespace
}  // namespace tolva

// The simulated GPU against what the GPU host relies on: devices from the
// machine, device addresses apart from host ones, variables by size, ordered
// streams, kernels by name, per-call faults and the release counters.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cuda/cuda.h"
#include "cuda/cuda_registration.h"
#include "cuda/cuda_runtime_api.h"
#include "cuda/cuda_sim.h"
#include "cuda/nvml.h"
#include "sim/machine/futex_word.h"
#include "sim/machine/polled_words.h"
#include "sim/machine/test_machine.h"

namespace {

// A tiny device image of this test: one variable and two kernels.
const char test_table = 0;
// The addresses of these two stubs serve as the handles that launches look kernels up by. A launch
// runs the entry function registered with the handle, so the empty bodies don't matter.
void add_kernel(uint64_t, int) {}
void fault_kernel() {}

// Atomic because a launch runs each block of its grid on a thread of its own.
std::atomic<int> g_blocks{0};

// Each args element points to the launch's own copy of one parameter. The plain += needs no lock:
// blocks of one grid touch different words (block 2 uses table + 8), and two grids on one stream
// run one after the other.
void AddEntry(void** args) {
  // Adds its argument to word blockIdx.x of the table at the device address.
  uint64_t table = *static_cast<uint64_t*>(args[0]);
  int value = *static_cast<int*>(args[1]);
  auto* word = static_cast<int*>(sim::cuda::DeviceView(table + 4 * sim::cuda::BlockIdx().x, 4));
  *word += value;
  ++g_blocks;
}

// DeviceView throws DeviceFault here. The launch catches it on the block's thread and turns it
// into cudaErrorIllegalAddress as the result of the stream's work.
void FaultEntry(void**) {
  // A host address is no device address.
  static int host_word;
  sim::cuda::DeviceView(reinterpret_cast<uint64_t>(&host_word), 4);
}

// Runs once, during static initialization. The registrations outlast every Reset, which keeps the
// kernels and only places the variables anew, so no test has to register again.
const bool kRegistered = [] {
  void** image = __cudaRegisterFatBinary("sim_cuda_test");
  // The byte sizes of add_kernel's uint64_t and int. A launch copies that many bytes from each
  // argument pointer, so they must match what AddEntry reads.
  const size_t params[] = {8, 4};
  __cudaRegisterFunction(image, reinterpret_cast<const void*>(&add_kernel), "add_kernel", AddEntry,
                         2, params, 0);
  __cudaRegisterFunction(image, reinterpret_cast<const void*>(&fault_kernel), "fault_kernel",
                         FaultEntry, 0, nullptr, 0);
  // The variable is 64 bytes on the device although its host symbol is a single char, because the
  // host address is only a key.
  __cudaRegisterVar(image, &test_table, "test_table", 64, 0);
  __cudaRegisterFatBinaryEnd(image);
  return true;
}();

class SimCuda : public ::testing::Test {
 protected:
  // The machine's state has to be set before Reset, which reloads the device list from it. In the
  // other order the devices would come from the state as it was before this update.
  void SetUp() override {
    machine_.machine().Update([](nlohmann::json& s) {
      s["gpus"] = nlohmann::json::array({{{"index", 0},
                                          {"name", "Simulated GPU"},
                                          {"uuid", "GPU-7e570000-0000-4000-8000-000000000000"},
                                          {"pci", "0000:41:00.0"},
                                          {"sm_count", 24},
                                          {"compute_capability", "8.6"},
                                          {"driver_version", 12040}}});
      return true;
    });
    sim::cuda::Reset();
  }
  // Runs while machine_ still exists, which Reset needs because it reads the machine's state
  // again. Reset also joins the threads of streams a failed test left open.
  void TearDown() override { sim::cuda::Reset(); }

  sim::TestMachine machine_;
};

TEST_F(SimCuda, DevicePropertiesComeFromTheMachine) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.multiProcessorCount, 24);
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.minor, 6);
  // PCI fields are parsed as hexadecimal, so the "41" in "0000:41:00.0" is 0x41 and not decimal
  // 41.
  EXPECT_EQ(p.pciBusID, 0x41);
  EXPECT_EQ(p.uuid.bytes[0], 0x7e);
  // The uuid's digits are paired with the dashes skipped: 7e 57 00 00, then 00 00, then 40 00,
  // which puts 0x40 at index 6.
  EXPECT_EQ(p.uuid.bytes[6], 0x40);
  int version = 0;
  cudaDriverGetVersion(&version);
  EXPECT_EQ(version, 12040);
  EXPECT_EQ(cudaGetDeviceProperties(&p, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
}

TEST_F(SimCuda, HostPointersAreNotDeviceAddresses) {
  std::vector<uint8_t> host(4096, 1);
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 1 << 30), cudaSuccess);  // reserved, not committed
  EXPECT_EQ(cudaMemcpy(device, host.data(), 4096, cudaMemcpyHostToDevice), cudaSuccess);
  // Both pointers are host memory, but the direction calls for a device destination, so the copy
  // is refused.
  EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 1, 16, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  // Reading the last error also clears it, hence success on the second read.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaFree(host.data()), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaFree(device), cudaSuccess);

  // A registered host range has a device address of its own.
  ASSERT_EQ(cudaHostRegister(host.data(), 4096, cudaHostRegisterPortable | cudaHostRegisterMapped),
            cudaSuccess);
  // Bytes 100 to 115 lie inside the range registered above, and an overlap counts as already
  // registered even when the start differs.
  EXPECT_EQ(cudaHostRegister(host.data() + 100, 16, cudaHostRegisterMapped),
            cudaErrorHostMemoryAlreadyRegistered);
  void* mapped = nullptr;
  // A pointer into the middle of the range maps to the same offset on the device side. The write
  // through it below must therefore land in host[8].
  ASSERT_EQ(cudaHostGetDevicePointer(&mapped, host.data() + 8, 0), cudaSuccess);
  EXPECT_NE(mapped, host.data() + 8);
  uint8_t byte = 7;
  ASSERT_EQ(cudaMemcpy(mapped, &byte, 1, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(host[8], 7);
  // Only the start of a registration names it. An address inside it is refused and leaves the
  // registration in place for the next call.
  EXPECT_EQ(cudaHostUnregister(host.data() + 8), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudaHostUnregister(host.data()), cudaSuccess);
  EXPECT_EQ(sim::cuda::Live().host_registrations, 0);
}

// A large copy that starts and ends inside pages changes exactly its bytes,
// in a device allocation and in a registered host range alike (a copy this
// large is split among threads, in parts that are not all of one size).
TEST_F(SimCuda, LargeCopiesChangeOnlyTheirBytes) {
  // That is 3158016 bytes in all, with 3153016 copied from offset 100. The copy ends at 3153116
  // and leaves 4900 bytes behind it that must keep their filler.
  constexpr size_t kBytes = (size_t{3} << 20) + 3 * 4096, kAt = 100, kCount = kBytes - 5000;
  std::vector<uint8_t> source(kCount);
  // The pattern repeats only every 256 bytes, so a part that lands displaced by anything but a
  // multiple of 256 shows up in the comparison.
  for (size_t i = 0; i < kCount; ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> registered(kBytes, 0xAB);
  ASSERT_EQ(cudaHostRegister(registered.data(), kBytes, cudaHostRegisterMapped), cudaSuccess);
  void* allocated = nullptr;
  ASSERT_EQ(cudaMalloc(&allocated, kBytes), cudaSuccess);
  std::vector<uint8_t> filler(kBytes, 0xAB);
  ASSERT_EQ(cudaMemcpy(allocated, filler.data(), kBytes, cudaMemcpyHostToDevice), cudaSuccess);
  void* mapped = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&mapped, registered.data(), 0), cudaSuccess);

  for (void* device : {allocated, mapped}) {
    SCOPED_TRACE(device == allocated ? "allocation" : "registration");
    auto* at = static_cast<uint8_t*>(device) + kAt;
    ASSERT_EQ(cudaMemcpy(at, source.data(), kCount, cudaMemcpyHostToDevice), cudaSuccess);
    // Starts as zeros, so edge bytes that were never read back can't pass for the 0xAB filler.
    std::vector<uint8_t> back(kBytes);
    ASSERT_EQ(cudaMemcpy(back.data(), device, kBytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + kAt, [](uint8_t b) { return b == 0xAB; }));
    EXPECT_TRUE(std::equal(source.begin(), source.end(), back.begin() + kAt));
    EXPECT_TRUE(
        std::all_of(back.begin() + kAt + kCount, back.end(), [](uint8_t b) { return b == 0xAB; }));
  }
  EXPECT_EQ(cudaFree(allocated), cudaSuccess);
  // The registration has to end before the vector frees its storage at the end of the test.
  EXPECT_EQ(cudaHostUnregister(registered.data()), cudaSuccess);
}

TEST_F(SimCuda, VariablesHaveTheirDeclaredSize) {
  // One byte more than the variable holds, so the 65-byte copy has a valid source and can fail
  // only for the variable's size.
  uint8_t data[65] = {1, 2, 3};
  EXPECT_EQ(cudaMemcpyToSymbol(&test_table, data, 64, 0, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpyToSymbol(&test_table, data, 65, 0, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  // The offset counts towards the limit: 60 + 8 = 68, beyond the 64 bytes.
  EXPECT_EQ(cudaMemcpyToSymbol(&test_table, data, 8, 60, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyToSymbol(reinterpret_cast<const void*>(&add_kernel), data, 1, 0,
                               cudaMemcpyHostToDevice),
            cudaErrorInvalidSymbol);
  uint8_t back[4] = {};
  ASSERT_EQ(cudaMemcpyFromSymbol(back, &test_table, 4, 0, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[2], 3);
  void* address = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&address, &test_table), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uint64_t>(address), sim::cuda::SymbolAddressByName("test_table"));
}

// Device code's translations are remembered per thread: memory freed after
// a view, or a device reset, must still fault, and a reset's new variables
// be found.
TEST_F(SimCuda, ViewsOfFreedMemoryFaultAfterTheyWereUsed) {
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 4096), cudaSuccess);
  uint64_t address = reinterpret_cast<uint64_t>(device);
  // This use puts the range into the thread's view cache. Without it, the fault after the free
  // would prove nothing about remembered translations.
  EXPECT_NE(sim::cuda::DeviceView(address + 8, 4), nullptr);
  ASSERT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_ANY_THROW(sim::cuda::DeviceView(address + 8, 4));

  uint64_t before = sim::cuda::SymbolAddressByName("test_table");
  ASSERT_NE(before, 0u);
  // Fills the caches for the variable as well, by address here and by name below, so that Reset
  // has something to invalidate.
  EXPECT_NE(sim::cuda::DeviceView(before, 64), nullptr);
  void* view_before = sim::cuda::SymbolView("test_table", 64);
  EXPECT_EQ(view_before, sim::cuda::DeviceView(before, 64));
  sim::cuda::Reset();
  uint64_t after = sim::cuda::SymbolAddressByName("test_table");
  ASSERT_NE(after, 0u);
  // The std::string overload asks the variable table directly, while the literal goes through the
  // thread's cache keyed by pointer. Both must agree on the new address.
  EXPECT_EQ(after, sim::cuda::SymbolAddressByName(std::string("test_table")));
  EXPECT_NE(sim::cuda::DeviceView(after, 64), nullptr);
  // The view by name follows the variable to its new storage, and covers
  // only the variable.
  EXPECT_EQ(sim::cuda::SymbolView("test_table", 64), sim::cuda::DeviceView(after, 64));
  // The variable ends after 64 bytes, so one more faults.
  EXPECT_ANY_THROW(sim::cuda::SymbolView("test_table", 65));
  EXPECT_ANY_THROW(sim::cuda::SymbolView("no_such_table", 4));
}

// A wake-up ends a sleep on the word at once; a sleep on an unchanged word
// without one lasts its time.
TEST_F(SimCuda, WakeUpsEndSleepsOnTheirWord) {
  using namespace std::chrono;
  std::vector<uint32_t> words(2, 0);
  ASSERT_EQ(cudaHostRegister(words.data(), 8, cudaHostRegisterMapped), cudaSuccess);
  void* mapped = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&mapped, words.data(), 0), cudaSuccess);
  uint64_t device = reinterpret_cast<uint64_t>(mapped);

  // Device to host.
  std::atomic<bool> woke{false};
  std::thread host([&] {
    sim::SleepOnPolledWord(&words[0], 0, seconds(10));
    woke = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  // The new value is stored before the wake-up, so the woken thread finds the word changed.
  __atomic_store_n(&words[0], 1u, __ATOMIC_RELEASE);
  sim::cuda::WakeWaiters(device);
  host.join();
  EXPECT_TRUE(woke);

  // Host to device, on either of two words.
  const uint64_t watched[2] = {device, device + 4};
  // The values the words hold at this moment: words[0] is still 1 from the first half. The wait is
  // for either word to differ from its value here.
  const uint32_t values[2] = {1, 0};
  auto start = steady_clock::now();
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    __atomic_store_n(&words[1], 5u, __ATOMIC_RELEASE);
    sim::WakeWord(&words[1]);
  });
  // The timeout is in nanoseconds in a 32-bit count, so it can't exceed about 4.29 seconds; this
  // is 3 seconds.
  sim::cuda::WaitForWrites(watched, values, 2, 3'000'000'000u);
  writer.join();
  EXPECT_LT(steady_clock::now() - start, seconds(4));

  start = steady_clock::now();
  // Both words now match what they hold, so nothing but the 30 ms timeout ends this wait. The
  // check below allows it to be slightly short.
  const uint32_t now_values[2] = {1, 5};
  sim::cuda::WaitForWrites(watched, now_values, 2, 30'000'000u);
  EXPECT_GE(steady_clock::now() - start, milliseconds(25));
  EXPECT_EQ(cudaHostUnregister(words.data()), cudaSuccess);
}

TEST_F(SimCuda, StreamsRunKernelsInOrderAndReportDeviceFaults) {
  void* table = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&table, &test_table), cudaSuccess);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  uint64_t at = reinterpret_cast<uint64_t>(table);
  int one = 1, ten = 10;
  void* first[] = {&at, &one};
  void* second[] = {&at, &ten};
  // A global that Reset doesn't touch, so it is cleared here.
  g_blocks = 0;
  // Four blocks of 32 threads. The entry runs once per block, not once per thread, so this launch
  // adds 4 to g_blocks.
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&add_kernel), dim3(4), dim3(32), first,
                             0, stream),
            cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&add_kernel), dim3(4), dim3(32), second,
                             0, stream),
            cudaSuccess);
  int words[4] = {};
  // Queued behind both kernels on the same stream, so words is filled only once the stream has
  // been synchronized.
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(words, &test_table, 16, 0, cudaMemcpyDeviceToHost, stream),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(g_blocks, 8);
  // Each word got 1 from the first grid and 10 from the second, starting from the zeroed table
  // that SetUp's Reset leaves.
  for (int w : words) EXPECT_EQ(w, 11);

  // 1025 threads are one more than a block may have. The launch is refused at once, and nothing is
  // queued.
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&add_kernel), dim3(1), dim3(1025), first,
                             0, stream),
            cudaErrorInvalidConfiguration);
  // 60000 bytes of dynamic shared memory exceed the 49152 per block that a device gets when the
  // machine's state names no other limit.
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&add_kernel), dim3(1), dim3(1), first,
                             60000, stream),
            cudaErrorInvalidValue);
  // The launch itself succeeds, because the fault happens later on the stream's thread and is
  // reported by the next synchronize. Null arguments are fine for a kernel without parameters.
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&fault_kernel), dim3(1), dim3(1),
                             nullptr, 0, stream),
            cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorIllegalAddress);
  // Refused launches leave no record, so only the two that ran are counted.
  EXPECT_EQ(sim::cuda::LaunchCount("add_kernel"), 2);
  // Stream numbers restart at 1 on Reset, and a record without a stream carries 0.
  EXPECT_EQ(sim::cuda::Launches().back().stream, 1);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(sim::cuda::Live().streams, 0);
}

TEST_F(SimCuda, TheNthCallFailsWithTheChosenError) {
  // The count starts at the injection and the fault is used up when it strikes: the first call
  // takes it from 2 to 1, the second to 0 and fails, and the third is unaffected.
  sim::cuda::InjectFault("cudaStreamCreate", 2, cudaErrorMemoryAllocation);
  cudaStream_t a, b, c;
  EXPECT_EQ(cudaStreamCreate(&a), cudaSuccess);
  EXPECT_EQ(cudaStreamCreate(&b), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaStreamCreate(&c), cudaSuccess);
  // b is left out because its creation failed and gave no stream.
  cudaStreamDestroy(a);
  cudaStreamDestroy(c);
  // Faults are kept by function name with a plain int error, so NVML calls use the same mechanism
  // with their own codes. The calls in between don't use up this count.
  sim::cuda::InjectFault("nvmlDeviceGetClockInfo", 1, NVML_ERROR_UNKNOWN);
  nvmlDevice_t d;
  ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetHandleByUUID("GPU-7e570000-0000-4000-8000-000000000000", &d),
            NVML_SUCCESS);
  unsigned mhz = 0;
  EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &mhz), NVML_ERROR_UNKNOWN);
  EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &mhz), NVML_SUCCESS);
  EXPECT_EQ(mhz, 1950u);
}

TEST_F(SimCuda, PrimaryContextRetainsAreCounted) {
  CUdevice dev;
  CUcontext ctx;
  ASSERT_EQ(cuDeviceGet(&dev, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, dev), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, dev), CUDA_SUCCESS);
  EXPECT_EQ(sim::cuda::Live().primary_context_retains, 2);
  cuDevicePrimaryCtxRelease(dev);
  cuDevicePrimaryCtxRelease(dev);
  // Two retains allow two releases. The third is an error and doesn't take the count below zero.
  EXPECT_EQ(cuDevicePrimaryCtxRelease(dev), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(sim::cuda::Live().primary_context_retains, 0);
}

TEST_F(SimCuda, NvmlDriverModelSwitchIsPendingUntilReboot) {
  nvmlDevice_t d;
  // SetUp's Reset puts the NVML reference count back to zero, so no earlier test's nvmlInit
  // carries over.
  EXPECT_EQ(nvmlDeviceGetHandleByUUID("GPU-7e570000-0000-4000-8000-000000000000", &d),
            NVML_ERROR_UNINITIALIZED);
  ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceGetHandleByUUID("GPU-00000000-0000-4000-8000-000000000000", &d),
            NVML_ERROR_NOT_FOUND);
  // The same uuid with a capital E: the look-up ignores case.
  ASSERT_EQ(nvmlDeviceGetHandleByUUID("GPU-7E570000-0000-4000-8000-000000000000", &d),
            NVML_SUCCESS);
  // Nvml returns a copy, so a change takes effect only when SetNvml writes the whole state back.
  sim::cuda::NvmlState s = sim::cuda::Nvml(0);
  s.driver_model_current = s.driver_model_pending = NVML_DRIVER_WDDM;
  sim::cuda::SetNvml(0, s);
  ASSERT_EQ(nvmlDeviceSetDriverModel(d, NVML_DRIVER_MCDM, NVML_DRIVER_MODEL_FORCE), NVML_SUCCESS);
  nvmlDriverModel_t current, pending;
  ASSERT_EQ(nvmlDeviceGetDriverModel_v2(d, &current, &pending), NVML_SUCCESS);
  EXPECT_EQ(current, NVML_DRIVER_WDDM);
  EXPECT_EQ(pending, NVML_DRIVER_MCDM);
  // Read again because the driver model call changed the device's state. Writing back the older
  // copy would undo the pending model.
  s = sim::cuda::Nvml(0);
  s.set_compute_mode_result = NVML_ERROR_NO_PERMISSION;
  sim::cuda::SetNvml(0, s);
  EXPECT_EQ(nvmlDeviceSetComputeMode(d, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS),
            NVML_ERROR_NO_PERMISSION);
  // The result forced above applies to the compute mode call alone, so locking the clocks still
  // succeeds and is recorded in the state.
  EXPECT_EQ(nvmlDeviceSetGpuLockedClocks(d, 1950, 1950), NVML_SUCCESS);
  EXPECT_EQ(sim::cuda::Nvml(0).locked_max_mhz, 1950u);
}

}  // namespace

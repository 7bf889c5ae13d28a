/*
 * Opens one CUDA device for the engine and manages the memory ranges mapped into both the process
 * and the GPU. Create runs all checks and settings in sequence and returns null at the first one
 * that is fatal. From then on map_physical records ranges in `mapped_`, and they leave either at
 * once through unmap_now or in two steps through unmap_physical and flush_unmap_queue, all under
 * `map_mu_`. The BAR1 calls go through hooks and work only when both the probe and the setup hook
 * succeeded.
 */
#include "engine/gpu/gpu_device.h"

#include <cuda/cuda.h>
#include <cuda/cuda_runtime_api.h>
#include <cuda/nvml.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "engine/gpu/device/device_image.h"

namespace tolva {
namespace {

constexpr unsigned int kLockedClockMhz = 1950;
constexpr int kBar1ReleaseFixedVersion = 11039;  // drivers up to this one lose pages
constexpr size_t kMinStack = 4096;
// Compared with <=, so 49152 bytes (0xC000) is the smallest amount that passes.
constexpr int kMinSharedMemory = 0xBFFF;
constexpr uint64_t kBar1Page = 64 * 1024;

void* P(uint64_t v) {
  return reinterpret_cast<void*>(v);
}

// Prints the 16 bytes in groups of 4, 2, 2, 2 and 6, the "GPU-" form that NVML accepts for a
// lookup by UUID.
std::string UuidText(const unsigned char* b) {
  std::string s = "GPU-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// Undoes the primary-context retain unless dismissed.
class ContextGuard {
 public:
  // Does not retain the context itself; the caller must have done so already.
  explicit ContextGuard(CUdevice device) : device_(device) {}
  ~ContextGuard() {
    if (armed_) cuDevicePrimaryCtxRelease(device_);
  }
  void Dismiss() { armed_ = false; }

 private:
  CUdevice device_;
  bool armed_ = true;
};

// Looks the device up by UUID because NVML's numbering need not match the CUDA ordinals. `rc` is
// kept for the caller's message.
nvmlDevice_t NvmlHandle(const std::string& uuid, nvmlReturn_t* rc) {
  nvmlDevice_t device = nullptr;
  *rc = nvmlDeviceGetHandleByUUID(uuid.c_str(), &device);
  return *rc == NVML_SUCCESS ? device : nullptr;
}

// Whether the driver can expose GPU memory through BAR1 at all.
bool ProbeBar1() {
  int version = 0;
  cudaError_t e = cudaDriverGetVersion(&version);
  if (e != cudaSuccess) {
    spdlog::error("Failed to get driver version: {}", static_cast<int>(e));
    return false;
  }
  // Version 11039 is still refused; 11040 is the first that goes on to the probe.
  if (version <= kBar1ReleaseFixedVersion) {
    spdlog::info("Driver have page release bug: {}", version);
    return false;
  }
  CUdeviceptr probe = 0;
  CUresult r = cuMemAlloc(&probe, 1024);
  if (r != CUDA_SUCCESS) {
    spdlog::error("Failed to allocate device memory: {}", static_cast<int>(r));
    return false;
  }
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  // Only the result of this query matters: it succeeds when the driver can give out peer-to-peer
  // tokens for device memory. The tokens are dropped and the probe memory is freed either way.
  r = cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, probe);
  cuMemFree(probe);
  return r == CUDA_SUCCESS;
}

}  // namespace

// Every hook reports failure. The failing setup makes Create switch BAR1 support off, after which
// bar1_dma_alloc returns -95 before it reaches the other hooks.
Bar1Hooks WindowsBar1Hooks() {
  Bar1Hooks h;
  h.setup = [](uint32_t, uint32_t, uint32_t, uint64_t*, uint64_t*) { return -95; };
  h.pin = [](uint64_t, uint64_t, std::vector<uint64_t>*) { return -95; };
  h.unpin = [](uint64_t, uint64_t) { return -95; };
  h.map_for_host = [](uint64_t, uint64_t) { return uint64_t{0}; };
  return h;
}

GPUDevice::GPUDevice(KernelChannel channel, int ordinal, Bar1Hooks hooks)
    : ordinal_(ordinal),
      channel_(std::move(channel)),
      hooks_(std::move(hooks)),
      events_(device::kMaxCcEvents) {
  // The DMA space maps every preallocated buffer as the engine starts.
  mapped_.reserve(8192);
}

// The order matters: the device is made current before its flags are set, the context is retained
// before memory is probed, and the UUID is read before NVML is asked for the device. Refused
// compute mode and missing BAR1 support are only logged; the other failures end in null.
std::shared_ptr<GPUDevice> GPUDevice::Create(KernelChannel channel, int ordinal, Bar1Hooks hooks) {
  cudaError_t e = cudaSetDevice(ordinal);
  if (e != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  e = cudaSetDeviceFlags(cudaDeviceMapHost);
  if (e != cudaSuccess) {
    spdlog::error("Failed to set device flag: {}", static_cast<int>(e));
    return nullptr;
  }
  if (cudaSetDevice(ordinal) != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  CUdevice cu_device;
  if (cuDeviceGet(&cu_device, ordinal) != CUDA_SUCCESS) {
    spdlog::error("Failed to get CUdevice");
    return nullptr;
  }
  CUcontext context;
  if (cuDevicePrimaryCtxRetain(&context, cu_device) != CUDA_SUCCESS) {
    spdlog::error("Failed to retain primary context");
    return nullptr;
  }
  // From here on each early return releases the retained context through the guard, until Dismiss
  // is called.
  ContextGuard guard(cu_device);

  std::shared_ptr<GPUDevice> gpu(new GPUDevice(std::move(channel), ordinal, std::move(hooks)));
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) {
    spdlog::error("Failed to get CUDA device properties");
    return nullptr;
  }
  gpu->pci_domain_ = static_cast<uint32_t>(prop.pciDomainID);
  gpu->pci_bus_ = static_cast<uint32_t>(prop.pciBusID);
  gpu->pci_device_ = static_cast<uint32_t>(prop.pciDeviceID);
  gpu->uuid_ = UuidText(prop.uuid.bytes);

  nvmlReturn_t rc;
  nvmlDevice_t nvml = NvmlHandle(gpu->uuid_, &rc);
  if (!nvml) {
    spdlog::error("Failed to get NVML Device");
    return nullptr;
  }
  rc = nvmlDeviceSetComputeMode(nvml, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
  if (rc != NVML_SUCCESS)
    spdlog::info("Failed to set Exclusive Process Compute Mode, rc= {}", static_cast<int>(rc));
  // The same value as minimum and maximum pins the clock to one frequency. Unlike the compute mode
  // above, a refusal here is fatal.
  if (nvmlDeviceSetGpuLockedClocks(nvml, kLockedClockMhz, kLockedClockMhz) != NVML_SUCCESS) {
    spdlog::error("Failed to set GPU Clock");
    return nullptr;
  }

  gpu->bar1_supported_ = ProbeBar1();
  spdlog::info("GPU BAR1 support: {}", gpu->bar1_supported_);
  // The setup hook runs only when the probe succeeded. If it fails, base and size go back to 0 so
  // that no page can count as inside the window.
  if (gpu->bar1_supported_ && gpu->hooks_.setup(gpu->pci_domain_, gpu->pci_bus_, gpu->pci_device_,
                                                &gpu->bar1_base_, &gpu->bar1_size_) != 0) {
    spdlog::warn("Failed to setup bar1 support, disable bar1 support");
    gpu->bar1_supported_ = false;
    gpu->bar1_base_ = gpu->bar1_size_ = 0;
  }

  gpu->sm_count_ = prop.multiProcessorCount;
  gpu->compute_major_ = prop.major;
  if (prop.major != 6 && prop.major != 7 && prop.major != 8 && prop.major != 12) {
    spdlog::error("Unsupported compute capability: {}.{}", prop.major, prop.minor);
    return nullptr;
  }

  size_t stack = 0;
  if (cudaDeviceGetLimit(&stack, cudaLimitStackSize) != cudaSuccess) {
    spdlog::error("Unable to get Stack Size");
    return nullptr;
  }
  // A larger existing limit is left as it is; only a stack below 4096 bytes is raised.
  if (stack < kMinStack && cudaDeviceSetLimit(cudaLimitStackSize, kMinStack) != cudaSuccess) {
    spdlog::error("Unable to set Stack Size");
    return nullptr;
  }

  void* address = nullptr;
  // The address itself is not used. The call shows that the device image is loaded and contains
  // the symbol, which fetch_event_list and clear_event_list depend on.
  e = cudaGetSymbolAddress(&address, &device::cc_event_nr);
  if (e != cudaSuccess) {
    spdlog::error("Unable to get symbol address of cc_event_nr, {}", cudaGetErrorString(e));
    return nullptr;
  }
  e = cudaGetSymbolAddress(&address, &device::cc_event_list);
  if (e != cudaSuccess) {
    spdlog::error("Unable to get symbol address of cc_event_list, {}", cudaGetErrorString(e));
    return nullptr;
  }

  int shared = 0, optin = 0;
  if (cudaDeviceGetAttribute(&shared, cudaDevAttrMaxSharedMemoryPerBlock, ordinal) != cudaSuccess) {
    spdlog::error("Failed to get MaxSharedMemoryPerBlock attribute");
    return nullptr;
  }
  if (cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, ordinal) !=
      cudaSuccess) {
    spdlog::error("Failed to get MaxSharedMemoryPerBlockOptin attribute");
    return nullptr;
  }
  spdlog::info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", shared, optin);
  // Both the default limit and the opt-in limit per block must be large enough.
  if (shared <= kMinSharedMemory || optin <= kMinSharedMemory) {
    spdlog::error("Not enough shared memory");
    return nullptr;
  }

  spdlog::info("GPU PCI Device: {}", gpu->pci_text());
  // The duty to release the context passes from the guard to the destructor, so these two lines
  // belong together; with both active it would be released twice.
  guard.Dismiss();
  gpu->holds_context_ = true;
  return gpu;
}

GPUDevice::~GPUDevice() {
  // Runs before the context is released, because unregistering host memory still needs CUDA.
  flush_unmap_queue();
  if (!holds_context_) return;
  CUdevice cu_device;
  if (cuDeviceGet(&cu_device, ordinal_) == CUDA_SUCCESS) {
    spdlog::debug("GPUDevice releasing primary ctx");
    cuDevicePrimaryCtxRelease(cu_device);
  } else {
    spdlog::error("Failed to get CUdevice");
  }
}

std::string GPUDevice::pci_text() const {
  // Domain 0, bus 59, device 0 gives "0000:3b:00.0". The function number is always written as 0.
  return fmt::format("{:04x}:{:02x}:{:02x}.0", pci_domain_, pci_bus_, pci_device_);
}

int GPUDevice::select_device() {
  // CUDA keeps the current device per host thread, so a thread other than the one that ran Create
  // has to call this first.
  cudaError_t e = cudaSetDevice(ordinal_);
  if (e != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device: {}", static_cast<int>(e));
    return -5;
  }
  return 0;
}

unsigned int GPUDevice::get_gpu_clock() {
  nvmlReturn_t rc;
  nvmlDevice_t nvml = NvmlHandle(uuid_, &rc);
  if (!nvml) {
    spdlog::error("Failed to get NVML Device {}", nvmlErrorString(rc));
    // 0 stands for an unknown clock, here and when the query below fails.
    return 0;
  }
  unsigned int mhz = 0;
  rc = nvmlDeviceGetClockInfo(nvml, NVML_CLOCK_SM, &mhz);
  if (rc != NVML_SUCCESS) {
    spdlog::error("Failed to get GPU clock {}", nvmlErrorString(rc));
    return 0;
  }
  return mhz;
}

void GPUDevice::set_gpu_clock(unsigned int mhz) {
  nvmlReturn_t rc;
  nvmlDevice_t nvml = NvmlHandle(uuid_, &rc);
  if (!nvml) {
    spdlog::error("Failed to get NVML Device {}", nvmlErrorString(rc));
    return;
  }
  // Replaces the lock that Create set. A failure is logged but not returned to the caller.
  rc = nvmlDeviceSetGpuLockedClocks(nvml, mhz, mhz);
  if (rc != NVML_SUCCESS) spdlog::error("Failed to set GPU clock {}", nvmlErrorString(rc));
}

// Returns the existing mapping when the same range is asked for again. Requests are not counted,
// so a single unmap ends the mapping for everyone who got it. Failure gives an entry whose
// `physical` is 0.
BufferEntry GPUDevice::map_physical(uint64_t phys, uint64_t len, bool system_memory) {
  std::lock_guard lock(map_mu_);
  auto it = mapped_.find(phys);
  if (it != mapped_.end()) {
    // A mapping is identified by its start address alone, so a different length cannot be served
    // and is refused.
    if (it->second.length != len) {
      spdlog::error("GPUDevice: {:p}~{} already mapped with different len {}", P(phys),
                    it->second.length, len);
      return {};
    }
    spdlog::debug("GPUDevice: {:p}~{} already mapped", P(phys), len);
    // Mapping a range again cancels its pending unmap; otherwise the next flush would release
    // memory that is in use again.
    unmap_queue_.erase(phys);
    return {it->second.host, it->second.device, phys};
  }
  void* mapped = ioctl_map_address(channel_, phys, len);
  if (!mapped) {
    spdlog::error("GPUDevice: failed to mmap {:p}", P(phys));
    return {};
  }
  // Device memory (a drive's registers) is registered one page only: the
  // doorbell page that follows the first.
  auto* host = static_cast<uint8_t*>(mapped);
  uint64_t register_len = len;
  if (!system_memory && len > 4096) {
    // A 16384-byte register range is mapped whole, but only bytes 4096 to 8191 are registered. The
    // returned host and device addresses then point at that second page, while `physical` stays
    // the start of the range.
    host += 4096;
    register_len = 4096;
  }
  // Portable makes the registration valid in all CUDA contexts and Mapped gives it a device
  // address. I/O memory needs its own flag because it is not ordinary pageable RAM.
  unsigned int flags = cudaHostRegisterPortable | cudaHostRegisterMapped;
  if (!system_memory) flags |= cudaHostRegisterIoMemory;
  void* device = nullptr;
  cudaError_t e = cudaHostRegister(host, register_len, flags);
  bool failed = false;
  if (e != cudaSuccess) {
    spdlog::error("Can not register host address: {:p}, rc = {}", static_cast<void*>(host),
                  static_cast<int>(e));
    failed = true;
  } else if ((e = cudaHostGetDevicePointer(&device, host, 0)) != cudaSuccess) {
    // The registration worked and only the address lookup failed, so it is undone before the
    // mapping under it goes.
    cudaHostUnregister(host);
    spdlog::error("Failed to get device pointer for: {:p}, rc = {}", static_cast<void*>(host),
                  static_cast<int>(e));
    failed = true;
  }
  if (failed) {
    spdlog::error("GPUDevice: failed to register host mem {:p}: phy={:p}, len={}",
                  static_cast<void*>(host), P(phys), len);
    // Passes `mapped` rather than `host`, which may have been moved on by a page.
    ioctl_unmap_address(channel_, phys, mapped, len);
    return {};
  }
  // Keeps the registered address and the driver's base separately, since Release needs the first
  // for CUDA and the second for the driver.
  Mapping m{reinterpret_cast<uint64_t>(host), reinterpret_cast<uint64_t>(device), len, mapped, len};
  mapped_[phys] = m;
  return {m.host, m.device, phys};
}

// The caller holds `map_mu_`. CUDA lets go of the pages first, so that it never keeps a
// registration for addresses that are already unmapped.
void GPUDevice::Release(uint64_t phys, const Mapping& m) {
  cudaHostUnregister(reinterpret_cast<void*>(m.host));
  // The driver's mapping is named by the base it gave, not by the page
  // registered inside it.
  ioctl_unmap_address(channel_, phys, m.mapped, m.mapped_length);
}

void GPUDevice::unmap_physical(uint64_t phys, uint64_t len) {
  std::lock_guard lock(map_mu_);
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  // The range stays in `mapped_` and remains usable until flush_unmap_queue runs. Queuing it twice
  // just overwrites the same key. `len` serves only the log; the stored mapping decides what is
  // released.
  unmap_queue_[phys] = it->second;
  spdlog::debug("GPUDevice: {:p}~{} queued for unmapping", P(phys), len);
}

void GPUDevice::unmap_now(uint64_t phys, uint64_t len) {
  std::lock_guard lock(map_mu_);
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  // Release reads the mapping through `it`, so the erase has to follow it. The queue entry goes
  // too, or a later flush would release the range a second time.
  Release(phys, it->second);
  mapped_.erase(it);
  unmap_queue_.erase(phys);
}

void GPUDevice::flush_unmap_queue() {
  std::lock_guard lock(map_mu_);
  for (const auto& [phys, m] : unmap_queue_) {
    Release(phys, m);
    // The queue holds its own copy of the mapping, so `m` stays valid after this erase.
    mapped_.erase(phys);
    spdlog::debug("GPUDevice: {:p}~{} unmapped", P(phys), m.length);
  }
  unmap_queue_.clear();
}

size_t GPUDevice::mapped_ranges() {
  std::lock_guard lock(map_mu_);
  // Ranges waiting in the unmap queue still count.
  return mapped_.size();
}

// Allocates device memory, pins it and maps each 64 KiB page for the host. Each failure undoes the
// earlier steps, and `device_address` is written only on success.
int GPUDevice::bar1_dma_alloc(uint64_t size, uint64_t* device_address,
                              std::vector<Bar1Page>* pages) {
  const char* name = "bar1_dma_alloc";
  if (!bar1_supported_) return -95;
  std::vector<uint64_t> bar1_pages;
  // Also catches size 0, which would pass the alignment test below. 65536 is accepted, while 98304
  // leaves a remainder of 32768 and is refused there.
  if (size <= 0xFFFF) {
    spdlog::error("{}: Allocation length is too small: {}", name, size);
    return -22;
  }
  if (size % kBar1Page != 0) {
    spdlog::error("{}: Allocation length is not aligned: {}", name, size);
    return -22;
  }
  CUdeviceptr memory = 0;
  CUresult r = cuMemAlloc(&memory, size);
  if (r != CUDA_SUCCESS) {
    spdlog::error("{}: Failed to allocate device memory: {}", name, static_cast<int>(r));
    return -12;
  }
  // Pinning works in 64 KiB pages, and page i is later taken to lie at memory + i * 64 KiB, which
  // holds only for an aligned start.
  if (memory % kBar1Page != 0) {
    spdlog::error("{}: Allocated pointer is not aligned: {:x}", name, memory);
    cuMemFree(memory);
    return -22;
  }
  int one = 1;
  // Makes CUDA's synchronous memory operations on this range complete fully before they return,
  // which matters once others reach the memory past CUDA.
  r = cuPointerSetAttribute(&one, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, memory);
  if (r != CUDA_SUCCESS) {
    spdlog::error("{}: Failed to set pointer attribute: {}", name, static_cast<int>(r));
    cuMemFree(memory);
    return -5;
  }
  if (hooks_.pin(memory, size, &bar1_pages) != 0) {
    spdlog::error("{}: Failed to pin GPU pages", name);
    cuMemFree(memory);
    return -5;
  }
  pages->clear();
  for (size_t i = 0; i < bar1_pages.size(); ++i) {
    uint64_t bar1 = bar1_pages[i];
    // The whole page must fit. In a window of 0x10000000 bytes at 0xe0000000 a page at 0xefff0000
    // just fits, and one at 0xf0000000 does not.
    bool inside = bar1 >= bar1_base_ && bar1 + kBar1Page <= bar1_base_ + bar1_size_;
    uint64_t host = inside ? hooks_.map_for_host(bar1, kBar1Page) : 0;
    if (!inside || !host) {
      if (!inside)
        spdlog::error("{}: Invalid bar1 range: {:x}+{} not in {:x}+{}", name, bar1, kBar1Page,
                      bar1_base_, bar1_size_);
      else
        spdlog::error("{}: Unable to map bar1 range: {:x}+{} for host", name, bar1, kBar1Page);
      // Unpins the whole allocation, including the pages already handled, before the memory is
      // freed. `pages` is emptied so the caller sees no partial list.
      if (hooks_.unpin(memory, size) != 0) spdlog::error("{}: Failed to un-PIN GPU pages", name);
      cuMemFree(memory);
      pages->clear();
      return -5;
    }
    pages->push_back({host, bar1, memory + i * kBar1Page});
  }
  *device_address = memory;
  return 0;
}

void GPUDevice::bar1_dma_free(uint64_t device_address, const std::vector<Bar1Page>& pages) {
  // The length is derived from the page count, 3 pages being 196608 bytes, so the caller must pass
  // the complete list from the allocation.
  if (hooks_.unpin(device_address, pages.size() * kBar1Page) != 0) {
    spdlog::error("{}: Failed to un-PIN GPU pages", "bar1_dma_free");
    // Memory that could not be unpinned is not freed, because its pages may still be exposed
    // through BAR1.
    return;
  }
  cuMemFree(device_address);
}

// Returns whether the driver model is usable or could be changed. True with `reboot` set means
// that the change takes effect only after a restart, so the caller must check both.
bool check_driver_model(int ordinal, bool* reboot,
                        const std::function<bool()>& build_26100_or_later) {
  *reboot = false;
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) {
    spdlog::error("Failed to get CUDA device properties");
    return false;
  }
  nvmlReturn_t rc;
  nvmlDevice_t nvml = NvmlHandle(UuidText(prop.uuid.bytes), &rc);
  if (!nvml) {
    spdlog::error("Failed to get NVML Device");
    return false;
  }
  nvmlDriverModel_t current, pending;
  if (nvmlDeviceGetDriverModel_v2(nvml, &current, &pending) != NVML_SUCCESS) {
    spdlog::error("Failed to Get DriverModel!");
    return false;
  }
  // Any model other than WDDM is accepted as it stands, without calling the build check.
  if (current != NVML_DRIVER_WDDM) return true;
  spdlog::debug("GPU currently running in WDDM mode");
  // The compute model MCDM is chosen from build 26100 on, and WDM on earlier builds.
  nvmlDriverModel_t target = build_26100_or_later() ? NVML_DRIVER_MCDM : NVML_DRIVER_WDM;
  if (nvmlDeviceSetDriverModel(nvml, target, NVML_DRIVER_MODEL_FORCE) != NVML_SUCCESS) {
    spdlog::error("Failed to set MCDM Mode");
    return false;
  }
  spdlog::info("Set MCDM mode success, Need reboot");
  *reboot = true;
  return true;
}

}  // namespace tolva

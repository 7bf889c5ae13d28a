#include "sim/cuda/sim_gpu.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "sim/machine/doorbell_writes.h"
#include "sim/machine/machine.h"
#include "sim/machine/polled_words.h"
#include "sim/nvme_ssd/nvme_ssd.h"

namespace sim::cuda {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
void ParseUuid(const std::string& text, uint8_t* bytes) {
  int n = 0;
  int high = -1;
  for (size_t i = text.rfind('-', 4) == 3 ? 4 : 0; i < text.size() && n < 16; ++i) {
    int v = Hex(text[i]);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes[n++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
}

DeviceInfo FromJson(const nlohmann::json& g) {
  DeviceInfo d;
  d.name = g.value("name", "Simulated GPU");
  d.uuid = g.value("uuid", "GPU-00000000-0000-0000-0000-000000000000");
  ParseUuid(d.uuid, d.uuid_bytes);
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  if (std::sscanf(g.value("pci", "0000:00:00.0").c_str(), "%x:%x:%x.%x", &domain, &bus, &device,
                  &function) == 4) {
    d.pci_domain = domain;
    d.pci_bus = bus;
    d.pci_device = device;
  }
  d.sm_count = g.value("sm_count", 24);
  std::string cc = g.value("compute_capability", "8.6");
  if (std::sscanf(cc.c_str(), "%d.%d", &d.major, &d.minor) != 2) d.major = 8, d.minor = 6;
  d.driver_version = g.value("driver_version", 12040);
  d.memory_bytes = g.value("memory_bytes", uint64_t{16} << 30);
  d.shared_per_block = g.value("shared_memory_per_block", size_t{49152});
  d.shared_per_block_optin = g.value("shared_memory_per_block_optin", size_t{101376});
  d.stack_size = g.value("stack_size", size_t{1024});
  d.nvml.sm_clock_mhz = g.value("sm_clock_mhz", 1950u);
  d.nvml.driver_model_current = d.nvml.driver_model_pending = g.value("driver_model", 1);
  return d;
}

}  // namespace

BlockContext*& CurrentBlock() {
  thread_local BlockContext* block = nullptr;
  return block;
}

// ---- Stream ----

Stream::Stream(int number) : number_(number), worker_([this] { Run(); }) {
  pthread_setname_np(worker_.native_handle(), "gpu-stream");
}

Stream::~Stream() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void Stream::Enqueue(std::function<cudaError_t()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
  }
  cv_.notify_all();
}

void Stream::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    cudaError_t e = work();
    lock.lock();
    busy_ = false;
    if (e != cudaSuccess && error_ == cudaSuccess) error_ = e;
    cv_.notify_all();
  }
}

cudaError_t Stream::Synchronize() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  cudaError_t e = error_;
  error_ = cudaSuccess;
  return e;
}

bool Stream::Idle() {
  std::lock_guard lock(mu_);
  return queue_.empty() && !busy_;
}

// ---- SimGpu ----

SimGpu& SimGpu::Instance() {
  static SimGpu* gpu = new SimGpu();  // lives past every static destructor
  return *gpu;
}

void SimGpu::LoadDevices() {
  devices_.clear();
  auto state = sim::Machine::Current().State();
  for (const auto& g : state->value("gpus", nlohmann::json::array()))
    devices_.push_back(FromJson(g));
  loaded_ = true;
}

int SimGpu::DeviceCount() {
  std::lock_guard lock(mu_);
  if (!loaded_) LoadDevices();
  return static_cast<int>(devices_.size());
}

DeviceInfo* SimGpu::Device(int ordinal) {
  std::lock_guard lock(mu_);
  if (!loaded_) LoadDevices();
  if (ordinal < 0 || ordinal >= static_cast<int>(devices_.size())) return nullptr;
  return &devices_[ordinal];
}

int& SimGpu::CurrentDevice() {
  thread_local int current = 0;
  return current;
}

cudaError_t& SimGpu::LastError() {
  thread_local cudaError_t last = cudaSuccess;
  return last;
}

int SimGpu::TakeFault(const std::string& api) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(api);
  if (it == faults_.end()) return 0;
  int error = 0;
  auto& list = it->second;
  for (auto f = list.begin(); f != list.end();) {
    if (--f->first == 0) {
      if (error == 0) error = f->second;
      f = list.erase(f);
    } else {
      ++f;
    }
  }
  return error;
}

void SimGpu::AddFault(const std::string& api, int nth, int error) {
  std::lock_guard lock(mu_);
  faults_[api].emplace_back(nth, error);
}

void SimGpu::RegisterKernel(const void* handle, Kernel kernel) {
  std::lock_guard lock(mu_);
  kernels_[handle] = std::move(kernel);
}

void SimGpu::RegisterVariable(const void* handle, const std::string& name, size_t size) {
  std::lock_guard lock(mu_);
  Variable v{name, size, memory_.Allocate(size, DeviceMemory::Kind::kVariable)};
  variables_[handle] = v;
}

void SimGpu::AllocateVariables() {
  for (auto& [handle, v] : variables_)
    v.device = memory_.Allocate(v.size, DeviceMemory::Kind::kVariable);
}

Kernel* SimGpu::FindKernel(const void* handle) {
  std::lock_guard lock(mu_);
  auto it = kernels_.find(handle);
  return it == kernels_.end() ? nullptr : &it->second;
}

const Variable* SimGpu::FindVariable(const void* handle) {
  std::lock_guard lock(mu_);
  auto it = variables_.find(handle);
  return it == variables_.end() ? nullptr : &it->second;
}

uint64_t SimGpu::VariableByName(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& [handle, v] : variables_)
    if (v.name == name) return v.device;
  return 0;
}

cudaStream_t SimGpu::CreateStream() {
  std::lock_guard lock(mu_);
  auto stream = std::make_unique<Stream>(next_stream_++);
  auto handle = reinterpret_cast<cudaStream_t>(stream.get());
  streams_[handle] = std::move(stream);
  return handle;
}

bool SimGpu::DestroyStream(cudaStream_t stream) {
  std::unique_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return false;
    s = std::move(it->second);
    streams_.erase(it);
  }
  s.reset();  // its queued work still runs to the end first
  return true;
}

Stream* SimGpu::FindStream(cudaStream_t stream) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : it->second.get();
}

cudaError_t SimGpu::Submit(cudaStream_t stream, std::function<cudaError_t()> work) {
  if (!stream) return work();
  Stream* s = FindStream(stream);
  if (!s) return cudaErrorInvalidResourceHandle;
  s->Enqueue(std::move(work));
  return cudaSuccess;
}

cudaError_t SimGpu::SynchronizeAll() {
  std::vector<Stream*> streams;
  {
    std::lock_guard lock(mu_);
    for (auto& [handle, s] : streams_) streams.push_back(s.get());
  }
  cudaError_t first = cudaSuccess;
  for (Stream* s : streams) {
    cudaError_t e = s->Synchronize();
    if (first == cudaSuccess) first = e;
  }
  return first;
}

cudaError_t SimGpu::Launch(Kernel* kernel, dim3 grid, dim3 block, void** args, size_t shared,
                           cudaStream_t stream) {
  // The parameters are copied at launch, as the runtime does.
  auto params = std::make_shared<std::vector<std::vector<uint8_t>>>();
  for (size_t i = 0; i < kernel->param_sizes.size(); ++i) {
    const auto* p = static_cast<const uint8_t*>(args[i]);
    params->emplace_back(p, p + kernel->param_sizes[i]);
  }
  {
    std::lock_guard lock(mu_);
    Stream* s = stream ? FindStream(stream) : nullptr;
    launches_.push_back({kernel->name, grid, block, shared, s ? s->number() : 0});
  }
  if (stream && !FindStream(stream)) return cudaErrorInvalidResourceHandle;
  cudaSimKernelEntry entry = kernel->entry;
  // A grid counts as running from its launch: once launched it holds the
  // device, even while it waits behind earlier work on its stream.
  ++running_grids_;
  auto work = [this, entry, params, grid, block, shared]() -> cudaError_t {
    std::vector<void*> pointers;
    for (auto& p : *params) pointers.push_back(p.data());
    std::atomic<bool> faulted{false};
    std::vector<std::thread> blocks;
    for (unsigned z = 0; z < grid.z; ++z)
      for (unsigned y = 0; y < grid.y; ++y)
        for (unsigned x = 0; x < grid.x; ++x)
          blocks.emplace_back([&, x, y, z] {
            pthread_setname_np(pthread_self(), kBlockThreadName);
            std::vector<uint8_t> shared_bytes(shared);
            BlockContext ctx{dim3(x, y, z), grid, block, shared_bytes.data()};
            CurrentBlock() = &ctx;
            try {
              entry(pointers.data());
            } catch (const DeviceFault&) {
              faulted = true;
            }
            CurrentBlock() = nullptr;
          });
    for (std::thread& t : blocks) t.join();
    --running_grids_;
    return faulted ? cudaErrorIllegalAddress : cudaSuccess;
  };
  return Submit(stream, work);
}

bool SimGpu::NvmlShutdown() {
  std::lock_guard lock(mu_);
  if (nvml_refs_ == 0) return false;
  --nvml_refs_;
  return true;
}

void SimGpu::Reset() {
  // Running kernels end at their next touch of device memory.
  aborting_ = true;
  detail::view_epoch.fetch_add(1, std::memory_order_acq_rel);
  std::map<cudaStream_t, std::unique_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  streams.clear();
  std::lock_guard lock(mu_);
  aborting_ = false;
  memory_.Clear();
  AllocateVariables();
  faults_.clear();
  launches_.clear();
  next_stream_ = 1;
  nvml_refs_ = 0;
  LoadDevices();
}

Counters SimGpu::Live() {
  std::lock_guard lock(mu_);
  Counters c;
  for (const DeviceInfo& d : devices_) c.primary_context_retains += d.primary_retains;
  c.host_registrations = memory_.Count(DeviceMemory::Kind::kHostRegistration);
  c.device_allocations = memory_.Count(DeviceMemory::Kind::kAllocation);
  c.streams = static_cast<int>(streams_.size());
  c.running_grids = running_grids_;
  return c;
}

std::vector<LaunchRecord> SimGpu::Launches() {
  std::lock_guard lock(mu_);
  return launches_;
}

int SimGpu::LaunchCount(const std::string& kernel) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const LaunchRecord& r : launches_) n += r.kernel == kernel;
  return n;
}

// ---- Services of cuda_sim.h ----

dim3 BlockIdx() {
  return CurrentBlock() ? CurrentBlock()->block_idx : dim3();
}
dim3 GridDim() {
  return CurrentBlock() ? CurrentBlock()->grid : dim3();
}
dim3 BlockDim() {
  return CurrentBlock() ? CurrentBlock()->block : dim3();
}
void* DynamicShared() {
  return CurrentBlock() ? CurrentBlock()->shared : nullptr;
}

namespace {

// The ranges a thread of device code used last: found again without the
// table's lock while no range went away. Device code touches a ring of every
// queue it serves, each a small range of its own: those are kept by the
// 64 KiB granule of the address, one look each. Large ranges (the pools
// whose pages the commands' data sit in) are touched all over and are kept
// in a short list of their own instead.
struct ViewCache {
  static constexpr int kSets = 256, kWays = 4;
  static constexpr int kGranuleShift = 16;
  static constexpr size_t kLargeBytes = size_t{1} << 20;
  static constexpr int kLarge = 8;
  struct Set {
    uint64_t granules[kWays];  // the granule each way was found at, plus one; 0: empty
    DeviceMemory::Range ranges[kWays];
    int next;  // the way to replace next
  };
  uint64_t removals = ~0ull;
  Set sets[kSets];
  DeviceMemory::Range large[kLarge];
  int large_count = 0, next_large = 0;

  static int SetOf(uint64_t granule) {
    return static_cast<int>((granule ^ granule >> 8 ^ granule >> 16) % kSets);
  }
};

// The variables a thread of device code named last, keyed by where the name
// (a literal) lies: a name is found again by its pointer alone, one look in
// a small open-addressed table, while no memory went away.
struct SymbolCache {
  // A power of two; kept at most three quarters full, which holds every
  // name device code uses (a literal named in two files may lie twice).
  static constexpr int kSlots = 128;
  static constexpr int kMostNames = kSlots / 4 * 3;
  struct Slot {
    const char* name;  // null: empty
    uint64_t device;
    DeviceMemory::Range range;  // the variable's storage
  };
  uint64_t removals = ~0ull;
  int count = 0;
  Slot slots[kSlots];

  static int SlotOf(const char* name) {
    auto key = reinterpret_cast<uintptr_t>(name);
    return static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> 57);
  }
  // The slot that holds `name`, or the empty one it would go into.
  Slot& Find(const char* name) {
    for (int i = SlotOf(name);; i = (i + 1) % kSlots)
      if (slots[i].name == name || slots[i].name == nullptr) return slots[i];
  }
};
// A thread's caches live on the heap from its first use of device memory: as
// thread-local objects their tens of kilobytes would be set up in every
// thread the process starts, device code or not.
template <typename Cache>
Cache& ThreadCache() {
  thread_local std::unique_ptr<Cache> cache;
  if (!cache) cache = std::make_unique<Cache>();
  return *cache;
}

bool Holds(const DeviceMemory::Range& r, uint64_t device_address, size_t length) {
  return device_address >= r.device && device_address - r.device <= r.length &&
         length <= r.length - (device_address - r.device);
}

}  // namespace

void* DeviceView(uint64_t device_address, size_t length) {
  SimGpu& gpu = SimGpu::Instance();
  if (gpu.aborting()) throw DeviceFault{};
  ViewCache& c = ThreadCache<ViewCache>();
  uint64_t removals = gpu.memory().removals();
  if (c.removals != removals) {
    c.removals = removals;
    for (ViewCache::Set& set : c.sets)
      std::fill(std::begin(set.granules), std::end(set.granules), 0);
    c.large_count = c.next_large = 0;
  }
  uint64_t granule = device_address >> ViewCache::kGranuleShift;
  ViewCache::Set& set = c.sets[ViewCache::SetOf(granule)];
  for (int w = 0; w < ViewCache::kWays; ++w)
    if (set.granules[w] == granule + 1 && Holds(set.ranges[w], device_address, length))
      return set.ranges[w].host + (device_address - set.ranges[w].device);
  for (int i = 0; i < c.large_count; ++i)
    if (Holds(c.large[i], device_address, length))
      return c.large[i].host + (device_address - c.large[i].device);
  auto r = gpu.memory().Find(device_address, length);
  if (!r) throw DeviceFault{};
  if (r->length >= ViewCache::kLargeBytes) {
    c.large[c.next_large] = *r;
    c.next_large = (c.next_large + 1) % ViewCache::kLarge;
    if (c.large_count < ViewCache::kLarge) ++c.large_count;
  } else {
    set.granules[set.next] = granule + 1;
    set.ranges[set.next] = *r;
    set.next = (set.next + 1) % ViewCache::kWays;
  }
  return r->host + (device_address - r->device);
}

uint64_t SymbolAddressByName(const std::string& name) {
  return SimGpu::Instance().VariableByName(name);
}

namespace {

// The remembered slot of `name`, found and filled when it is not yet; null
// while the name has no variable placed (asked again next time) or the
// table is full.
const SymbolCache::Slot* SymbolSlot(const char* name) {
  SimGpu& gpu = SimGpu::Instance();
  SymbolCache& c = ThreadCache<SymbolCache>();
  uint64_t removals = gpu.memory().removals();
  if (c.removals != removals) {
    c.removals = removals;
    c.count = 0;
    for (SymbolCache::Slot& slot : c.slots) slot.name = nullptr;
  }
  SymbolCache::Slot& slot = c.Find(name);
  if (slot.name) return &slot;
  uint64_t device = gpu.VariableByName(name);
  if (device == 0) return nullptr;
  auto range = gpu.memory().Find(device, 1);
  if (!range || c.count == SymbolCache::kMostNames) return nullptr;  // not remembered
  ++c.count;
  slot = {name, device, *range};
  return &slot;
}

}  // namespace

uint64_t SymbolAddressByName(const char* name) {
  const SymbolCache::Slot* slot = SymbolSlot(name);
  return slot ? slot->device : SimGpu::Instance().VariableByName(name);
}

namespace detail {

thread_local constinit RecentView recent_views[kRecentViews] = {};
std::atomic<uint64_t> view_epoch{0};

void* LookUpSymbolView(const char* name, size_t length) {
  // Read before the look-up: memory that goes meanwhile leaves the entry
  // already out of date.
  const uint64_t epoch = view_epoch.load(std::memory_order_acquire);
  if (SimGpu::Instance().aborting()) throw DeviceFault{};
  const SymbolCache::Slot* slot = SymbolSlot(name);
  if (!slot) return DeviceView(SimGpu::Instance().VariableByName(name), length);
  const size_t room = slot->range.length - (slot->device - slot->range.device);
  if (length > room) throw DeviceFault{};
  uint8_t* view = slot->range.host + (slot->device - slot->range.device);
  RecentViewOf(name) = {name, view, room, epoch};
  return view;
}

}  // namespace detail

void WakeWaiters(uint64_t device_address) {
  auto* word = static_cast<uint8_t*>(DeviceView(device_address, 4));
  uint32_t offset;
  if (NvmeSsd* ssd = NvmeSsd::FindByBar(word, &offset)) {
    ssd->Notify();
    return;
  }
  // A word in memory: a completion entry someone may sleep on, or a shadow
  // doorbell that the forwarding copies to its drive.
  AnnounceDoorbellWrite();
  WakePolledWord(word);
}

void WaitForWrites(const uint64_t* device_addresses, const uint32_t* values, int count,
                   uint32_t nanos) {
  constexpr int kMaxWords = 128;
  const volatile void* words[kMaxWords];
  if (count > kMaxWords) count = kMaxWords;
  for (int i = 0; i < count; ++i) words[i] = DeviceView(device_addresses[i], 4);
  if (count > 0)
    SleepOnPolledWords(words, values, count, std::chrono::nanoseconds(nanos));
  else
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
}

void Reset() {
  SimGpu::Instance().Reset();
}
void InjectFault(const std::string& api, int nth, int error) {
  SimGpu::Instance().AddFault(api, nth, error);
}
Counters Live() {
  return SimGpu::Instance().Live();
}
int LaunchCount(const std::string& kernel) {
  return SimGpu::Instance().LaunchCount(kernel);
}
std::vector<LaunchRecord> Launches() {
  return SimGpu::Instance().Launches();
}

NvmlState Nvml(int index) {
  auto lock = SimGpu::Instance().Lock();
  DeviceInfo* d = SimGpu::Instance().Device(index);
  return d ? d->nvml : NvmlState{};
}

void SetNvml(int index, const NvmlState& state) {
  auto lock = SimGpu::Instance().Lock();
  if (DeviceInfo* d = SimGpu::Instance().Device(index)) d->nvml = state;
}

}  // namespace sim::cuda

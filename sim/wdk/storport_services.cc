// The simulated Storport's services for miniports: memory and physical
// addresses, register and configuration-space access, DPCs and DPC locks,
// timers and the clock, work items, pause and resume, performance options
// and registry reads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <thread>

#include "sim/machine/machine.h"
#include "sim/wdk/address_space.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/storport_port.h"
#include "wdk/sim_ext.h"

namespace sim::storport {
namespace {

constexpr int64_t kCounterFrequency = 10'000'000;  // 100 ns ticks

// NowNs adds this to the steady clock, so timers, the performance counter and the tick count jump
// together when AdvanceClock changes it.
std::atomic<int64_t> clock_offset_ns{0};

// One thread that runs queued jobs in order, with a count of what is left.
class Runner {
 public:
  explicit Runner(KIRQL irql) : irql_(irql) {}
  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    // The thread starts with the first job. Starting it under mu_ keeps two posters from each
    // creating one.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    jobs_.push_back(std::move(job));
    // Counts queued jobs and the running one. Loop lowers it only after a job returns, so WaitIdle
    // cannot slip through between the pop and the end of the job.
    ++pending_;
    cv_.notify_all();
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    // A job that calls this on the runner's own thread returns at once; its own count would
    // otherwise keep it waiting forever.
    idle_.wait(lock,
               [this] { return pending_ == 0 || std::this_thread::get_id() == thread_.get_id(); });
  }

 private:
  void Loop() {
    KIRQL old;
    // Raised once for the life of the thread, so each job runs at this level.
    KeRaiseIrql(irql_, &old);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Jobs run without the lock, so they can post further jobs to the same runner.
      lock.unlock();
      job();
      lock.lock();
      if (--pending_ == 0) idle_.notify_all();
    }
  }
  const KIRQL irql_;
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> jobs_;
  int pending_ = 0;
  std::thread thread_;
};

// One thread serves all DPCs, so two DPC routines never overlap, even for different adapters. The
// runner is never destroyed, because its loop does not end.
Runner& Dpcs() {
  static Runner* r = new Runner(DISPATCH_LEVEL);
  return *r;
}
Runner& Works() {
  static Runner* r = new Runner(PASSIVE_LEVEL);
  return *r;
}

// Storport timers: one thread fires them by Storport's clock.
struct Timer {
  PVOID extension;
  PHW_TIMER_EX routine = nullptr;
  PVOID context = nullptr;
  // On NowNs's scale, so AdvanceClock brings it nearer.
  int64_t due_ns = 0;
  bool armed = false;
  // True while the routine runs without the lock; StorPortFreeTimer waits on it from other
  // threads.
  bool running = false;
};

struct Timers {
  std::mutex mu;
  // cv wakes the timer thread when a timer or the clock changes; done tells StorPortFreeTimer that
  // a routine has returned.
  std::condition_variable cv, done;
  // Keyed by the pointer the miniport holds as its handle, so a handle is looked up here before it
  // is dereferenced.
  std::map<Timer*, std::unique_ptr<Timer>> all;
  std::thread thread;
  std::thread::id thread_id;

  // Call with mu held: thread_id is then set before the new thread can get past its first lock.
  void Start() {
    if (thread.joinable()) return;
    thread = std::thread([this] { Loop(); });
    thread_id = thread.get_id();
  }
  void Loop() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      Timer* next = nullptr;
      for (auto& [p, t] : all) {
        if (t->armed && (!next || t->due_ns < next->due_ns)) next = t.get();
      }
      if (!next) {
        cv.wait(lock);
        continue;
      }
      int64_t wait = next->due_ns - NowNs();
      if (wait > 0) {
        // Sleeps at most 50 ms, then scans again: a timer due in 120 ms takes waits of about 50,
        // 50 and 20 ms. The scan starts afresh because the chosen timer may have been freed or
        // re-armed meanwhile.
        cv.wait_for(lock, std::chrono::nanoseconds(std::min<int64_t>(wait, 50'000'000)));
        continue;
      }
      // Cleared before the call, so a routine that requests its own timer again keeps that new
      // request.
      next->armed = false;
      next->running = true;
      // Copied under the lock, since another thread may request the timer anew with other values
      // once the lock is released.
      PHW_TIMER_EX routine = next->routine;
      PVOID extension = next->extension, context = next->context;
      // The routine may call StorPortRequestTimer, which takes this same mutex.
      lock.unlock();
      routine(extension, context);
      lock.lock();
      next->running = false;
      done.notify_all();
    }
  }
};
Timers& TimerTable() {
  static Timers* t = new Timers();
  return *t;
}

struct WorkItem {
  PVOID extension;
};

std::atomic<int64_t> live_work_items{0};

}  // namespace

int64_t LiveWorkItems() {
  return live_work_items.load();
}

int64_t NowNs() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + clock_offset_ns.load();
}

void AdvanceClock(std::chrono::microseconds by) {
  clock_offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  // Taking the lock after moving the clock closes a gap: the timer thread has either yet to read
  // the new time or is already waiting and gets the notice. A timer due in 10 s fires promptly
  // after an advance of 10 s.
  std::lock_guard<std::mutex> lock(TimerTable().mu);
  TimerTable().cv.notify_all();
}

void QueueDpc(PSTOR_DPC dpc, PVOID arg1, PVOID arg2) {
  Dpcs().Post([dpc, arg1, arg2] {
    // Queued -> running: a new issue may queue it again from here on.
    __atomic_fetch_or(&dpc->Pending, 2, __ATOMIC_SEQ_CST);
    // Bit 1 means queued and bit 2 running. Setting 2 before clearing 1 takes Pending through 1,
    // 3, 2 and 0, so it never reads 0 before the routine has returned.
    __atomic_fetch_and(&dpc->Pending, ~1, __ATOMIC_SEQ_CST);
    dpc->Routine(dpc, dpc->DeviceExtension, arg1, arg2);
    // Clears only the running bit; if the DPC was issued again during its routine, 3 becomes 1 and
    // the queued run stays marked. The DPC is touched after its routine returns, so the routine
    // must not free it.
    __atomic_fetch_and(&dpc->Pending, ~2, __ATOMIC_SEQ_CST);
  });
}

void QueueWork(std::function<void()> work) {
  Works().Post(std::move(work));
}

void Drain() {
  // DPCs can queue work and work can issue DPCs. Work queued by a DPC is met in the same round, a
  // DPC issued by that work in the next.
  for (int round = 0; round < 4; ++round) {
    Dpcs().WaitIdle();
    Works().WaitIdle();
  }
}

}  // namespace sim::storport

using sim::storport::Adapter;
using sim::storport::AdapterOf;

extern "C" {

// ---- Memory ----

ULONG StorPortAllocatePool(PVOID, ULONG bytes, ULONG, PVOID* buffer) {
  if (!buffer) return STOR_STATUS_INVALID_PARAMETER;
  // Zero, all ones and zero as lowest, highest and boundary address place no limit on where the
  // memory lies.
  PHYSICAL_ADDRESS zero{}, high{};
  high.QuadPart = -1;
  *buffer = MmAllocateContiguousNodeMemory(bytes ? bytes : 1, zero, high, zero, PAGE_READWRITE,
                                           MM_ANY_NODE_OK);
  if (!*buffer) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  // Clears the requested bytes only; a request for 0 bytes still gets a valid one-byte allocation.
  memset(*buffer, 0, bytes);
  return STOR_STATUS_SUCCESS;
}

// Pool comes from contiguous memory above, so it must go back through the matching contiguous
// free.
ULONG StorPortFreePool(PVOID, PVOID buffer) {
  if (buffer) MmFreeContiguousMemory(buffer);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(PVOID, SIZE_T bytes, PHYSICAL_ADDRESS lowest,
                                                       PHYSICAL_ADDRESS highest,
                                                       PHYSICAL_ADDRESS boundary,
                                                       MEMORY_CACHING_TYPE, ULONG node,
                                                       PVOID* buffer) {
  if (!buffer) return STOR_STATUS_INVALID_PARAMETER;
  *buffer = MmAllocateContiguousNodeMemory(bytes, lowest, highest, boundary, PAGE_READWRITE, node);
  return *buffer ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
}

ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID, PVOID buffer, SIZE_T, MEMORY_CACHING_TYPE) {
  if (buffer) MmFreeContiguousMemory(buffer);
  return STOR_STATUS_SUCCESS;
}

STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID, PSCSI_REQUEST_BLOCK, PVOID va,
                                                 PULONG length) {
  STOR_PHYSICAL_ADDRESS pa{};
  pa.QuadPart = static_cast<LONGLONG>(sim::AddressSpace::Instance().PhysOf(va));
  // The length runs to the end of the page: at page offset 0xF00 with 4096-byte pages it is 256. A
  // caller with a longer buffer asks again for each page. An address with no physical page gives 0
  // for both.
  if (length) *length = pa.QuadPart ? PAGE_SIZE - BYTE_OFFSET(va) : 0;
  return pa;
}

// ---- Registers and configuration space ----

PVOID StorPortGetDeviceBase(PVOID extension, INTERFACE_TYPE, ULONG, STOR_PHYSICAL_ADDRESS address,
                            ULONG length, BOOLEAN in_io_space) {
  Adapter* a = AdapterOf(extension);
  if (!a || !a->device || in_io_space) return nullptr;
  uint64_t base = a->device->bar_address();
  auto at = static_cast<uint64_t>(address.QuadPart);
  // The whole range must lie in the BAR. Base plus 0x1000 with length 0x1000 passes in a 16 KiB
  // BAR and yields bar() plus 0x1000, a pointer that the register functions recognise through
  // InBar.
  if (at < base || at + length > base + a->device->bar_bytes()) return nullptr;
  return a->device->bar() + (at - base);
}

ULONG StorPortGetBusData(PVOID extension, ULONG, ULONG bus, ULONG slot, PVOID buffer,
                         ULONG length) {
  Adapter* a = AdapterOf(extension);
  // The slot packs the device in its low five bits and the function in the next three: 0x23 is
  // device 3, function 1.
  ULONG device = slot & 0x1F, function = (slot >> 5) & 0x7;
  auto* out = static_cast<uint8_t*>(buffer);
  ULONG done = 0;
  // Reads whole 4-byte words, so a length of 10 yields 8 bytes. A failed read ends the loop, and
  // the return value counts the bytes before it.
  for (; done + 4 <= length; done += 4) {
    ULONG v = 0;
    if (!NT_SUCCESS(SimPciReadConfig(0, bus, device, function, done, 4, &v))) break;
    memcpy(out + done, &v, 4);
  }
  (void)a;
  return done;
}

ULONG StorPortSetBusDataByOffset(PVOID, ULONG, ULONG bus, ULONG slot, PVOID buffer, ULONG offset,
                                 ULONG length) {
  ULONG device = slot & 0x1F, function = (slot >> 5) & 0x7;
  auto* in = static_cast<uint8_t*>(buffer);
  ULONG done = 0;
  // Writes byte by byte, so offset and length need no alignment; the result is the number of bytes
  // written before the first failure.
  for (; done < length; ++done) {
    if (!NT_SUCCESS(SimPciWriteConfig(0, bus, device, function, offset + done, 1, in[done]))) break;
  }
  return done;
}

// Needs a register for which InBar holds, as it neither checks the device nor the range.
static uint32_t BarOffset(Adapter* a, const volatile void* reg) {
  return static_cast<uint32_t>(reinterpret_cast<const volatile uint8_t*>(reg) - a->device->bar());
}

// The address alone decides the route: register calls inside the BAR reach the device's register
// methods, while others are plain memory accesses.
static bool InBar(Adapter* a, const volatile void* reg) {
  if (!a || !a->device) return false;
  auto* p = reinterpret_cast<const volatile uint8_t*>(reg);
  return p >= a->device->bar() && p < a->device->bar() + a->device->bar_bytes();
}

ULONG StorPortReadRegisterUlong(PVOID extension, volatile ULONG* reg) {
  Adapter* a = AdapterOf(extension);
  if (InBar(a, reg)) return a->device->Read32(BarOffset(a, reg));
  return *reg;
}

void StorPortWriteRegisterUlong(PVOID extension, volatile ULONG* reg, ULONG value) {
  Adapter* a = AdapterOf(extension);
  if (InBar(a, reg)) {
    a->device->Write32(BarOffset(a, reg), value);
    return;
  }
  *reg = value;
}

ULONG64 StorPortReadRegisterUlong64(PVOID extension, volatile ULONG64* reg) {
  Adapter* a = AdapterOf(extension);
  if (InBar(a, reg)) return a->device->Read64(BarOffset(a, reg));
  return *reg;
}

void StorPortWriteRegisterUlong64(PVOID extension, volatile ULONG64* reg, ULONG64 value) {
  Adapter* a = AdapterOf(extension);
  // The value reaches the device as one 64-bit write, not as two halves.
  if (InBar(a, reg)) {
    a->device->Write64(BarOffset(a, reg), value);
    return;
  }
  *reg = value;
}

// ---- DPCs and locks ----

void StorPortInitializeDpc(PVOID extension, PSTOR_DPC dpc, PHW_DPC_ROUTINE routine) {
  // Must precede the first issue, and must not be repeated while the DPC is queued, as that would
  // wipe the Pending and Lock state.
  dpc->Routine = routine;
  dpc->DeviceExtension = extension;
  dpc->Pending = 0;
  dpc->Lock = 0;
}

BOOLEAN StorPortIssueDpc(PVOID, PSTOR_DPC dpc, PVOID arg1, PVOID arg2) {
  LONG v = __atomic_load_n(&dpc->Pending, __ATOMIC_SEQ_CST);
  do {
    // Already queued: this issue is dropped with its arguments, and the earlier issue's arguments
    // stand. A DPC that is only running can be queued again, 2 becoming 3. The exchange lets just
    // one of several racing issuers queue it.
    if (v & 1) return FALSE;
  } while (!__atomic_compare_exchange_n(&dpc->Pending, &v, v | 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  sim::storport::QueueDpc(dpc, arg1, arg2);
  return TRUE;
}

void StorPortAcquireSpinLock(PVOID, STOR_SPINLOCK lock, PVOID object, PSTOR_LOCK_HANDLE handle) {
  handle->Lock = lock;
  handle->Object = object;
  KeRaiseIrql(DISPATCH_LEVEL, &handle->OldIrql);
  if (lock != DpcLock || !object) return;
  auto* l = &static_cast<PSTOR_DPC>(object)->Lock;
  for (;;) {
    // Reset on each turn, because a failed exchange overwrites it with the value found. The lock
    // is not recursive: a holder that asks again spins forever.
    KSPIN_LOCK expected = 0;
    if (__atomic_compare_exchange_n(l, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      break;
    std::this_thread::yield();
  }
}

void StorPortReleaseSpinLock(PVOID, PSTOR_LOCK_HANDLE handle) {
  if (handle->Lock == DpcLock && handle->Object) {
    // Pairs with the acquire in StorPortAcquireSpinLock, so the next holder sees this one's
    // writes. The lock is given up before the IRQL drops, the reverse of the order in which they
    // were taken.
    __atomic_store_n(&static_cast<PSTOR_DPC>(handle->Object)->Lock, 0, __ATOMIC_RELEASE);
  }
  KeLowerIrql(handle->OldIrql);
}

// ---- Timers and time ----

ULONG StorPortInitializeTimer(PVOID extension, PVOID* timer) {
  if (sim::kernel::ShouldFail("StorPortInitializeTimer")) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  auto& t = sim::storport::TimerTable();
  std::lock_guard<std::mutex> lock(t.mu);
  t.Start();
  auto record = std::make_unique<sim::storport::Timer>();
  record->extension = extension;
  *timer = record.get();
  // std::move is only a cast here, so record.get() still gives the key; ownership passes in the
  // assignment itself.
  t.all[record.get()] = std::move(record);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortRequestTimer(PVOID, PVOID timer, PHW_TIMER_EX routine, PVOID context,
                           ULONG64 timeout_us, ULONG64) {
  auto& t = sim::storport::TimerTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.all.find(static_cast<sim::storport::Timer*>(timer));
  if (it == t.all.end()) return STOR_STATUS_INVALID_PARAMETER;
  it->second->routine = routine;
  it->second->context = context;
  // A timeout of 0 cancels the pending request. Any other value replaces the earlier due time, but
  // a routine already running is not stopped.
  it->second->armed = timeout_us != 0;
  it->second->due_ns = sim::storport::NowNs() + static_cast<int64_t>(timeout_us) * 1000;
  // Wakes the timer thread so that a nearer due time is not slept through.
  t.cv.notify_all();
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreeTimer(PVOID, PVOID timer) {
  auto& t = sim::storport::TimerTable();
  std::unique_lock<std::mutex> lock(t.mu);
  auto it = t.all.find(static_cast<sim::storport::Timer*>(timer));
  if (it == t.all.end()) return STOR_STATUS_INVALID_PARAMETER;
  // Disarmed first, so the old request cannot start the routine while the wait below gives up the
  // lock.
  it->second->armed = false;
  if (std::this_thread::get_id() != t.thread_id)
    t.done.wait(lock, [&] { return !it->second->running; });
  t.all.erase(it);
  return STOR_STATUS_SUCCESS;
}

void StorPortStallExecution(ULONG microseconds) {
  // Sleeps in real time; AdvanceClock does not shorten it.
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

ULONG StorPortQueryPerformanceCounter(PVOID, PLONGLONG frequency, PLONGLONG counter) {
  if (frequency) *frequency = sim::storport::kCounterFrequency;
  // Nanoseconds to 100 ns ticks, matching kCounterFrequency: one second is 10,000,000 counts.
  if (counter) *counter = sim::storport::NowNs() / 100;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortQuerySystemTime(PVOID, PLONGLONG time) {
  // Taken from the system clock, so AdvanceClock does not move it.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  *time = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 +
          116444736000000000LL;
  return STOR_STATUS_SUCCESS;
}

ULONG64 StorPortQueryTickCount(PVOID) {
  // One tick is 15.625 ms, so a second has 64 ticks.
  return static_cast<ULONG64>(sim::storport::NowNs() / 15'625'000);
}

ULONG StorPortQueryDpcWatchdogInformation(PVOID, KDPC_WATCHDOG_INFORMATION* info) {
  if (!info) return STOR_STATUS_INVALID_PARAMETER;
  *info = {};  // the simulated processors have no DPC watchdog
  return STOR_STATUS_SUCCESS;
}

// ---- Work items, pause and resume ----

ULONG StorPortInitializeWorkItem(PVOID extension, PVOID* work_item) {
  if (sim::kernel::ShouldFail("StorPortInitializeWorkItem"))
    return STOR_STATUS_INSUFFICIENT_RESOURCES;
  *work_item = new sim::storport::WorkItem{extension};
  ++sim::storport::live_work_items;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortQueueWorkItem(PVOID extension, PHW_WORKITEM routine, PVOID work_item, PVOID context) {
  if (!work_item || !routine) return STOR_STATUS_INVALID_PARAMETER;
  if (sim::kernel::ShouldFail("StorPortQueueWorkItem")) return STOR_STATUS_UNSUCCESSFUL;
  // The values are captured by copy and the routine runs later on the work thread. The item is not
  // touched after the routine returns, so the routine may free it.
  sim::storport::QueueWork([=] { routine(extension, context, work_item); });
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreeWorkItem(PVOID, PVOID work_item) {
  if (work_item) --sim::storport::live_work_items;
  delete static_cast<sim::storport::WorkItem*>(work_item);
  return STOR_STATUS_SUCCESS;
}

BOOLEAN StorPortPause(PVOID extension, ULONG) {
  Adapter* a = AdapterOf(extension);
  if (!a) return FALSE;
  std::lock_guard<std::mutex> lock(a->mu);
  // Pauses nest: after two pauses, only the second resume releases the held requests.
  ++a->paused;
  return TRUE;
}

BOOLEAN StorPortResume(PVOID extension) {
  Adapter* a = AdapterOf(extension);
  if (!a) return FALSE;
  std::deque<sim::storport::SrbRecord*> held;
  {
    std::lock_guard<std::mutex> lock(a->mu);
    if (a->paused > 0) --a->paused;
    // The queue is taken whole under the lock and submitted after it is released. The single work
    // thread then submits the records in the order they were held.
    if (a->paused == 0) held.swap(a->held);
  }
  for (auto* record : held) {
    sim::storport::QueueWork([a, record] { sim::storport::SubmitSrb(a, record); });
  }
  return TRUE;
}

// ---- Configuration ----

ULONG StorPortInitializePerfOpts(PVOID extension, BOOLEAN query, PERF_CONFIGURATION_DATA* data) {
  // The size must cover the whole structure, because a query writes into it.
  if (!data || data->Version < 1 || data->Size < sizeof(PERF_CONFIGURATION_DATA))
    return STOR_STATUS_INVALID_PARAMETER;
  const ULONG supported = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                          STOR_PERF_INTERRUPT_MESSAGE_RANGES | STOR_PERF_ADV_CONFIG_LOCALITY;
  if (query) {
    Adapter* a = AdapterOf(extension);
    data->Version = STOR_PERF_VERSION_6;
    data->Flags = supported;
    data->DeviceNode = a ? static_cast<ULONG>(a->numa_node) : 0;
    return STOR_STATUS_SUCCESS;
  }
  // Nothing is stored when setting: the flags are only checked, and one unsupported flag refuses
  // the whole request.
  return (data->Flags & ~supported) ? STOR_STATUS_INVALID_PARAMETER : STOR_STATUS_SUCCESS;
}

ULONG StorPortGetDeviceObjects(PVOID extension, PVOID* adapter_device, PVOID* physical_device,
                               PVOID* lower_device) {
  Adapter* a = AdapterOf(extension);
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  if (adapter_device) *adapter_device = a->fdo;
  if (physical_device) *physical_device = a->pdo;
  if (lower_device) *lower_device = a->lower;
  return STOR_STATUS_SUCCESS;
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID, UCHAR, UCHAR, UCHAR, ULONG) {
  return TRUE;
}

ULONG StorPortGetNodeAffinity(PVOID, ULONG node, PGROUP_AFFINITY affinity) {
  USHORT count = 0;
  KeQueryNodeActiveAffinity(static_cast<USHORT>(node), affinity, &count);
  return STOR_STATUS_SUCCESS;
}

PUCHAR StorPortAllocateRegistryBuffer(PVOID, PULONG length) {
  if (!length || *length == 0) return nullptr;
  // StorPortFreeRegistryBuffer frees with the same tag; the two must be changed together.
  return static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, *length, sim::PoolTag("Sreg")));
}

void StorPortFreeRegistryBuffer(PVOID, PUCHAR buffer) {
  if (buffer) ExFreePoolWithTag(buffer, sim::PoolTag("Sreg"));
}

BOOLEAN StorPortRegistryRead(PVOID extension, PUCHAR value_name, ULONG, ULONG type, PUCHAR buffer,
                             PULONG length) {
  Adapter* a = AdapterOf(extension);
  if (!a || !value_name || !buffer || !length) return FALSE;
  // The key depends on the service name, so adapters of one service read the same values.
  std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + a->service +
                    "\\Parameters\\Device";
  auto value =
      sim::Machine::Current().registry().GetValue(key, reinterpret_cast<const char*>(value_name));
  // The length is the capacity on entry and the size read on return: a 4-byte value with room for
  // 8 sets it to 4. A wrong type or too little room returns FALSE and leaves buffer and length
  // unchanged.
  if (!value || value->type != type || value->data.size() > *length) return FALSE;
  memcpy(buffer, value->data.data(), value->data.size());
  *length = static_cast<ULONG>(value->data.size());
  return TRUE;
}

}  // extern "C"

// Object references, work items, processes, custom notifications and PCI
// configuration access of the simulated kernel.

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/machine/device_events.h"
#include "sim/machine/machine.h"
#include "sim/machine/pci_config.h"
#include "sim/machine/port_writes.h"
#include "sim/wdk/address_space.h"
#include "sim/wdk/io_manager.h"
#include "sim/wdk/kernel.h"
#include "wdk/sim_ext.h"
#include "wdk/wdm.h"

struct EPROCESS {
  uint64_t id;
};

struct IO_WORKITEM {
  PDEVICE_OBJECT device;
};

namespace sim {
namespace {

// Runs queued items one at a time, in order, on a single detached thread that the first Push
// starts. `mu` guards the other fields, and `cv` serves both the worker, waiting for items, and
// Drain, waiting for none.
struct WorkQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> items;
  int running = 0;
  bool started = false;

  void Push(std::function<void()> item) {
    std::lock_guard<std::mutex> lock(mu);
    items.push_back(std::move(item));
    if (!started) {
      started = true;
      std::thread([this] { Run(); }).detach();
    }
    // Waiters of both sorts share `cv`, so waking just one could pick a Drain caller and leave the
    // item waiting.
    cv.notify_all();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return !items.empty(); });
      auto item = std::move(items.front());
      items.pop_front();
      // Counted before the lock is let go, so that Drain does not take an emptied queue for
      // finished work while the last item still runs.
      ++running;
      lock.unlock();
      // The item runs unlocked, so it may itself Push.
      item();
      lock.lock();
      --running;
      cv.notify_all();
    }
  }
  // Also waits for items pushed meanwhile, such as those a running item adds. Calling it from an
  // item would wait forever, as that item keeps `running` above 0.
  void Drain() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return items.empty() && running == 0; });
  }
};
WorkQueue& Work() {
  // Never destroyed, because the detached worker keeps using its mutex and condition until the
  // process ends.
  static WorkQueue* q = new WorkQueue();
  return *q;
}

struct ProcessState {
  std::mutex mu;
  // Read without the lock: every user mapping asks for it.
  std::atomic<EPROCESS*> current{nullptr};
  std::vector<std::unique_ptr<EPROCESS>> ended;  // drivers may still compare against them
  std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> routines;
};
ProcessState& Processes() {
  static ProcessState* p = [] {
    auto* s = new ProcessState();
    s->current = new EPROCESS{static_cast<uint64_t>(getpid())};
    return s;
  }();
  return *p;
}

}  // namespace

void DrainKernelWork() {
  Work().Drain();
}

// Plays the exit of the current process and puts a new one in its place. `current` stays the
// ending process while the routines run and its views are removed, so drivers called here still
// see it as current; only then is it replaced.
void EndUserProcess() {
  EPROCESS* ending;
  std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> routines;
  {
    std::lock_guard<std::mutex> lock(Processes().mu);
    ending = Processes().current;
    // Copied so that the routines run without the lock, which PsSetCreateProcessNotifyRoutine
    // takes: a routine may unregister itself.
    routines = Processes().routines;
  }
  for (auto r : routines) r(nullptr, reinterpret_cast<HANDLE>(ending->id), FALSE);
  // Whatever is still mapped into the process goes with its address space.
  for (void* base : AddressSpace::Instance().UserViewsOf(ending)) {
    AddressSpace::Instance().Unmap(base, AddressSpace::Kind::kUser);
  }
  std::lock_guard<std::mutex> lock(Processes().mu);
  // Kept rather than freed, so its address is not given to a later EPROCESS, and an old pointer a
  // driver holds cannot match a new process. The new id is one higher, so 4321 is followed by
  // 4322.
  Processes().ended.emplace_back(ending);
  Processes().current = new EPROCESS{ending->id + 1};
}

}  // namespace sim

extern "C" {

// Both counting calls take the object to be a DEVICE_OBJECT, so no other kind may be passed.
LONG_PTR ObfReferenceObject(PVOID object) {
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  return InterlockedIncrement(&device->ReferenceCount);
}

LONG_PTR ObfDereferenceObject(PVOID object) {
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  LONG count = InterlockedDecrement(&device->ReferenceCount);
  // Zero is a valid count and frees nothing here; below zero there were more releases than
  // references.
  if (count < 0)
    KeBugCheckEx(0x18, 0, reinterpret_cast<ULONG_PTR>(object), 2, static_cast<ULONG_PTR>(count));
  return count;
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
  if (!device || sim::kernel::ShouldFail("IoAllocateWorkItem")) return nullptr;
  auto* item = static_cast<PIO_WORKITEM>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(IO_WORKITEM), sim::PoolTag("IoWk")));
  if (item) item->device = device;
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) {
  ExFreePoolWithTag(item, sim::PoolTag("IoWk"));
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
  // The queued call holds copies and does not touch the item again, so the routine may free it.
  // The reference taken before Push keeps the device counted until the routine has returned. The
  // queue type is ignored, as there is one queue.
  PDEVICE_OBJECT device = item->device;
  ObfReferenceObject(device);
  sim::Work().Push([device, routine, context] {
    routine(device, context);
    ObfDereferenceObject(device);
  });
}

NTSTATUS IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT physical_device, PVOID notification,
                                                PDEVICE_CHANGE_COMPLETE_CALLBACK callback,
                                                PVOID context) {
  std::string instance_id = sim::InstanceIdOfPdo(physical_device);
  auto* n = static_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(notification);
  constexpr USHORT kHeader = offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer);
  if (instance_id.empty() || !n || n->Version != 1 || n->Size < kHeader)
    return STATUS_INVALID_PARAMETER;
  // The offset counts from CustomDataBuffer and -1 means no name. With Size = kHeader + 10,
  // offsets 0 to 9 pass and 10 is refused.
  if (n->NameBufferOffset != -1 &&
      (n->NameBufferOffset < 0 || n->NameBufferOffset >= n->Size - kHeader)) {
    return STATUS_INVALID_PARAMETER;
  }
  sim::DeviceEvent event;
  event.kind = sim::DeviceEvent::Kind::kCustom;
  event.instance_id = instance_id;
  memcpy(event.event_guid.data(), &n->Event, 16);
  event.name_offset = n->NameBufferOffset;
  event.data.assign(n->CustomDataBuffer, n->CustomDataBuffer + (n->Size - kHeader));
  sim::DeviceEvents::Instance().Publish(std::move(event));
  // Runs on the worker thread, so it may come before or after this call returns.
  if (callback) sim::Work().Push([callback, context] { callback(context); });
  return STATUS_SUCCESS;
}

PEPROCESS PsGetCurrentProcess() {
  return sim::Processes().current.load(std::memory_order_acquire);
}

HANDLE PsGetCurrentProcessId() {
  return reinterpret_cast<HANDLE>(PsGetCurrentProcess()->id);
}

// A routine is held at most once: adding it again or removing one that is not there gives
// STATUS_INVALID_PARAMETER. EndUserProcess calls them in the order they were added.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove) {
  std::lock_guard<std::mutex> lock(sim::Processes().mu);
  auto& routines = sim::Processes().routines;
  auto it = std::find(routines.begin(), routines.end(), routine);
  if (remove) {
    if (it == routines.end()) return STATUS_INVALID_PARAMETER;
    routines.erase(it);
    return STATUS_SUCCESS;
  }
  if (it != routines.end()) return STATUS_INVALID_PARAMETER;
  routines.push_back(routine);
  return STATUS_SUCCESS;
}

// Returns TRUE only when a fault was taken. `error` and `pending` may each be null, and neither is
// written on FALSE.
BOOLEAN SimTakeDeviceFault(PDEVICE_OBJECT physical_device, const char* api, ULONG code,
                           PULONG error, PBOOLEAN pending) {
  // Every request of a driver asks; most machines hold no faults at all, and
  // the device's instance id is a string built for each asking.
  if (!sim::Machine::Current().HoldsFaults()) return FALSE;
  std::string instance_id = sim::InstanceIdOfPdo(physical_device);
  if (instance_id.empty() || !api) return FALSE;
  auto fault = sim::Machine::Current().TakeFault(api, {instance_id}, code);
  if (!fault) return FALSE;
  if (error) *error = fault->error;
  if (pending) *pending = fault->pending ? TRUE : FALSE;
  return TRUE;
}

struct PciFunctionFile {
  std::filesystem::path file;
  bool port = false;  // a PCI Express port: its writes are logged
  std::string text;
};

// The present PCI functions of one version of the machine document. Every
// configuration access looks its function up, and copying the machine's whole
// device tree for each one cost more than the access itself.
struct PciIndex {
  struct Function {
    ULONG segment, bus, device, function;
    PciFunctionFile file;
  };
  std::mutex mu;
  // The document the index was made from; kept alive, so the same pointer
  // means the same version of the same machine.
  std::shared_ptr<const nlohmann::json> state;
  std::vector<Function> functions;
};

static PciIndex& Pci() {
  static PciIndex* index = new PciIndex();
  return *index;
}

// Returns a copy, so the caller can use it after the lock is gone and another thread has built the
// index anew.
static std::optional<PciFunctionFile> FindPciFunction(ULONG segment, ULONG bus, ULONG device,
                                                      ULONG function) {
  sim::Machine& machine = sim::Machine::Current();
  std::shared_ptr<const nlohmann::json> state = machine.State();
  PciIndex& index = Pci();
  std::lock_guard<std::mutex> lock(index.mu);
  if (index.state != state) {
    // Devices() reads the document again, at least as new as `state`.
    index.functions.clear();
    for (const sim::Device& d : machine.Devices()) {
      if (!d.present || !d.pci) continue;
      index.functions.push_back({d.pci->domain, d.pci->bus, d.pci->device, d.pci->function,
                                 PciFunctionFile{machine.HostPath(d.pci->config_file),
                                                 d.kind == "pci_port", d.pci->Text()}});
    }
    // Set only after the rebuild. Should the devices be newer than this document, a later State()
    // with another pointer just causes one more rebuild.
    index.state = std::move(state);
  }
  for (const PciIndex::Function& f : index.functions) {
    if (f.segment == segment && f.bus == bus && f.device == device && f.function == function)
      return f.file;
  }
  return std::nullopt;
}

static std::optional<std::filesystem::path> PciConfigFile(ULONG segment, ULONG bus, ULONG device,
                                                          ULONG function) {
  auto found = FindPciFunction(segment, bus, device, function);
  if (!found) return std::nullopt;
  return found->file;
}

static void LogPortWrite(const PciFunctionFile& port, ULONG offset, ULONG width, ULONG value) {
  int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  sim::LogPortWrite(sim::Machine::Current(), port.text, offset, width, value, now_us);
}

static bool ValidAccess(ULONG offset, ULONG width) {
  // `offset` is tested alone first because the sum can wrap: with a 32-bit ULONG, 0xFFFFFFFF + 4
  // is 3. Alignment is not required, so width 4 at offset 1 passes.
  return (width == 1 || width == 2 || width == 4) && offset < sim::kPciConfigSize &&
         offset + width <= sim::kPciConfigSize;
}

// `*value` is written only on success. A failed read of the config file is reported like an absent
// function.
NTSTATUS SimPciReadConfig(ULONG segment, ULONG bus, ULONG device, ULONG function, ULONG offset,
                          ULONG width, PULONG value) {
  if (!value || !ValidAccess(offset, width)) return STATUS_INVALID_PARAMETER;
  auto file = PciConfigFile(segment, bus, device, function);
  if (!file) return STATUS_NO_SUCH_DEVICE;
  auto v = sim::ReadPciConfig(*file, offset, static_cast<int>(width));
  if (!v) return STATUS_NO_SUCH_DEVICE;
  *value = *v;
  return STATUS_SUCCESS;
}

NTSTATUS SimPciWriteConfig(ULONG segment, ULONG bus, ULONG device, ULONG function, ULONG offset,
                           ULONG width, ULONG value) {
  if (!ValidAccess(offset, width)) return STATUS_INVALID_PARAMETER;
  auto found = FindPciFunction(segment, bus, device, function);
  if (!found) return STATUS_NO_SUCH_DEVICE;
  if (!sim::WritePciConfig(found->file, offset, static_cast<int>(width), value))
    return STATUS_NO_SUCH_DEVICE;
  // Logged after the write has succeeded, so a failed one leaves no record.
  if (found->port) LogPortWrite(*found, offset, width, value);
  return STATUS_SUCCESS;
}

}  // extern "C"

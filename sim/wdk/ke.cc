// IRQL, spin locks, rundown protection, processors and nodes, bug checks,
// debug output and the call faults of the simulated kernel.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "sim/machine/machine.h"
#include "sim/wdk/kernel.h"
#include "wdk/wdm.h"

namespace sim {
namespace {

// Each thread has its own IRQL and starts at PASSIVE_LEVEL, so raising it does not hold off other
// threads.
thread_local KIRQL current_irql = PASSIVE_LEVEL;

struct DebugState {
  std::mutex mu;
  std::vector<DebugLine> lines;
};
DebugState& Debug() {
  static DebugState* d = new DebugState();
  return *d;
}

// The first skip calls succeed, then count calls fail; a negative count fails every later call.
struct CallFault {
  int skip;
  int count;
};
struct FaultState {
  std::mutex mu;
  // The transparent comparator lets ShouldFail look up a string_view without building a string.
  std::map<std::string, CallFault, std::less<>> faults;
  // Whether `faults` holds any: every pool allocation and mapping asks, and
  // almost always none is set.
  std::atomic<bool> any{false};
};
FaultState& Faults() {
  static FaultState* f = new FaultState();
  return *f;
}

struct NodeInfo {
  int id;
  int processors;
};
// Reads the machine state anew on each call. Missing fields count as 0, and without numa_nodes the
// list is empty.
std::vector<NodeInfo> MachineNodes() {
  std::vector<NodeInfo> nodes;
  auto state = Machine::Current().State();
  if (state->contains("numa_nodes")) {
    for (const auto& n : (*state)["numa_nodes"])
      nodes.push_back({n.value("id", 0), n.value("processors", 0)});
  }
  return nodes;
}

}  // namespace

namespace kernel {

std::vector<DebugLine> DebugLines() {
  std::lock_guard<std::mutex> lock(Debug().mu);
  return Debug().lines;
}

// Works on the copy from DebugLines and adds no separators, so line breaks come only from the
// messages.
std::string DebugText() {
  std::string text;
  for (const DebugLine& l : DebugLines()) text += l.text;
  return text;
}

void ClearDebugLines() {
  std::lock_guard<std::mutex> lock(Debug().mu);
  Debug().lines.clear();
}

void FailCalls(std::string_view service, int skip, int count) {
  std::lock_guard<std::mutex> lock(Faults().mu);
  // Replaces an earlier fault for the same service, including its remaining counts.
  Faults().faults[std::string(service)] = {skip, count};
  Faults().any.store(true, std::memory_order_release);
}

void ClearCallFaults() {
  std::lock_guard<std::mutex> lock(Faults().mu);
  Faults().faults.clear();
  Faults().any.store(false, std::memory_order_release);
}

// With skip 2 and count 1, calls one and two pass, the third fails and later ones pass. A used-up
// entry stays in the map, so the flag remains set until ClearCallFaults.
bool ShouldFail(std::string_view service) {
  if (!Faults().any.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(Faults().mu);
  auto it = Faults().faults.find(service);
  if (it == Faults().faults.end()) return false;
  CallFault& f = it->second;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  if (f.count == 0) return false;
  if (f.count > 0) --f.count;
  return true;
}

}  // namespace kernel
}  // namespace sim

extern "C" {

KIRQL KeGetCurrentIrql() {
  return sim::current_irql;
}

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  *old_irql = sim::current_irql;
  sim::current_irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) {
  sim::current_irql = new_irql;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  *lock = 0;
}

// Waiters compete for a 0/1 word, so there is no queue and no arrival order. The handle keeps the
// lock and the old IRQL for the release.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  KeRaiseIrql(DISPATCH_LEVEL, &handle->OldIrql);
  handle->Lock = lock;
  for (;;) {
    // A failed exchange overwrites expected with the current value, so it must be reset on each
    // round.
    KSPIN_LOCK expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    std::this_thread::yield();
  }
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
  // The lock is freed before the IRQL drops, so the thread never holds it below DISPATCH_LEVEL.
  __atomic_store_n(handle->Lock, 0, __ATOMIC_RELEASE);
  KeLowerIrql(handle->OldIrql);
}

// Rundown count: bit 0 marks a rundown in progress, each holder adds 2.
void ExInitializeRundownProtection(PEX_RUNDOWN_REF ref) {
  __atomic_store_n(&ref->Count, 0, __ATOMIC_SEQ_CST);
}
void ExReInitializeRundownProtection(PEX_RUNDOWN_REF ref) {
  __atomic_store_n(&ref->Count, 0, __ATOMIC_SEQ_CST);
}

// Two holders bring the count from 0 to 4. A rundown makes it 5, new acquires then fail, and the
// two releases lead through 3 to 1. A failed exchange reloads v, so the rundown bit is tested
// again before each retry.
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF ref) {
  ULONG_PTR v = __atomic_load_n(&ref->Count, __ATOMIC_SEQ_CST);
  for (;;) {
    if (v & 1) return FALSE;
    if (__atomic_compare_exchange_n(&ref->Count, &v, v + 2, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return TRUE;
  }
}

void ExReleaseRundownProtection(PEX_RUNDOWN_REF ref) {
  __atomic_fetch_sub(&ref->Count, 2, __ATOMIC_SEQ_CST);
}

// Waits for exactly 1: rundown marked and no holders. The count stays 1 afterwards, so acquires
// keep failing until it is reinitialized.
void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF ref) {
  __atomic_fetch_or(&ref->Count, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&ref->Count, __ATOMIC_SEQ_CST) != 1) std::this_thread::yield();
}

void ExRundownCompleted(PEX_RUNDOWN_REF ref) {
  __atomic_store_n(&ref->Count, 1, __ATOMIC_SEQ_CST);
}

void KeYieldProcessor() {
  std::this_thread::yield();
}

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Type = type;
  __atomic_store_n(&event->State, state ? 1 : 0, __ATOMIC_SEQ_CST);
}

// Wakes all waiters, but for a synchronization event only one of them wins the exchange in
// KeWaitForSingleObject. Returns the previous state.
LONG KeSetEvent(PKEVENT event, LONG, BOOLEAN) {
  std::atomic_ref<LONG> state(const_cast<LONG&>(event->State));
  LONG before = state.exchange(1);
  state.notify_all();
  return before;
}

void KeClearEvent(PKEVENT event) {
  __atomic_store_n(&event->State, 0, __ATOMIC_SEQ_CST);
}

// The object is treated as a KEVENT without a check, so other kinds of object cannot be waited on
// here.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               const LONGLONG* timeout) {
  auto* event = static_cast<PKEVENT>(object);
  std::atomic_ref<LONG> state(const_cast<LONG&>(event->State));
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (timeout) {
    // Negative: relative, in 100 ns units; an absolute time counts from now.
    LONGLONG units = *timeout < 0 ? -*timeout : *timeout;
    // A timeout of -10000 becomes 1,000,000 ns, or 1 ms.
    deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(units * 100);
  }
  for (;;) {
    LONG value = state.load();
    if (value != 0) {
      if (event->Type == NotificationEvent) return STATUS_SUCCESS;
      // A synchronization event is consumed by swapping its state to 0. If another waiter got
      // there first, the loop starts over.
      if (state.compare_exchange_strong(value, 0)) return STATUS_SUCCESS;
      continue;
    }
    if (!timeout) {
      state.wait(0);
      continue;
    }
    // The state is tested before the deadline, so a zero timeout polls once and still succeeds on
    // a set event. Timed waits poll because the atomic wait takes no deadline.
    if (std::chrono::steady_clock::now() >= deadline) return STATUS_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

USHORT KeQueryHighestNodeNumber() {
  int highest = 0;
  for (const auto& n : sim::MachineNodes()) highest = std::max(highest, n.id);
  return static_cast<USHORT>(highest);
}

// Processors are numbered through the nodes in list order. If node 0 has 8 and node 1 has 4, node
// 1 gets bits 8 to 11, mask 0xF00 and count 4. Processors past bit 63 are left out of the mask but
// still counted. An unknown node yields an empty mask and 0.
void KeQueryNodeActiveAffinity(USHORT node_number, PGROUP_AFFINITY affinity, PUSHORT count) {
  int first = 0;
  GROUP_AFFINITY result{};
  USHORT processors = 0;
  for (const auto& n : sim::MachineNodes()) {
    if (n.id == node_number) {
      processors = static_cast<USHORT>(n.processors);
      for (int i = 0; i < n.processors && first + i < 64; ++i)
        result.Mask |= KAFFINITY{1} << (first + i);
      break;
    }
    first += n.processors;
  }
  if (affinity) *affinity = result;
  if (count) *count = processors;
}

// Sums all nodes, whichever group is asked for.
ULONG KeQueryActiveProcessorCountEx(USHORT group_number) {
  ULONG total = 0;
  for (const auto& n : sim::MachineNodes()) total += static_cast<ULONG>(n.processors);
  return total;
}

void KeBugCheckEx(ULONG code, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
  auto& handler = sim::Kernel::Instance().bug_check_handler;
  // The handler runs first; if it returns, the exception still unwinds the caller, so code after a
  // bug check does not run.
  if (handler) handler(code);
  throw sim::BugCheck(code);
}

ULONG vDbgPrintEx(ULONG component_id, ULONG level, PCSTR format, va_list args) {
  char buffer[1024];
  // Messages are cut to 1023 characters plus the terminator.
  vsnprintf(buffer, sizeof(buffer), format, args);
  if (getenv("TOLVA_SIM_DBGPRINT")) fputs(buffer, stderr);
  std::lock_guard<std::mutex> lock(sim::Debug().mu);
  sim::Debug().lines.push_back({component_id, level, buffer});
  return 0;
}

ULONG DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  vDbgPrintEx(component_id, level, format, args);
  va_end(args);
  return 0;
}

}  // extern "C"

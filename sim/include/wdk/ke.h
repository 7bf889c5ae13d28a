// Kernel core services: IRQL, interlocked operations, spin locks, rundown
// protection, processors and NUMA nodes, spin waits, bug checks and debug
// prints.

#ifndef TOLVA_SIM_INCLUDE_WDK_KE_H_
#define TOLVA_SIM_INCLUDE_WDK_KE_H_

#include <cstdarg>

#include "wdk/nt_types.h"

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define KernelMode 0
#define UserMode 1

extern "C" {

// IRQL of the calling thread (each simulated thread starts at PASSIVE_LEVEL).
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);

// Spin locks. An in-stack queued acquisition keeps its state in the caller's
// handle and raises to DISPATCH_LEVEL while the lock is held.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
struct KLOCK_QUEUE_HANDLE {
  PKSPIN_LOCK Lock;
  KIRQL OldIrql;
};
typedef KLOCK_QUEUE_HANDLE* PKLOCK_QUEUE_HANDLE;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);

// Rundown protection: acquisitions succeed until a rundown wait begins.
struct EX_RUNDOWN_REF {
  ULONG_PTR Count;
};
typedef EX_RUNDOWN_REF* PEX_RUNDOWN_REF;
void ExInitializeRundownProtection(PEX_RUNDOWN_REF ref);
void ExReInitializeRundownProtection(PEX_RUNDOWN_REF ref);
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF ref);
void ExReleaseRundownProtection(PEX_RUNDOWN_REF ref);
void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF ref);
void ExRundownCompleted(PEX_RUNDOWN_REF ref);

// Processors and NUMA nodes of the machine.
#define ALL_PROCESSOR_GROUPS 0xFFFF
struct GROUP_AFFINITY {
  KAFFINITY Mask;
  USHORT Group;
  USHORT Reserved[3];
};
typedef GROUP_AFFINITY* PGROUP_AFFINITY;
USHORT KeQueryHighestNodeNumber();
void KeQueryNodeActiveAffinity(USHORT node_number, PGROUP_AFFINITY affinity, PUSHORT count);
ULONG KeQueryActiveProcessorCountEx(USHORT group_number);

// A spin-wait hint to the processor, usable at any IRQL. The simulated
// processors are host threads, so the call also lets the host run the thread
// that the caller waits for.
void KeYieldProcessor();

// Stops the system. The simulated kernel reports the stop to its bug-check
// handler (by default it throws sim::BugCheck).
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);

// Events: notification events stay set until cleared, synchronization
// events release one waiter and clear themselves.
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };
struct KEVENT {
  volatile LONG State;
  LONG Type;
};
typedef KEVENT* PKEVENT;
void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
// Waits at PASSIVE_LEVEL for an event; `timeout` (100 ns units, relative
// when negative, as the kernel's LARGE_INTEGER) or null for no limit.
// STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               const LONGLONG* timeout);

// Debug output; the simulated kernel keeps every line (sim::DebugLog).
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
ULONG DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...) __attribute__((format(printf, 3, 4)));
ULONG vDbgPrintEx(ULONG component_id, ULONG level, PCSTR format, va_list args);

}  // extern "C"

// Interlocked operations: full barriers, results as the kernel's.
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedIncrement(volatile LONG* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

#endif  // TOLVA_SIM_INCLUDE_WDK_KE_H_

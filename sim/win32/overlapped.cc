/*
 * Keeps the result fields of an OVERLAPPED record in step with the signal its waiters watch.
 * Starting and finishing run under the dispatcher lock, while the readers take no lock. A finish
 * therefore writes the byte count first and then `Internal` with a release store; a reader whose
 * acquire load sees the request ended also sees its count.
 */
#include "sim/win32/overlapped.h"

#include "sim/win32/event_object.h"

namespace sim::win32 {
namespace {

// A failed request keeps its Windows error in Internal, marked so that it
// differs from success (0) and from STATUS_PENDING.
constexpr ULONG_PTR kErrorMark = ULONG_PTR{1} << 32;

}  // namespace

std::shared_ptr<EventObject> OverlappedEvent(LPOVERLAPPED ov) {
  return ov->hEvent ? LookupHandleAs<EventObject>(ov->hEvent) : nullptr;
}

void StartOverlapped(LPOVERLAPPED ov, IoObject& object) {
  StartOverlapped(ov, object, OverlappedEvent(ov).get());
}

void FinishOverlapped(LPOVERLAPPED ov, IoObject& object, DWORD error, uint64_t bytes) {
  FinishOverlapped(ov, object, OverlappedEvent(ov).get(), error, bytes);
}

void StartOverlapped(LPOVERLAPPED ov, IoObject& object, EventObject* event) {
  std::lock_guard<std::mutex> guard(DispatcherMutex());
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
  ov->InternalHigh = 0;
  if (event) {
    event->ResetLocked();
  } else if (!ov->hEvent) {
    object.SetSignaledLocked(false);
  }
}

void FinishOverlapped(LPOVERLAPPED ov, IoObject& object, EventObject* event, DWORD error,
                      uint64_t bytes) {
  std::lock_guard<std::mutex> guard(DispatcherMutex());
  ov->InternalHigh = static_cast<ULONG_PTR>(bytes);
  // Error 5 is stored as 0x100000005, and OverlappedError takes the 5 back from the low 32 bits.
  __atomic_store_n(&ov->Internal, error == 0 ? ULONG_PTR{0} : (kErrorMark | error),
                   __ATOMIC_RELEASE);
  if (event) {
    event->SetLocked();
  } else {
    object.SetSignaledLocked(true);
  }
  SignalChangedLocked();
}

DWORD OverlappedError(const OVERLAPPED& ov) {
  ULONG_PTR v = __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE);
  if (v == 0) return ERROR_SUCCESS;
  if (v & kErrorMark) return static_cast<DWORD>(v & 0xFFFFFFFFu);
  // Neither zero nor marked, as while the record still reads STATUS_PENDING; callers should ask
  // OverlappedPending first.
  return ERROR_GEN_FAILURE;
}

uint64_t OverlappedBytes(const OVERLAPPED& ov) {
  return ov.InternalHigh;
}

bool OverlappedPending(const OVERLAPPED& ov) {
  return __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING;
}

}  // namespace sim::win32

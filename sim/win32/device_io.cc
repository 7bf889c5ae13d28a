/*
 * Turns the Windows device calls into request objects for a simulated device and reports each
 * outcome as a return value, a last-error code and, where given, an OVERLAPPED record. Controls go
 * from the handle lookup straight to IssueDeviceRequest; DeviceTransfer first picks the buffers
 * and the offset. IssueDeviceRequest takes any injected fault, then builds, tracks and dispatches
 * a request whose callback carries the result back: to a SyncResult for a synchronous handle, to
 * the record if there is one. GetOverlappedResultEx later reads that same record.
 */
#include "sim/win32/device_io.h"

#include <atomic>
#include <cstring>

#include "sim/machine/machine.h"
#include "sim/win32/error_map.h"
#include "sim/win32/event_object.h"
#include "sim/win32/overlapped.h"

namespace sim::win32 {
namespace {

// Where a synchronous caller waits for its request. The completion owns a
// share of it, so the completing thread may still touch `done` after the
// caller woke and left.
struct SyncResult {
  std::atomic<bool> done{false};
  DWORD error = 0;
  uint64_t bytes = 0;
};

// The fault the machine holds for this request, if any. Most machines hold
// none, and the targets a request names are strings built for each asking.
std::optional<Fault> TakeRequestFault(const DeviceHandle& device, const char* api,
                                      std::optional<uint32_t> code) {
  if (!Machine::Current().HoldsFaults()) return std::nullopt;
  return Machine::Current().TakeFault(api, device.FaultTargets(), code);
}

}  // namespace

// Whether the call blocks depends on how the handle was opened, not on `ov`: a synchronous handle
// given a record still waits, and the completion then fills both the record and the SyncResult.
BOOL IssueDeviceRequest(const std::shared_ptr<DeviceHandle>& handle, DeviceRequest::Kind kind,
                        DWORD control_code, const void* input, DWORD input_size, void* output,
                        DWORD output_size, uint64_t offset, LPDWORD bytes_out, LPOVERLAPPED ov) {
  DeviceHandle& device = *handle;
  bool async = device.overlapped();
  if (async && !ov) return Fail(ERROR_INVALID_PARAMETER);
  // Cleared up front, so the failing and pending returns below leave a count of 0.
  if (bytes_out) *bytes_out = 0;

  const char* api = kind == DeviceRequest::Kind::kControl ? "DeviceIoControl"
                    : kind == DeviceRequest::Kind::kRead  ? "ReadFile"
                    : kind == DeviceRequest::Kind::kWrite ? "WriteFile"
                                                          : "FlushFileBuffers";
  std::optional<uint32_t> code;
  if (kind == DeviceRequest::Kind::kControl) code = control_code;
  std::optional<Fault> fault = TakeRequestFault(device, api, code);
  // A pending fault on an overlapped handle goes on to become a real request. On a synchronous
  // handle it fails at once like any other fault, and the device never sees the call.
  if (fault && !(fault->pending && async)) {
    if (ov) {
      StartOverlapped(ov, device);
      FinishOverlapped(ov, device, fault->error, 0);
    }
    return Fail(fault->error);
  }

  std::shared_ptr<SyncResult> sync = async ? nullptr : std::make_shared<SyncResult>();
  // A control's output is copied back at completion (buffered I/O); a read
  // fills the caller's buffer in place (direct I/O).
  void* copy_out = kind == DeviceRequest::Kind::kControl ? output : nullptr;

  // The record's event is looked up once: the request holds it to the end.
  std::shared_ptr<EventObject> event = ov ? OverlappedEvent(ov) : nullptr;
  // Must come before Dispatch: the device may complete the request inside that call, and starting
  // the record afterwards would wipe out the result.
  if (ov) StartOverlapped(ov, device, event.get());
  // The completion writes into the caller's buffer and record, which the
  // caller keeps alive until the request completes, as on Windows.
  auto completion = [handle, sync, ov, event, copy_out](uint32_t error, uint64_t bytes,
                                                        std::span<const uint8_t> out) {
    if (copy_out && !out.empty()) std::memcpy(copy_out, out.data(), out.size());
    // Finished only after the copy above, because a caller who sees the record complete may read
    // the output at once.
    if (ov) FinishOverlapped(ov, *handle, event.get(), error, bytes);
    if (sync) {
      sync->error = error;
      sync->bytes = bytes;
      // The release store publishes the plain `error` and `bytes` fields to the waiter, whose
      // acquire load of `done` pairs with it. They have to be set first.
      sync->done.store(true, std::memory_order_release);
      sync->done.notify_one();
    }
  };
  DeviceRequestPtr request;
  // Reads and writes get spans over the caller's own memory. A null pointer or a zero length
  // leaves the span empty.
  if (kind == DeviceRequest::Kind::kRead || kind == DeviceRequest::Kind::kWrite) {
    std::span<const uint8_t> data;
    std::span<uint8_t> buffer;
    if (kind == DeviceRequest::Kind::kWrite && input && input_size)
      data = {static_cast<const uint8_t*>(input), input_size};
    if (kind == DeviceRequest::Kind::kRead && output && output_size)
      buffer = {static_cast<uint8_t*>(output), output_size};
    request = std::make_shared<DeviceRequest>(kind, data, buffer, offset, std::move(completion));
  } else {
    // The input is copied, so a caller may reuse its buffer while the request is still pending. A
    // flush takes this branch too.
    std::vector<uint8_t> in;
    if (input && input_size)
      in.assign(static_cast<const uint8_t*>(input),
                static_cast<const uint8_t*>(input) + input_size);
    request = std::make_shared<DeviceRequest>(kind, control_code, std::move(in), output_size,
                                              offset, std::move(completion));
  }
  device.Track(request);

  if (fault) {
    // A device that takes the request and fails it later.
    request->MarkPending();
    // MarkPending came first, so the check of pending() below still reports ERROR_IO_PENDING,
    // although the record already holds the fault's error.
    request->Complete(fault->error, 0);
  } else {
    device.object().Dispatch(request);
  }

  if (sync) {
    // Returns at once if the device completed the request inside Dispatch.
    sync->done.wait(false, std::memory_order_acquire);
    device.Untrack(request.get());
    if (sync->error != ERROR_SUCCESS) return Fail(sync->error);
    if (bytes_out) *bytes_out = static_cast<DWORD>(sync->bytes);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // A request that was marked pending counts as pending even if another thread has completed it by
  // now, so its caller always learns the result from the record.
  if (request->pending() || !request->completed()) return Fail(ERROR_IO_PENDING);
  device.Untrack(request.get());
  // Without a SyncResult the handle is overlapped, and the check at the top then guarantees that
  // `ov` is not null.
  DWORD error = OverlappedError(*ov);
  if (error != ERROR_SUCCESS) return Fail(error);
  if (bytes_out) *bytes_out = static_cast<DWORD>(OverlappedBytes(*ov));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeviceTransfer(const std::shared_ptr<DeviceHandle>& handle, DeviceRequest::Kind kind,
                    void* buffer, DWORD length, LPDWORD bytes_out, LPOVERLAPPED ov) {
  DeviceHandle& device = *handle;
  // With OffsetHigh 1 and Offset 0x200 the request starts at 0x100000200. Without a record it
  // starts at the handle's own position.
  uint64_t offset = ov ? ((uint64_t{ov->OffsetHigh} << 32) | ov->Offset) : device.position;
  const void* input = kind == DeviceRequest::Kind::kWrite ? buffer : nullptr;
  DWORD input_size = kind == DeviceRequest::Kind::kWrite ? length : 0;
  void* output = kind == DeviceRequest::Kind::kRead ? buffer : nullptr;
  DWORD output_size = kind == DeviceRequest::Kind::kRead ? length : 0;
  DWORD done = 0;
  BOOL ok = IssueDeviceRequest(handle, kind, 0, input, input_size, output, output_size, offset,
                               &done, ov);
  // The local `done` lets the position advance even when the caller passed no `bytes_out`. A
  // failed call, or one with a record, leaves the position alone.
  if (ok && !ov) device.position += done;
  if (bytes_out) *bytes_out = done;
  return ok;
}

}  // namespace sim::win32

using sim::win32::DeviceHandle;
using sim::win32::Fail;

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  auto object = sim::win32::LookupHandle(hDevice);
  auto device = std::dynamic_pointer_cast<DeviceHandle>(object);
  // A handle that names some other kind of object gives ERROR_INVALID_FUNCTION; one that names
  // nothing gives ERROR_INVALID_HANDLE.
  if (!device) return Fail(object ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  return sim::win32::IssueDeviceRequest(device, sim::DeviceRequest::Kind::kControl, dwIoControlCode,
                                        lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, 0,
                                        lpBytesReturned, lpOverlapped);
}

BOOL GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                           LPDWORD lpNumberOfBytesTransferred, DWORD dwMilliseconds, BOOL) {
  if (!lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (sim::win32::OverlappedPending(*lpOverlapped)) {
    // A zero timeout only polls, and has its own error, distinct from the WAIT_TIMEOUT of a wait
    // that ran out.
    if (dwMilliseconds == 0) return Fail(ERROR_IO_INCOMPLETE);
    HANDLE wait_on = lpOverlapped->hEvent ? lpOverlapped->hEvent : hFile;
    // Wait for the record itself: a shared event may be signalled by others.
    while (sim::win32::OverlappedPending(*lpOverlapped)) {
      DWORD r = WaitForSingleObject(wait_on, dwMilliseconds);
      if (r == WAIT_TIMEOUT) return Fail(WAIT_TIMEOUT);
      if (r == WAIT_FAILED) return FALSE;
    }
  }
  // The count is stored before the error is looked at, so a failed request reports its bytes too.
  if (lpNumberOfBytesTransferred) {
    *lpNumberOfBytesTransferred = static_cast<DWORD>(sim::win32::OverlappedBytes(*lpOverlapped));
  }
  DWORD error = sim::win32::OverlappedError(*lpOverlapped);
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  return GetOverlappedResultEx(hFile, lpOverlapped, lpNumberOfBytesTransferred,
                               bWait ? INFINITE : 0, FALSE);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED) {
  auto object = sim::win32::LookupHandle(hFile);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  // A handle of another kind is left untouched, and the call still succeeds.
  if (auto device = std::dynamic_pointer_cast<DeviceHandle>(object)) device->CancelAll();
  return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
  return CancelIoEx(hFile, nullptr);
}

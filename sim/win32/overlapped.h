// The fields of an OVERLAPPED record while a request runs and after it ends.

#ifndef TOLVA_SIM_WIN32_OVERLAPPED_H_
#define TOLVA_SIM_WIN32_OVERLAPPED_H_

#include <windows.h>

#include "sim/win32/io_object.h"

namespace sim::win32 {

class EventObject;

// The event the record names, or null (none, or a handle of another kind).
std::shared_ptr<EventObject> OverlappedEvent(LPOVERLAPPED ov);

// Marks the record pending and resets its event (or the handle's signal), as
// the start of every overlapped request does.
void StartOverlapped(LPOVERLAPPED ov, IoObject& object);
// Stores the outcome and signals the record's event, or else the object.
void FinishOverlapped(LPOVERLAPPED ov, IoObject& object, DWORD error, uint64_t bytes);
// The same with the record's event taken once when the request is issued, as
// the I/O manager holds the event object for the request's whole life: it is
// the one signalled even when its handle is closed before the end.
void StartOverlapped(LPOVERLAPPED ov, IoObject& object, EventObject* event);
void FinishOverlapped(LPOVERLAPPED ov, IoObject& object, EventObject* event, DWORD error,
                      uint64_t bytes);
// The outcome of a finished record.
DWORD OverlappedError(const OVERLAPPED& ov);
uint64_t OverlappedBytes(const OVERLAPPED& ov);
bool OverlappedPending(const OVERLAPPED& ov);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_OVERLAPPED_H_

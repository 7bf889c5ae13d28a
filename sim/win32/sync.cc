// Events, waits, critical sections and Sleep.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/win32/error_map.h"
#include "sim/win32/event_object.h"
#include "sim/win32/handle_table.h"
#include "sim/win32/text.h"

using sim::win32::DispatcherCondition;
using sim::win32::DispatcherMutex;
using sim::win32::EventObject;
using sim::win32::Fail;
using sim::win32::KernelObject;

namespace sim::win32 {

// Holds the dispatcher mutex that WaitForMultipleObjects keeps from its test of the objects until
// it sleeps, so no signal can fall between the two and be missed.
void EventObject::Set() {
  std::lock_guard<std::mutex> guard(DispatcherMutex());
  SetLocked();
}

void EventObject::Reset() {
  std::lock_guard<std::mutex> guard(DispatcherMutex());
  ResetLocked();
}

}  // namespace sim::win32

namespace {

// How often a wait for an object that another process may signal looks again.
constexpr auto kLookAgain = std::chrono::milliseconds(5);

// Guards the map behind Names(). Neither the mutex nor the map is ever deleted, so threads still
// running at process exit find both alive.
std::mutex& NamesMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Named events of this process, held weakly: a name lives while a handle does.
std::map<std::wstring, std::weak_ptr<EventObject>>& Names() {
  static auto* names = new std::map<std::wstring, std::weak_ptr<EventObject>>();
  return *names;
}

// Backs the three create calls. An empty name counts as no name. When a named event already
// exists, the manual and initial arguments are ignored and the caller gets another handle to the
// same object, told apart only by ERROR_ALREADY_EXISTS.
HANDLE NewEvent(bool manual, bool initial, LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_SUCCESS);
    return sim::win32::AddHandle(std::make_shared<EventObject>(manual, initial));
  }
  // Held from the lookup to the insertion, so two threads creating the same name cannot both make
  // an event.
  std::lock_guard<std::mutex> guard(NamesMutex());
  // The subscript adds an empty entry for a new name. Locking it gives null, just as for a name
  // whose event has died, so both cases go on to create a fresh event in the slot.
  auto& slot = Names()[name];
  if (auto existing = slot.lock()) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return sim::win32::AddHandle(existing);
  }
  auto event = std::make_shared<EventObject>(manual, initial);
  slot = event;
  SetLastError(ERROR_SUCCESS);
  return sim::win32::AddHandle(event);
}

// All or nothing: one unknown or unwaitable handle gives an empty list, which the caller can read
// as an error because it has already refused a count of zero. The shared pointers keep the objects
// alive for the whole wait.
std::vector<std::shared_ptr<KernelObject>> Waitables(DWORD count, const HANDLE* handles) {
  std::vector<std::shared_ptr<KernelObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = sim::win32::LookupHandle(handles[i]);
    if (!object || !object->IsWaitable()) return {};
    objects.push_back(std::move(object));
  }
  return objects;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return NewEvent(bManualReset, bInitialState, lpName);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  std::wstring name = lpName ? sim::win32::Widen(lpName) : std::wstring();
  return NewEvent(bManualReset, bInitialState, lpName ? name.c_str() : nullptr);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  return NewEvent(dwFlags & CREATE_EVENT_MANUAL_RESET, dwFlags & CREATE_EVENT_INITIAL_SET, lpName);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(NamesMutex());
  auto it = Names().find(lpName);
  // An entry can outlast its event, since the map holds it weakly; it then reads like a name that
  // was never created.
  auto event = it == Names().end() ? nullptr : it->second.lock();
  if (!event) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return sim::win32::AddHandle(event);
}

BOOL SetEvent(HANDLE hEvent) {
  auto event = sim::win32::LookupHandleAs<EventObject>(hEvent);
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = sim::win32::LookupHandleAs<EventObject>(hEvent);
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  event->Reset();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto objects = Waitables(nCount, lpHandles);
  if (objects.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Fixed once, so early wakeups do not lengthen the wait. The value is not used when the timeout
  // is INFINITE.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  // Asked before the dispatcher mutex is taken and settled once per call: it chooses between short
  // repeated sleeps and one sleep that relies on the condition variable.
  bool elsewhere = false;
  for (auto& o : objects) elsewhere = elsewhere || o->SignaledElsewhere();
  std::unique_lock<std::mutex> lock(DispatcherMutex());
  for (;;) {
    if (bWaitAll) {
      bool all = true;
      for (auto& o : objects) all = all && o->IsSignaledLocked();
      if (all) {
        // Consuming starts only after one look under the lock found every object signaled, so a
        // partly signaled set is left unconsumed.
        for (auto& o : objects) o->ConsumeLocked();
        return WAIT_OBJECT_0;
      }
      for (auto& o : objects) o->ForgoLocked();
    } else {
      // The lowest signaled index wins: with objects 1 and 3 signaled the result is WAIT_OBJECT_0
      // + 1, and object 3 is not consumed.
      for (DWORD i = 0; i < nCount; ++i) {
        if (objects[i]->IsSignaledLocked()) {
          objects[i]->ConsumeLocked();
          return WAIT_OBJECT_0 + i;
        }
      }
    }
    // Tested after the look, so a zero timeout still succeeds on an object that is already
    // signaled.
    if (dwMilliseconds == 0) return WAIT_TIMEOUT;
    if (elsewhere) {
      // Sleeps to the next look or the deadline, whichever is sooner: a 12 ms wait looks again at
      // about 5, 10 and 12 ms.
      auto next = std::chrono::steady_clock::now() + kLookAgain;
      DispatcherCondition().wait_until(
          lock, dwMilliseconds == INFINITE ? next : std::min(next, deadline));
      // Zero sends the loop round for one final look before it reports WAIT_TIMEOUT.
      if (dwMilliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) {
        dwMilliseconds = 0;
      }
    } else if (dwMilliseconds == INFINITE) {
      DispatcherCondition().wait(lock);
    } else if (DispatcherCondition().wait_until(lock, deadline) == std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= deadline) {
      // One last look: the state may have changed right at the deadline.
      dwMilliseconds = 0;
    }
  }
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // With a single object both modes can only return index 0, so the result needs no translation.
  return WaitForMultipleObjects(1, &hHandle, TRUE, dwMilliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
  return WaitForSingleObject(hHandle, dwMilliseconds);
}

void Sleep(DWORD dwMilliseconds) {
  // Taken literally, INFINITE would end after about 49.7 days, so it gets a loop that does not
  // return.
  if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

namespace {

// The mutex is recursive: a thread may enter a section it already owns, and must leave it once for
// each entry.
std::recursive_mutex* LockOf(LPCRITICAL_SECTION cs) {
  return static_cast<std::recursive_mutex*>(cs->impl);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->impl = new std::recursive_mutex();
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  LockOf(cs)->lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return LockOf(cs)->try_lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  LockOf(cs)->unlock();
}

// No thread may hold the section or be waiting for it here. It must be initialized again before it
// can be entered.
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete LockOf(cs);
  cs->impl = nullptr;
}

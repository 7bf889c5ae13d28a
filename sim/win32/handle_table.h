// The process's table of kernel-object handles, and the dispatcher lock under
// which every waitable object changes its signalled state. Objects of other
// areas (processes, pipes, services) derive from KernelObject and come into
// the table with AddHandle.

#ifndef TOLVA_SIM_WIN32_HANDLE_TABLE_H_
#define TOLVA_SIM_WIN32_HANDLE_TABLE_H_

#include <condition_variable>
#include <memory>
#include <mutex>

#include <windows.h>

namespace sim::win32 {

class KernelObject {
 public:
  virtual ~KernelObject() = default;

  // Waitable objects answer these under DispatcherMutex().
  virtual bool IsWaitable() const { return false; }
  virtual bool IsSignaledLocked() const { return false; }
  // A wait was satisfied by this object (an auto-reset event resets here).
  virtual void ConsumeLocked() {}
  // A wait for several objects found this one signalled but not the others
  // and takes nothing of it: what looking took is given back.
  virtual void ForgoLocked() {}
  // The state may change in another process, which wakes no waiter here:
  // waits look again now and then.
  virtual bool SignaledElsewhere() const { return false; }
};

// Adds `object`; the handle stays valid until CloseHandle. Never returns a
// value that was handed out before in this process.
HANDLE AddHandle(std::shared_ptr<KernelObject> object, bool inheritable = false);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes the handle; false when it was not in the table.
bool RemoveHandle(HANDLE handle);
// The handle's HANDLE_FLAG_INHERIT; false for unknown handles.
bool HandleInheritable(HANDLE handle);
bool SetHandleInheritable(HANDLE handle, bool inheritable);

// The one lock and condition of all waits. Whoever changes a signalled state
// does so holding the mutex, then calls SignalChangedLocked().
std::mutex& DispatcherMutex();
void SignalChangedLocked();
std::condition_variable& DispatcherCondition();

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_HANDLE_TABLE_H_

// Mutexes: CreateMutexW, OpenMutexW, ReleaseMutex and the mutex object.

#include "sim/win32/mutex_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "sim/win32/error_map.h"

namespace sim::win32 {

// An unnamed mutex comes with a null name and -1 as descriptor; it then lives in this process
// alone.
MutexObject::MutexObject(std::unique_ptr<MachineName> name, int owner_fd)
    : name_(std::move(name)), owner_fd_(owner_fd) {}

MutexObject::~MutexObject() {
  if (owner_fd_ >= 0) ::close(owner_fd_);  // drops the owner lock too
}

// Takes the owner file's lock for the whole process, without blocking. Unnamed mutexes need no
// such lock, and process_holds_ saves taking it again. False means that another process has it or
// that flock failed.
bool MutexObject::HoldAcrossProcessesLocked() const {
  if (!name_ || process_holds_) return true;
  while (::flock(owner_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  process_holds_ = true;
  return true;
}

void MutexObject::DropAcrossProcessesLocked() const {
  if (!name_ || !process_holds_) return;
  ::flock(owner_fd_, LOCK_UN);
  process_holds_ = false;
}

// For a free named mutex, looking also takes the lock between processes, so no other process can
// get in before the wait completes. A true answer must therefore be followed by ConsumeLocked or
// ForgoLocked. A mutex already held is signalled only to its owner, which lets that thread wait
// again without deadlock.
bool MutexObject::IsSignaledLocked() const {
  if (count_ > 0) return owner_ == std::this_thread::get_id();
  return HoldAcrossProcessesLocked();
}

void MutexObject::ConsumeLocked() {
  owner_ = std::this_thread::get_id();
  // Two satisfied waits make the count 2 and need two calls of Release.
  ++count_;
}

void MutexObject::ForgoLocked() {
  // With a count above zero a thread really owns the mutex, so the process must keep its lock.
  if (count_ == 0) DropAcrossProcessesLocked();
}

// Takes the dispatcher mutex itself, so the caller must not hold it. From count 2 it goes to 1 and
// the thread remains owner; at 0 the lock between processes is dropped before waiters are woken.
bool MutexObject::Release() {
  std::lock_guard<std::mutex> guard(DispatcherMutex());
  if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
  if (--count_ > 0) return true;
  owner_ = std::thread::id();
  DropAcrossProcessesLocked();
  SignalChangedLocked();
  return true;
}

}  // namespace sim::win32

namespace {

using sim::win32::MachineName;
using sim::win32::MutexObject;

std::mutex& NamesMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Named mutexes of this process, held weakly: the process holds the name
// while a handle does.
std::map<std::wstring, std::weak_ptr<MutexObject>>& Names() {
  static auto* names = new std::map<std::wstring, std::weak_ptr<MutexObject>>();
  return *names;
}

// The named mutex for `name`, from this process or from the machine; null
// with the last error set when there is none to open or it cannot be made.
std::shared_ptr<MutexObject> NamedMutex(const std::wstring& name, MachineName::Open how,
                                        bool* existed) {
  // Held to the end, so threads asking for one name share one object. Two objects would have
  // separate descriptors, whose flock locks exclude each other even within a process.
  std::lock_guard<std::mutex> guard(NamesMutex());
  // A failure below leaves an empty slot, which the next call treats like an expired one and tries
  // again.
  auto& slot = Names()[name];
  if (auto mutex = slot.lock()) {
    *existed = true;
    return mutex;
  }
  bool created = false;
  auto held = MachineName::Take(name, how, &created);
  if (!held) {
    // ENOENT is how Take reports that no process holds the name.
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : sim::win32::WinErrorFromErrno(errno));
    return nullptr;
  }
  // Ownership needs its own file: each holder of the name keeps a shared lock on the name's file,
  // which would block an exclusive one. If the open fails, `held` gives the name up on return.
  int owner_fd = ::open(held->Companion(".owner").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (owner_fd < 0) {
    SetLastError(sim::win32::WinErrorFromErrno(errno));
    return nullptr;
  }
  auto mutex = std::make_shared<MutexObject>(std::move(held), owner_fd);
  slot = mutex;
  *existed = !created;
  return mutex;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  std::shared_ptr<MutexObject> mutex;
  bool existed = false;
  if (lpName && *lpName) {
    mutex = NamedMutex(lpName, MachineName::Open::kCreateOrOpen, &existed);
    if (!mutex) return nullptr;
  } else {
    mutex = std::make_shared<MutexObject>(nullptr, -1);
  }
  HANDLE handle = sim::win32::AddHandle(mutex);
  // Only the creator of a named mutex takes it at once.
  if (bInitialOwner && !existed) WaitForSingleObject(handle, 0);
  // Set after the wait, which could otherwise leave its own error here. With ERROR_ALREADY_EXISTS
  // the returned handle is still valid.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
  // An unnamed mutex cannot be found by name, so there is nothing to open.
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  auto mutex = NamedMutex(lpName, MachineName::Open::kExistingOnly, &existed);
  return mutex ? sim::win32::AddHandle(mutex) : nullptr;
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto mutex = sim::win32::LookupHandleAs<MutexObject>(hMutex);
  if (!mutex) return sim::win32::Fail(ERROR_INVALID_HANDLE);
  // Also fails when the mutex is free, not just when another thread owns it.
  if (!mutex->Release()) return sim::win32::Fail(ERROR_NOT_OWNER);
  return TRUE;
}

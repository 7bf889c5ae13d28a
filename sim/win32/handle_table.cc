/*
 * Maps handle values to shared kernel objects, with one mutex guarding the map. A lookup returns a
 * shared pointer, so an object in use outlives the removal of its handle, and several handles may
 * refer to one object. The dispatcher mutex and condition are separate from the table's lock and
 * serve waits on the objects' states.
 */
#include "sim/win32/handle_table.h"

#include <unordered_map>

namespace sim::win32 {
namespace {

struct HandleTable {
  std::mutex mu;
  uintptr_t next = 0x1000;
  struct Entry {
    std::shared_ptr<KernelObject> object;
    // Belongs to the handle, not the object, so duplicates can differ.
    bool inheritable = false;
  };
  std::unordered_map<uintptr_t, Entry> objects;
};

HandleTable& TheHandleTable() {
  // Allocated once and not destroyed, so destructors of static objects can still use the table at
  // exit.
  static auto* table = new HandleTable();
  return *table;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<KernelObject> object, bool inheritable) {
  HandleTable& t = TheHandleTable();
  std::lock_guard<std::mutex> guard(t.mu);
  uintptr_t value = t.next;
  // Values run 0x1000, 0x1004, 0x1008. They are not reused, so a stale handle finds nothing
  // instead of a newer object.
  t.next += 4;
  t.objects.emplace(value, HandleTable::Entry{std::move(object), inheritable});
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = TheHandleTable();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second.object;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object;  // released outside the table lock
  HandleTable& t = TheHandleTable();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  // `object` is declared before the guard and so destroyed after it; a destructor run by this last
  // release may use the table again.
  object = std::move(it->second.object);
  t.objects.erase(it);
  return true;
}

bool HandleInheritable(HANDLE handle) {
  HandleTable& t = TheHandleTable();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it != t.objects.end() && it->second.inheritable;
}

bool SetHandleInheritable(HANDLE handle, bool inheritable) {
  HandleTable& t = TheHandleTable();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  it->second.inheritable = inheritable;
  return true;
}

std::mutex& DispatcherMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::condition_variable& DispatcherCondition() {
  static auto* cv = new std::condition_variable();
  return *cv;
}

void SignalChangedLocked() {
  // All waiters share this condition, so each must wake and check its own objects.
  DispatcherCondition().notify_all();
}

}  // namespace sim::win32

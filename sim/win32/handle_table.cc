#include "sim/win32/handle_table.h"

#include <unordered_map>

namespace sim::win32 {
namespace {

struct Table {
  std::mutex mu;
  uintptr_t next = 0x1000;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

Table& TheTable() {
  static auto* table = new Table();
  return *table;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.mu);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object;  // released outside the table lock
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  object = std::move(it->second);
  t.objects.erase(it);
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

void SignalChangedLocked() { DispatcherCondition().notify_all(); }

}  // namespace sim::win32

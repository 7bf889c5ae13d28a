/*
 * Keeps the register of live device information sets. A handle is the set's own address: NewSet
 * takes ownership and registers it, SetOf looks it up without dereferencing it, and DestroySet
 * removes and deletes it. The mutex guards the register, not the contents of a set.
 */
#include "sim/win32/device_info_set.h"

#include <mutex>
#include <set>

namespace sim::win32 {
namespace {

std::mutex& SetsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::set<DevInfoSet*>& Sets() {
  static auto* sets = new std::set<DevInfoSet*>();
  return *sets;
}

}  // namespace

DevInfoSet* SetOf(HDEVINFO h) {
  std::lock_guard<std::mutex> guard(SetsMutex());
  auto* set = static_cast<DevInfoSet*>(h);
  return Sets().count(set) ? set : nullptr;
}

HDEVINFO NewSet(std::unique_ptr<DevInfoSet> set) {
  std::lock_guard<std::mutex> guard(SetsMutex());
  DevInfoSet* raw = set.release();
  Sets().insert(raw);
  return raw;
}

bool DestroySet(HDEVINFO h) {
  std::lock_guard<std::mutex> guard(SetsMutex());
  auto* set = static_cast<DevInfoSet*>(h);
  // Erasing first makes a second destroy of the same handle return false instead of deleting
  // twice.
  if (!Sets().erase(set)) return false;
  delete set;
  return true;
}

size_t ElementOf(const DevInfoSet& set, const SP_DEVINFO_DATA* data) {
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return std::string::npos;
  // Reserved is the index plus 1, so an unset 0 wraps to a huge value and fails the range check.
  size_t i = data->Reserved - 1;
  return i < set.elements.size() ? i : std::string::npos;
}

}  // namespace sim::win32

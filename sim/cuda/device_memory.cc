/*
 * Keeps a simulated device address space: ranges keyed by device address, backed by fresh host
 * mappings or by registered host memory. ranges_ holds the records, and by_host_ indexes the
 * registrations among them by host address with pointers into ranges_, so both change together
 * under mu_. Lookups return copies of a range. Each removal, and each Clear, raises a shared
 * counter that removals() reads.
 */
#include "sim/cuda/device_memory.h"

#include <sys/mman.h>

#include <iterator>

#include <cuda/cuda_sim.h>

namespace sim::cuda {
namespace {

// Called with mu_ held, after the range has left the map. The counter is shared by every
// DeviceMemory object.
void CountRemoval() {
  detail::view_epoch.fetch_add(1, std::memory_order_acq_rel);
}

constexpr uint64_t kAlignment = 64 * 1024;

uint64_t RoundUp(uint64_t v, uint64_t m) {
  return (v + m - 1) / m * m;
}

}  // namespace

DeviceMemory::~DeviceMemory() {
  Clear();
}

// The caller must hold mu_. From 0x10000, a length of 1 rounds up to 0x20000 and puts the next
// range at 0x30000.
uint64_t DeviceMemory::NextAddress(size_t length) {
  uint64_t at = next_;
  // A free gap behind every range, so running off its end reaches no other.
  next_ = RoundUp(at + (length ? length : 1), kAlignment) + kAlignment;
  return at;
}

uint64_t DeviceMemory::Allocate(size_t length, Kind kind) {
  // mmap rejects a length of 0, so such a range gets one byte while its recorded length stays 0.
  size_t bytes = length ? length : 1;
  void* host = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (host == MAP_FAILED) return 0;
  std::lock_guard lock(mu_);
  Range r{NextAddress(length), length, static_cast<uint8_t*>(host), kind, 0};
  ranges_.emplace_hint(ranges_.end(), r.device, r);  // addresses only grow
  return r.device;
}

bool DeviceMemory::Free(uint64_t device, Kind kind) {
  Range r;
  {
    std::lock_guard lock(mu_);
    auto it = ranges_.find(device);
    if (it == ranges_.end() || it->second.kind != kind) return false;
    r = it->second;
    ranges_.erase(it);
    CountRemoval();
    if (kind == Kind::kHostRegistration) by_host_.erase(r.host);
  }
  Release(r);
  return true;
}

uint64_t DeviceMemory::RegisterHost(void* host, size_t length, unsigned int flags) {
  auto* begin = static_cast<uint8_t*>(host);
  std::lock_guard lock(mu_);
  // Only the neighbours on either side of `begin` can overlap it.
  auto next = by_host_.lower_bound(begin);
  // Ranges that merely touch are accepted: one starting exactly at the new end, or ending exactly
  // at `begin`, does not overlap.
  if (next != by_host_.end() && next->first < begin + length) return 0;
  if (next != by_host_.begin()) {
    const Range& before = *std::prev(next)->second;
    if (begin < before.host + before.length) return 0;
  }
  Range r{NextAddress(length), length, begin, Kind::kHostRegistration, flags};
  auto added = ranges_.emplace_hint(ranges_.end(), r.device, r);  // addresses only grow
  // Map elements keep their address as others come and go, so this pointer holds until the element
  // itself is erased.
  by_host_.emplace_hint(next, begin, &added->second);
  return r.device;
}

bool DeviceMemory::UnregisterHost(void* host) {
  std::lock_guard lock(mu_);
  auto it = by_host_.find(static_cast<const uint8_t*>(host));
  if (it == by_host_.end()) return false;
  uint64_t device = it->second->device;
  by_host_.erase(it);
  ranges_.erase(device);
  CountRemoval();
  return true;
}

std::optional<DeviceMemory::Range> DeviceMemory::Find(uint64_t device, size_t length) const {
  std::lock_guard lock(mu_);
  auto it = ranges_.upper_bound(device);
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  const Range& r = it->second;
  // Written as subtractions so that device + length cannot overflow. With a range of 100 and an
  // offset of 60, 40 bytes fit and 41 do not.
  if (device - r.device > r.length || length > r.length - (device - r.device)) return std::nullopt;
  return r;
}

std::optional<DeviceMemory::Range> DeviceMemory::FindHost(const void* host) const {
  auto* p = static_cast<const uint8_t*>(host);
  std::lock_guard lock(mu_);
  auto it = by_host_.upper_bound(p);
  if (it == by_host_.begin()) return std::nullopt;
  const Range& r = *std::prev(it)->second;
  if (p >= r.host + r.length) return std::nullopt;
  return r;
}

bool DeviceMemory::SetFlags(uint64_t device, unsigned int flags) {
  std::lock_guard lock(mu_);
  auto it = ranges_.find(device);
  if (it == ranges_.end()) return false;
  it->second.flags = flags;
  return true;
}

int DeviceMemory::Count(Kind kind) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [device, r] : ranges_) n += r.kind == kind;
  return n;
}

void DeviceMemory::Release(const Range& r) {
  // Registered host memory belongs to its caller and is not unmapped.
  if (r.kind != Kind::kHostRegistration) munmap(r.host, r.length ? r.length : 1);
}

uint64_t DeviceMemory::removals() const {
  return detail::view_epoch.load(std::memory_order_acquire);
}

void DeviceMemory::Clear() {
  std::map<uint64_t, Range> ranges;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and unmapped after it. Addresses start again at kBase, so an old
    // address may later name a new range.
    ranges.swap(ranges_);
    by_host_.clear();
    next_ = kBase;
    CountRemoval();
  }
  for (const auto& [device, r] : ranges) Release(r);
}

}  // namespace sim::cuda

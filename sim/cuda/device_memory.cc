#include "sim/cuda/device_memory.h"

#include <sys/mman.h>

namespace sim::cuda {
namespace {

constexpr uint64_t kAlignment = 64 * 1024;

uint64_t RoundUp(uint64_t v, uint64_t m) {
  return (v + m - 1) / m * m;
}

}  // namespace

DeviceMemory::~DeviceMemory() {
  Clear();
}

uint64_t DeviceMemory::NextAddress(size_t length) {
  uint64_t at = next_;
  // A free gap behind every range, so running off its end reaches no other.
  next_ = RoundUp(at + (length ? length : 1), kAlignment) + kAlignment;
  return at;
}

uint64_t DeviceMemory::Allocate(size_t length, Kind kind) {
  size_t bytes = length ? length : 1;
  void* host = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (host == MAP_FAILED) return 0;
  std::lock_guard lock(mu_);
  Range r{NextAddress(length), length, static_cast<uint8_t*>(host), kind, 0};
  ranges_[r.device] = r;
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
  }
  Release(r);
  return true;
}

uint64_t DeviceMemory::RegisterHost(void* host, size_t length, unsigned int flags) {
  auto* begin = static_cast<uint8_t*>(host);
  std::lock_guard lock(mu_);
  for (const auto& [device, r] : ranges_) {
    if (r.kind != Kind::kHostRegistration) continue;
    if (begin < r.host + r.length && r.host < begin + length) return 0;
  }
  Range r{NextAddress(length), length, begin, Kind::kHostRegistration, flags};
  ranges_[r.device] = r;
  return r.device;
}

bool DeviceMemory::UnregisterHost(void* host) {
  std::lock_guard lock(mu_);
  for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
    if (it->second.kind == Kind::kHostRegistration && it->second.host == host) {
      ranges_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<DeviceMemory::Range> DeviceMemory::Find(uint64_t device, size_t length) const {
  std::lock_guard lock(mu_);
  auto it = ranges_.upper_bound(device);
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  const Range& r = it->second;
  if (device - r.device > r.length || length > r.length - (device - r.device)) return std::nullopt;
  return r;
}

std::optional<DeviceMemory::Range> DeviceMemory::FindHost(const void* host) const {
  auto* p = static_cast<const uint8_t*>(host);
  std::lock_guard lock(mu_);
  for (const auto& [device, r] : ranges_) {
    if (r.kind == Kind::kHostRegistration && p >= r.host && p < r.host + r.length) return r;
  }
  return std::nullopt;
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
  if (r.kind != Kind::kHostRegistration) munmap(r.host, r.length ? r.length : 1);
}

void DeviceMemory::Clear() {
  std::map<uint64_t, Range> ranges;
  {
    std::lock_guard lock(mu_);
    ranges.swap(ranges_);
    next_ = kBase;
  }
  for (const auto& [device, r] : ranges) Release(r);
}

}  // namespace sim::cuda

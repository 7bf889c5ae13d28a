// The simulated GPU's address space: device addresses live in a range of
// their own (never a host address), and a table translates each allocation,
// registered host range and variable back to the host bytes behind it.
// Allocations only reserve address space; pages are committed when touched.

#ifndef TOLVA_SIM_CUDA_DEVICE_MEMORY_H_
#define TOLVA_SIM_CUDA_DEVICE_MEMORY_H_

#include <absl/container/btree_map.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace sim::cuda {

class DeviceMemory {
 public:
  enum class Kind { kAllocation, kHostRegistration, kVariable };
  struct Range {
    uint64_t device = 0;
    size_t length = 0;
    uint8_t* host = nullptr;
    Kind kind = Kind::kAllocation;
    unsigned int flags = 0;  // host registrations: their flags; allocations: sync-memops
  };

  // Where device addresses start; the range is not a valid host address.
  static constexpr uint64_t kBase = 0xD000'0000'0000'0000ull;

  DeviceMemory() = default;
  ~DeviceMemory();
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  // Zero-filled device memory of `length` bytes at a 64 KiB aligned address;
  // 0 when the space cannot be reserved.
  uint64_t Allocate(size_t length, Kind kind);
  bool Free(uint64_t device, Kind kind);
  // Gives the host range [host, + length) a device address; 0 when it
  // overlaps a registered range.
  uint64_t RegisterHost(void* host, size_t length, unsigned int flags);
  bool UnregisterHost(void* host);
  // The range that holds all of [device, + length).
  std::optional<Range> Find(uint64_t device, size_t length) const;
  // The registered host range that holds `host`.
  std::optional<Range> FindHost(const void* host) const;
  bool SetFlags(uint64_t device, unsigned int flags);
  int Count(Kind kind) const;
  // Releases everything.
  void Clear();
  // Moves on each time a range goes away (and when running kernels are told
  // to end): a translation remembered while it stayed the same is still good.
  // It is the device views' epoch (cuda_sim.h), which device code's inline
  // look-ups read.
  uint64_t removals() const;

 private:
  uint64_t NextAddress(size_t length);
  static void Release(const Range& r);

  mutable std::mutex mu_;
  uint64_t next_ = kBase;
  std::map<uint64_t, Range> ranges_;  // by device address
  // The registered host ranges, which never overlap, by their first host
  // byte: each one's entry in `ranges_` (map entries stay where they are).
  absl::btree_map<const uint8_t*, const Range*> by_host_;
};

}  // namespace sim::cuda

#endif  // TOLVA_SIM_CUDA_DEVICE_MEMORY_H_

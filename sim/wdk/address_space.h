// The virtual address space as the simulated kernel sees it. Kernel (system)
// addresses are the nodes' kernel views of physical memory, the ranges that
// the kernel maps or reserves in system space, and live pool allocations;
// every other address below the probe limit is user space. A mapping of
// physical memory into the process is a distinct range of the process that
// aliases the same bytes.

#ifndef TOLVA_SIM_WDK_ADDRESS_SPACE_H_
#define TOLVA_SIM_WDK_ADDRESS_SPACE_H_

#include <absl/container/btree_map.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

struct EprocessSim;

class AddressSpace {
 public:
  // Highest address + 1 of user space (as on x64 Windows).
  static constexpr uint64_t kUserProbeLimit = 0x7FFFFFFF0000ull;

  // Consecutive physical pages of a mapping.
  struct Run {
    uint64_t phys;
    uint64_t bytes;
  };
  enum class Kind { kSystem, kUser, kReserved };
  struct View {
    Kind kind;
    uint64_t bytes;
    std::vector<Run> runs;        // empty for an unmapped reservation
    uint32_t tag = 0;             // reservations
    const void* owner = nullptr;  // user views: the process; system views: the MDL
    bool reserved_in_use = false;
    bool mirrored = false;  // placed in a node's mirror: no host mapping of its own
  };

  static AddressSpace& Instance();

  // Maps `runs` at a fresh range, which keeps them; null when a page has no
  // backing.
  void* Map(std::vector<Run> runs, Kind kind, const void* owner);
  // Removes a view made by Map; false when `base` starts none of that kind.
  bool Unmap(void* base, Kind kind);

  void* Reserve(uint64_t bytes, uint32_t tag);
  bool FreeReservation(void* base, uint32_t tag);
  // Maps runs into the start of a reservation; false when it does not fit.
  bool MapReserved(void* base, uint32_t tag, const std::vector<Run>& runs);
  bool UnmapReserved(void* base, uint32_t tag);

  // Pool allocations, so that their addresses count as system space, with
  // what freeing one needs to know. One table for both: every request
  // allocates and frees a block.
  struct PoolBlock {
    uint64_t bytes;
    uint32_t tag;
    uint64_t mapped = 0;  // bytes of the block's own mapping, 0 for a heap block
  };
  enum class PoolRemoval { kRemoved, kNoBlock, kOtherTag };
  void AddPool(const void* p, const PoolBlock& block);
  // Removes the block that starts at `p` into `*removed`, unless there is
  // none or `tag` is given and the block has another (`*removed` is then the
  // block left in place).
  PoolRemoval RemovePool(const void* p, std::optional<uint32_t> tag, PoolBlock* removed);
  // Live blocks with `tag`, or all of them for 0.
  size_t CountPool(uint32_t tag) const;

  // Physical address behind a mapped address, 0 when none.
  uint64_t PhysOf(const void* va) const;
  bool IsKernelRange(const void* va, uint64_t len) const;
  // A user range: not null, not wrapping, below the probe limit and clear of
  // every kernel range.
  bool IsUserRange(const void* va, uint64_t len) const;

  size_t CountViews(Kind kind) const;
  size_t CountUserViews(const void* owner) const;
  // Unmaps every user view of `owner` (the process went away).
  std::vector<void*> UserViewsOf(const void* owner) const;

 private:
  AddressSpace() = default;
  const View* Find(uintptr_t va, uintptr_t* base) const;
  bool MapRunsAt(uint8_t* at, const std::vector<Run>& runs);
  void* MapInMirror(std::vector<Run>& runs, const void* owner);

  mutable std::mutex mu_;
  // B-trees: the engine makes thousands of views and blocks as it starts,
  // and each node of a binary tree that a look-up passes is a cache miss.
  absl::btree_map<uintptr_t, View> views_;
  absl::btree_map<uintptr_t, PoolBlock> pool_;
};

}  // namespace sim

#endif  // TOLVA_SIM_WDK_ADDRESS_SPACE_H_

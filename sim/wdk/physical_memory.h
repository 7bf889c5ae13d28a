// The simulated physical address space: one region per NUMA node of the
// machine, each backed by a sparse memory file of its own, so that the kernel's
// view, a mapping into the process and a device's DMA all reach the same
// bytes. Node n's region starts at (n + 1) << 36.
//
// Large contiguous runs that only the kernel's view is expected to touch (a
// driver's own tables) are backed by the process's private huge pages instead,
// which cost a fraction of the memory file's page faults. The first further
// view of such a run copies the pages written so far into the memory file and
// puts the file back behind the kernel's view, so every view shares the bytes
// from then on; a store made through the kernel's view while that first view
// is being made faults (the run is read-only while its pages move).
//
// User buffers that the kernel locks for a device (MmProbeAndLockPages on
// memory that is not simulated physical memory) get physical addresses in a
// separate window that translates back to the buffer itself.
//
// A device's memory-mapped registers (a PCI function's BAR) are an I/O window
// at the bus address the BAR holds, backed by the device model's own memory
// file: the model's mapping of that file is the kernel's view of the window,
// and every further view (an MDL mapped into the process, a reserved mapping)
// shares the same bytes, so a store through any of them reaches the device.
// Each such view is recorded as one of the registers (sim/machine/io_aliases.h)
// while both it and the window stand, so that a store's wake-up by address
// finds the device from any of them.

#ifndef TOLVA_SIM_WDK_PHYSICAL_MEMORY_H_
#define TOLVA_SIM_WDK_PHYSICAL_MEMORY_H_

#include <absl/container/btree_map.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/wdk/free_runs.h"

namespace sim {

class PhysicalMemory {
 public:
  struct NodeSpec {
    int id = 0;
    uint64_t bytes = 0;
  };
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kHugePage = uint64_t{2} << 20;

  static PhysicalMemory& Instance();

  // Lays out the nodes anew; refused (false) while anything is allocated.
  bool Configure(const std::vector<NodeSpec>& nodes);
  std::vector<int> NodeIds() const;
  bool HasNode(int node) const;

  // `bytes` (a multiple of the page size) of contiguous pages on `node`,
  // aligned to `alignment`; nullopt when the node has no such run. The pages
  // read as zero.
  std::optional<uint64_t> Allocate(int node, uint64_t bytes, uint64_t alignment = kPage);
  // As Allocate, for memory that the kernel's view alone is expected to
  // touch: a run of at least kHugePage is aligned to it and backed privately
  // until another view of it is made (MapShared, Mirror).
  std::optional<uint64_t> AllocateForKernel(int node, uint64_t bytes);
  void Free(uint64_t phys, uint64_t bytes);

  // Host address of [phys, phys + len) in the kernel's view; null unless the
  // whole range lies in one allocation (or one locked user buffer).
  uint8_t* Translate(uint64_t phys, uint64_t len);
  // The allocation of node memory a translation lay in, for a caller that
  // translates within it again without asking: valid while `Generation()`
  // still gives `generation` (no memory has been freed since). Empty
  // (`bytes` 0) when the range is not within one allocation.
  struct Run {
    uint64_t phys = 0, bytes = 0;
    uint8_t* host = nullptr;
    uint64_t generation = 0;
  };
  // As Translate, and the allocation it lay in to `*run`.
  uint8_t* TranslateRun(uint64_t phys, uint64_t len, Run* run);
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Node of an address, -1 for none.
  int NodeOf(uint64_t phys) const;
  // Maps [phys, phys + len) at the page-aligned host address `at` (replacing
  // what is there), or wherever the host likes when `at` is null, so that it
  // shares the bytes of the kernel's view; returns where, or null (nothing
  // done) unless the range lies in node memory or one I/O window.
  void* MapShared(void* at, uint64_t phys, uint64_t len);
  // Where [phys, phys + len) lies in the node's mirror, a second view of the
  // whole node made once on first use, where user views of node memory can be
  // placed without a host mapping of their own; null unless the range lies in
  // one node's allocated memory.
  uint8_t* Mirror(uint64_t phys, uint64_t len);
  // True when MapShared can map [phys, phys + len).
  bool Shareable(uint64_t phys, uint64_t len) const;
  // Physical address of a host address in a node's kernel view, or 0.
  uint64_t PhysOfDirect(const void* host) const;
  // Physical address of `host` when all of [host, host + len) lies in one
  // kernel view (whose pages are then consecutive frames), or 0.
  uint64_t PhysOfDirectRange(const void* host, uint64_t len) const;
  bool InDirectView(const void* host, uint64_t len) const;
  // Zeroes [host, host + len) of a node's kernel view; false (nothing done)
  // when the range lies elsewhere. Whole pages go back to the host as holes,
  // which read as zero and cost nothing until they are written again.
  bool ZeroDirect(void* host, uint64_t len);

  // I/O windows. `bytes` at page-aligned bus address `phys` are the
  // memory file `fd` from offset 0, seen by the kernel at `view`; the caller
  // keeps both alive until RemoveIoWindow. Refused (false) when the range is
  // empty, unaligned, or overlaps memory or another window.
  bool AddIoWindow(uint64_t phys, uint64_t bytes, int fd, uint8_t* view);
  // The window at `phys` goes away: its addresses translate to nothing and no
  // new view of it can be made. Views made before keep the device's memory
  // file (never the freed addresses of the kernel's view).
  void RemoveIoWindow(uint64_t phys);
  size_t IoWindows() const;

  // Locked user buffers: `pages` pages at page-aligned `host`.
  uint64_t LockHostPages(void* host, uint64_t pages);
  void UnlockHostPages(uint64_t phys);

  uint64_t AllocatedBytes() const;
  size_t LockedHostRanges() const;

 private:
  struct Node {
    int id = 0;
    uint64_t base = 0;
    uint64_t bytes = 0;
    int fd = -1;
    uint8_t* view = nullptr;
    uint8_t* mirror = nullptr;  // made by Mirror
    FreeRuns free;
    // B-trees: a node holds thousands of allocations once the kernel library
    // has loaded, and look-ups walk them for every buffer mapped.
    absl::btree_map<uint64_t, uint64_t> allocated;  // offset -> length
    // Allocations whose kernel view is private memory: offset -> length.
    absl::btree_map<uint64_t, uint64_t> kernel_only;
  };
  struct HostRange {
    uint8_t* host;
    uint64_t bytes;
  };
  struct IoWindow {
    uint64_t bytes;
    int fd;
    uint8_t* view;
  };

  PhysicalMemory() = default;
  void EnsureConfigured();
  Node* NodeFor(uint64_t phys);
  const Node* NodeFor(uint64_t phys) const;
  // The window holding all of [phys, phys + len), or null (with its base).
  const IoWindow* WindowFor(uint64_t phys, uint64_t len, uint64_t* base) const;
  // Node memory: whether [off, off + len) of `n` is allocated throughout.
  static bool Allocated(const Node& n, uint64_t off, uint64_t len);
  // The kernel-only allocations that overlap [off, off + len) are moved into
  // the memory file with their bytes (Share) or dropped with them (Discard).
  static void Share(Node& n, uint64_t off, uint64_t len);
  static void Discard(Node& n, uint64_t off, uint64_t len);
  // Zeroes [off, off + len) of the kernel view, all of it in kernel-only
  // memory or none of it.
  static void ZeroPiece(Node& n, uint64_t off, uint64_t len, bool kernel_only);
  void Release();

  mutable std::recursive_mutex mu_;
  // Moves on (under mu_) before any node memory stops being allocated.
  std::atomic<uint64_t> generation_{1};
  bool configured_ = false;
  std::vector<Node> nodes_;
  std::map<uint64_t, HostRange> host_;  // phys -> locked user buffer
  std::map<uint64_t, IoWindow> io_;     // bus address -> device registers
  uint64_t next_host_phys_;
};

}  // namespace sim

#endif  // TOLVA_SIM_WDK_PHYSICAL_MEMORY_H_

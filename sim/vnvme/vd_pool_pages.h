// Pages of the kernel library's DMA pool that carry a virtual drive's
// commands, each with the physical address its PRP entry names, and the
// stock of them that a virtual queue keeps between commands.
//
// A queue stands for a processor of the host and runs one thread's commands
// one after another, so the pages one command gives back are what the next
// one needs: kept, they skip the pool's shared counters, the lookup of their
// physical addresses and the cold cache lines of a page seen last a whole
// pool's lap ago.

#ifndef TOLVA_SIM_VNVME_VD_POOL_PAGES_H_
#define TOLVA_SIM_VNVME_VD_POOL_PAGES_H_

#include <cstdint>
#include <vector>

namespace vnvme {

struct PoolPage {
  uint64_t address = 0;   // system address
  uint64_t physical = 0;  // what the device is given
};

// `count` pages from the pool, with their physical addresses; false, with
// nothing taken, when the pool has too few.
bool TakeFromPool(uint32_t count, PoolPage* pages);
void GiveToPool(uint32_t count, const PoolPage* pages);

// Most pages one queue keeps: four 128 KiB commands' worth with their PRP
// lists. Larger commands take the rest from the pool and give it back.
constexpr uint32_t kKeptPagesPerQueue = 4 * (32 + 1);

// A queue's stock. Not locked: its queue's lock guards it.
class KeptPages {
 public:
  // Moves up to `count` kept pages to `pages`, in the order they were given
  // (so that pages given as a contiguous run come back as one); the number
  // moved.
  uint32_t Take(uint32_t count, PoolPage* pages);
  // Keeps what room is left of `pages`, from the first on; the rest goes
  // back to the pool.
  void Give(uint32_t count, const PoolPage* pages);
  // Every kept page back to the pool.
  void Drop();

 private:
  std::vector<PoolPage> pages_;
};

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_VD_POOL_PAGES_H_

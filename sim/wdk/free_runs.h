// The free runs of one node of simulated physical memory. Allocation is first
// fit (the lowest run that holds the request), found through an index by
// length: after a large scattered allocation the node holds many one-page
// holes, which a walk by address would pass on every later request.

#ifndef TOLVA_SIM_WDK_FREE_RUNS_H_
#define TOLVA_SIM_WDK_FREE_RUNS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace sim {

class FreeRuns {
 public:
  // Makes [offset, offset + bytes) free; it must not overlap a free run.
  // Merges it with the runs it touches.
  void Add(uint64_t offset, uint64_t bytes);
  // Takes the lowest `bytes` whose start plus `base` is a multiple of
  // `alignment`; nullopt when no run holds them.
  std::optional<uint64_t> Take(uint64_t bytes, uint64_t alignment, uint64_t base);
  void Clear();

 private:
  void Insert(uint64_t offset, uint64_t bytes);
  void Erase(std::map<uint64_t, uint64_t>::iterator it);
  // Start of `bytes` in the run, aligned, or nullopt when they do not fit.
  static std::optional<uint64_t> Fit(uint64_t offset, uint64_t length, uint64_t bytes,
                                     uint64_t alignment, uint64_t base);

  std::map<uint64_t, uint64_t> by_offset_;             // offset -> length
  std::set<std::pair<uint64_t, uint64_t>> by_length_;  // (length, offset)
};

}  // namespace sim

#endif  // TOLVA_SIM_WDK_FREE_RUNS_H_

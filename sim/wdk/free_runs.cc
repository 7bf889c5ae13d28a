/*
 * Keeps free ranges in two indexes that must agree: by_offset_ finds neighbours to merge,
 * by_length_ finds runs long enough for a request. Insert and Erase keep the pair in step, so Add
 * and Take change runs only through them.
 */
#include "sim/wdk/free_runs.h"

#include <iterator>

namespace sim {

void FreeRuns::Insert(uint64_t offset, uint64_t bytes) {
  by_offset_[offset] = bytes;
  by_length_.insert({bytes, offset});
}

void FreeRuns::Erase(std::map<uint64_t, uint64_t>::iterator it) {
  // This index goes first, since `it` is no longer valid after the next line.
  by_length_.erase({it->second, it->first});
  by_offset_.erase(it);
}

void FreeRuns::Add(uint64_t offset, uint64_t bytes) {
  auto next = by_offset_.lower_bound(offset);
  if (next != by_offset_.end() && next->first == offset + bytes) {
    bytes += next->second;
    auto after = std::next(next);
    Erase(next);
    next = after;
  }
  if (next != by_offset_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      bytes += prev->second;
      Erase(prev);
    }
  }
  Insert(offset, bytes);
}

std::optional<uint64_t> FreeRuns::Fit(uint64_t offset, uint64_t length, uint64_t bytes,
                                      uint64_t alignment, uint64_t base) {
  // Aligns the address with `base` added, then takes `base` off again: in pages, offset 100, base
  // 1 and alignment 4 give 104 - 1 = 103.
  uint64_t start = (base + offset + alignment - 1) / alignment * alignment - base;
  if (start + bytes > offset + length) return std::nullopt;
  return start;
}

std::optional<uint64_t> FreeRuns::Take(uint64_t bytes, uint64_t alignment, uint64_t base) {
  // Only runs at least `bytes` long can hold the request; of those that do,
  // the lowest wins.
  std::optional<uint64_t> best_run, best_start;
  for (auto it = by_length_.lower_bound({bytes, 0}); it != by_length_.end(); ++it) {
    auto [length, offset] = *it;
    if (best_run && offset > *best_run) continue;
    if (auto start = Fit(offset, length, bytes, alignment, base)) {
      best_run = offset;
      best_start = start;
    }
  }
  if (!best_run) return std::nullopt;
  auto it = by_offset_.find(*best_run);
  uint64_t run = it->first, end = it->first + it->second, start = *best_start;
  Erase(it);
  // What the request leaves on either side becomes free again as runs of its own.
  if (start > run) Insert(run, start - run);
  if (start + bytes < end) Insert(start + bytes, end - (start + bytes));
  return start;
}

void FreeRuns::Clear() {
  by_offset_.clear();
  by_length_.clear();
}

}  // namespace sim

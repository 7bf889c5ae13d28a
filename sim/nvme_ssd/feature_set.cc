/*
 * Holds the feature values a host can read and change, as two maps from feature id to dword:
 * defaults built once from the configuration, and current values that Reset copies from them. The
 * per-vector coalescing bits and the timestamp do not fit one dword and live in fields of their
 * own. The constructor ends in Reset, so both maps start out filled.
 */
#include "sim/nvme_ssd/feature_set.h"

#include "sim/nvme_ssd/nvme_defs.h"

namespace sim {

FeatureSet::FeatureSet(const NvmeSsdConfig& config) {
  using namespace nvme;
  // Both halves of the dword hold a zero-based count: 8 queues give 7, stored as 0x00070007.
  uint32_t queues = config.max_io_queues - 1u;
  defaults_ = {
      {kFeatArbitration, 0},         {kFeatPowerManagement, 0},
      {kFeatErrorRecovery, 0},       {kFeatNumberOfQueues, queues | queues << 16},
      {kFeatInterruptCoalescing, 0}, {kFeatInterruptVectorConfig, 0},
      {kFeatWriteAtomicity, 0},      {kFeatAsyncEventConfig, 0},
      {kFeatTimestamp, 0},
  };
  // Without the cache the id has no entry, so Supported is false and Current gives 0.
  if (config.volatile_write_cache) defaults_[kFeatVolatileWriteCache] = 1;
  Reset();
}

void FeatureSet::Reset() {
  current_ = defaults_;
  no_coalescing_ = 0;
  // The timestamp keeps running across a controller reset but forgets the
  // host's setting, as after a power cycle.
  timestamp_set_ = false;
  timestamp_ms_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  timestamp_at_ = std::chrono::steady_clock::now();
}

bool FeatureSet::Supported(uint8_t fid) const {
  return defaults_.count(fid) != 0;
}

uint32_t FeatureSet::Current(uint8_t fid) const {
  auto it = current_.find(fid);
  return it == current_.end() ? 0 : it->second;
}

uint32_t FeatureSet::Default(uint8_t fid) const {
  auto it = defaults_.find(fid);
  return it == defaults_.end() ? 0 : it->second;
}

bool FeatureSet::CoalescingDisabled(uint16_t vector) const {
  return vector < 64 && (no_coalescing_ >> vector & 1);
}

// Vectors from 64 on have no bit: the call is dropped and they read as not disabled.
void FeatureSet::SetCoalescingDisabled(uint16_t vector, bool disabled) {
  if (vector >= 64) return;
  uint64_t bit = uint64_t{1} << vector;
  no_coalescing_ = disabled ? (no_coalescing_ | bit) : (no_coalescing_ & ~bit);
}

// Elapsed time comes from the steady clock, so changing the system clock does not move the result.
uint64_t FeatureSet::TimestampMs() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - timestamp_at_);
  return timestamp_ms_ + static_cast<uint64_t>(elapsed.count());
}

void FeatureSet::SetTimestampMs(uint64_t ms) {
  timestamp_set_ = true;
  timestamp_ms_ = ms;
  timestamp_at_ = std::chrono::steady_clock::now();
}

}  // namespace sim

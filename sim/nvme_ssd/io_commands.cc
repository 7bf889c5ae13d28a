// The NVM command set: read, write, flush and dataset management of the one
// namespace, against the backing store.

#include <cstring>

#include "sim/nvme_ssd/controller.h"
#include "sim/nvme_ssd/prp.h"

namespace sim {
namespace {

using nvme::SubmissionEntry;

constexpr uint16_t kWriteFault = nvme::NvmeStatus(2, 0x80);
constexpr uint16_t kAccessDenied = nvme::NvmeStatus(2, 0x86);

// One range as the host lays it out. DatasetManagement copies the list straight into an array of
// these, so field order and size must stay.
struct Range {
  uint32_t attributes;
  uint32_t blocks;
  uint64_t lba;
};
static_assert(sizeof(Range) == 16);

}  // namespace

Completion Controller::ExecuteIo(const SubmissionEntry& cmd) {
  switch (cmd.opcode) {
    case nvme::kIoRead:
      return ReadWrite(cmd, false);
    case nvme::kIoWrite:
      return ReadWrite(cmd, true);
    case nvme::kIoFlush:
      return Flush(cmd);
    case nvme::kIoDatasetManagement:
      return DatasetManagement(cmd);
  }
  return {nvme::kInvalidOpcode};
}

// Every check comes before the store is touched, so a refused command moves no data and counts
// neither as a transfer nor as a media error.
Completion Controller::ReadWrite(const SubmissionEntry& cmd, bool write) {
  if (cmd.nsid != kNamespaceId) return {nvme::kInvalidNamespace};
  // The top two bits choose the form of the data pointer; only PRPs are handled here.
  if (cmd.flags >> 6) return {nvme::kInvalidField};
  uint64_t lba = cmd.cdw10 | uint64_t{cmd.cdw11} << 32;
  // The field is zero based: 0 means one block, 0xFFFF means 65536.
  uint64_t blocks = (cmd.cdw12 & 0xFFFF) + 1ull;
  uint64_t total = config_.blocks();
  // Comparing with what is left after lba avoids an overflow in lba + blocks: of 1000 blocks, lba
  // 998 leaves 2, so a request for 3 is refused.
  if (lba >= total || blocks > total - lba) return {nvme::kLbaOutOfRange};
  uint64_t bytes = blocks << config_.lba_shift;
  if (bytes > MaxTransferBytes()) return {nvme::kInvalidField};
  uint16_t status = ResolvePrps(dma_, cmd.prp1, cmd.prp2, bytes, &segments_);
  if (status != nvme::kSuccess) return {status};
  if (SecurityDenies(write)) return {kAccessDenied};
  uint64_t offset = lba << config_.lba_shift;
  if (write) {
    bool force_unit_access = cmd.cdw12 >> 30 & 1;
    // With force unit access the command succeeds only after a flush; if that fails, it reports a
    // write fault even though the write itself went through.
    if (!store_.Write(segments_, offset) || (force_unit_access && !store_.Flush())) {
      health_.CountMediaError();
      return {kWriteFault};
    }
    health_.CountWrite(bytes);
  } else {
    if (!store_.Read(segments_, offset)) {
      health_.CountMediaError();
      return {nvme::kUnrecoveredReadError};
    }
    health_.CountRead(bytes);
  }
  return {};
}

bool Controller::SecurityDenies(bool write) {
  std::shared_ptr<SecurityHandler> handler;
  {
    // The lock covers only the copy. The copied pointer keeps the handler alive through Denies
    // even if security_ is replaced meanwhile.
    std::lock_guard<std::mutex> lock(security_mu_);
    handler = security_;
  }
  return handler != nullptr && handler->Denies(write);
}

Completion Controller::Flush(const SubmissionEntry& cmd) {
  // The broadcast id is accepted only when the configuration has a volatile write cache.
  if (cmd.nsid != kNamespaceId && !(cmd.nsid == kBroadcastNsid && config_.volatile_write_cache))
    return {nvme::kInvalidNamespace};
  // Without the volatile write cache on, every write already went through.
  bool cache_on = features_.Current(nvme::kFeatVolatileWriteCache) & 1;
  if (cache_on && !store_.Flush()) return {kWriteFault};
  return {};
}

Completion Controller::DatasetManagement(const SubmissionEntry& cmd) {
  if (cmd.nsid != kNamespaceId) return {nvme::kInvalidNamespace};
  // Zero based too, so the count runs from 1 to 256 and fits the array.
  uint32_t count = (cmd.cdw10 & 0xFF) + 1;
  bool deallocate = cmd.cdw11 >> 2 & 1;
  if (config_.dmrl != 0 && count > config_.dmrl) return {nvme::kInvalidField};
  Range ranges[256];
  uint16_t status = CopyFromHost(cmd, ranges, count * sizeof(Range));
  if (status != nvme::kSuccess) return {status};
  // Only deallocation changes anything; the access hints are accepted.
  if (!deallocate) return {};
  uint64_t total = config_.blocks();
  // All ranges are checked before the first is deallocated, so a bad one anywhere in the list
  // leaves the data untouched.
  for (uint32_t i = 0; i < count; ++i) {
    const Range& r = ranges[i];
    if (config_.dmrsl != 0 && r.blocks > config_.dmrsl) return {nvme::kInvalidField};
    if (r.blocks != 0 && (r.lba >= total || r.blocks > total - r.lba))
      return {nvme::kLbaOutOfRange};
  }
  for (uint32_t i = 0; i < count; ++i) {
    const Range& r = ranges[i];
    if (!store_.Deallocate(r.lba << config_.lba_shift, uint64_t{r.blocks} << config_.lba_shift))
      return {nvme::kInternalError};
  }
  return {};
}

}  // namespace sim

#include "sim/nvme_ssd/prp.h"

#include <cstring>

#include "sim/nvme_ssd/nvme_defs.h"

namespace sim {
namespace {

constexpr uint64_t kOffsetMask = kMemoryPageBytes - 1;

bool Add(DmaSpace& dma, uint64_t address, uint64_t bytes, std::vector<iovec>* segments) {
  uint8_t* host = dma.Translate(address, bytes);
  if (host == nullptr) return false;
  if (!segments->empty()) {
    iovec& last = segments->back();
    if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == host) {
      last.iov_len += bytes;
      return true;
    }
  }
  segments->push_back({host, bytes});
  return true;
}

}  // namespace

uint16_t ResolvePrps(DmaSpace& dma, uint64_t prp1, uint64_t prp2, uint64_t bytes,
                     std::vector<iovec>* segments) {
  segments->clear();
  if (bytes == 0) return nvme::kSuccess;
  if (prp1 & 0x3) return nvme::kPrpOffsetInvalid;
  uint64_t first = kMemoryPageBytes - (prp1 & kOffsetMask);
  if (first > bytes) first = bytes;
  if (!Add(dma, prp1, first, segments)) return nvme::kDataTransferError;
  uint64_t left = bytes - first;
  if (left == 0) return nvme::kSuccess;
  if (left <= kMemoryPageBytes) {
    if (prp2 & kOffsetMask) return nvme::kPrpOffsetInvalid;
    return Add(dma, prp2, left, segments) ? nvme::kSuccess : nvme::kDataTransferError;
  }
  // A list: entries from PRP2 to the end of its page; when more pages remain
  // than the page has entries, its last entry points at the next list page.
  uint64_t list = prp2;
  if (list & 0x7) return nvme::kPrpOffsetInvalid;
  while (left > 0) {
    uint64_t entries = (kMemoryPageBytes - (list & kOffsetMask)) / 8;
    const uint8_t* page = dma.Translate(list, entries * 8);
    if (page == nullptr) return nvme::kDataTransferError;
    uint64_t pages_left = (left + kMemoryPageBytes - 1) / kMemoryPageBytes;
    bool chained = pages_left > entries;
    uint64_t data_entries = chained ? entries - 1 : pages_left;
    for (uint64_t i = 0; i < data_entries; ++i) {
      uint64_t entry;
      std::memcpy(&entry, page + i * 8, 8);
      if (entry & kOffsetMask) return nvme::kPrpOffsetInvalid;
      uint64_t n = left < kMemoryPageBytes ? left : kMemoryPageBytes;
      if (!Add(dma, entry, n, segments)) return nvme::kDataTransferError;
      left -= n;
    }
    if (chained) {
      std::memcpy(&list, page + (entries - 1) * 8, 8);
      if (list & kOffsetMask) return nvme::kPrpOffsetInvalid;
    }
  }
  return nvme::kSuccess;
}

}  // namespace sim

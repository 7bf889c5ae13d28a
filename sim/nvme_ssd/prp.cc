#include "sim/nvme_ssd/prp.h"

#include <cstring>

#include "sim/nvme_ssd/nvme_defs.h"

namespace sim {
namespace {

constexpr uint64_t kOffsetMask = kMemoryPageBytes - 1;

// Collects the pieces of a transfer. Pieces that follow each other on the
// bus are translated as one range, once: the translation of the host's
// memory may take a lock that all its devices and threads contend for. A
// range that does not translate whole (its pages lie apart in host memory,
// or one is out of reach) is translated page by page, which tells which.
class Collector {
 public:
  Collector(DmaSpace& dma, std::vector<iovec>* segments) : dma_(dma), segments_(segments) {
    segments_->clear();
  }

  bool Add(uint64_t address, uint64_t bytes) {
    if (run_bytes_ != 0 && address == run_start_ + run_bytes_) {
      run_bytes_ += bytes;
      return true;
    }
    if (!Flush()) return false;
    run_start_ = address;
    run_bytes_ = bytes;
    return true;
  }

  // Translates what was added and not yet translated; false when some of it
  // is out of reach.
  bool Flush() {
    uint64_t at = run_start_, left = run_bytes_;
    run_bytes_ = 0;
    if (left == 0) return true;
    if (uint8_t* host = dma_.Translate(at, left)) {
      Append(host, left);
      return true;
    }
    while (left > 0) {
      uint64_t n = kMemoryPageBytes - (at & kOffsetMask);
      if (n > left) n = left;
      uint8_t* host = dma_.Translate(at, n);
      if (host == nullptr) return false;
      Append(host, n);
      at += n;
      left -= n;
    }
    return true;
  }

 private:
  void Append(uint8_t* host, uint64_t bytes) {
    if (!segments_->empty()) {
      iovec& last = segments_->back();
      if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == host) {
        last.iov_len += bytes;
        return;
      }
    }
    segments_->push_back({host, bytes});
  }

  DmaSpace& dma_;
  std::vector<iovec>* segments_;
  uint64_t run_start_ = 0, run_bytes_ = 0;
};

}  // namespace

uint16_t ResolvePrps(DmaSpace& dma, uint64_t prp1, uint64_t prp2, uint64_t bytes,
                     std::vector<iovec>* segments) {
  Collector pieces(dma, segments);
  // The pieces before a bad entry are translated first, so that the status
  // is that of the first fault in the order of the transfer.
  auto fail = [&](uint16_t status) { return pieces.Flush() ? status : nvme::kDataTransferError; };
  if (bytes == 0) return nvme::kSuccess;
  if (prp1 & 0x3) return nvme::kPrpOffsetInvalid;
  uint64_t first = kMemoryPageBytes - (prp1 & kOffsetMask);
  if (first > bytes) first = bytes;
  pieces.Add(prp1, first);
  uint64_t left = bytes - first;
  if (left == 0) return pieces.Flush() ? nvme::kSuccess : nvme::kDataTransferError;
  if (left <= kMemoryPageBytes) {
    if (prp2 & kOffsetMask) return fail(nvme::kPrpOffsetInvalid);
    if (!pieces.Add(prp2, left)) return nvme::kDataTransferError;
    return pieces.Flush() ? nvme::kSuccess : nvme::kDataTransferError;
  }
  // A list: entries from PRP2 to the end of its page; when more pages remain
  // than the page has entries, its last entry points at the next list page.
  uint64_t list = prp2;
  if (list & 0x7) return fail(nvme::kPrpOffsetInvalid);
  while (left > 0) {
    uint64_t entries = (kMemoryPageBytes - (list & kOffsetMask)) / 8;
    const uint8_t* page = dma.Translate(list, entries * 8);
    if (page == nullptr) return fail(nvme::kDataTransferError);
    uint64_t pages_left = (left + kMemoryPageBytes - 1) / kMemoryPageBytes;
    bool chained = pages_left > entries;
    uint64_t data_entries = chained ? entries - 1 : pages_left;
    for (uint64_t i = 0; i < data_entries; ++i) {
      uint64_t entry;
      std::memcpy(&entry, page + i * 8, 8);
      if (entry & kOffsetMask) return fail(nvme::kPrpOffsetInvalid);
      uint64_t n = left < kMemoryPageBytes ? left : kMemoryPageBytes;
      if (!pieces.Add(entry, n)) return nvme::kDataTransferError;
      left -= n;
    }
    if (chained) {
      std::memcpy(&list, page + (entries - 1) * 8, 8);
      if (list & kOffsetMask) return fail(nvme::kPrpOffsetInvalid);
    }
  }
  return pieces.Flush() ? nvme::kSuccess : nvme::kDataTransferError;
}

}  // namespace sim

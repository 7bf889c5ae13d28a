#include "sim/vnvme/vd_transfer.h"

#include <emmintrin.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace vnvme {
namespace {

constexpr uint64_t kBlock = PAGE_SIZE;

// A write's data goes to pages that only the device reads next. Streaming
// stores skip the read of each line that an ordinary store makes first,
// which costs most when the line still lies in the cache of the processor
// that last read the page for the device, and they leave the host's caches
// to its own data. `page` is page-aligned and `bytes` a multiple of 64.
void StreamToPage(uint8_t* page, const uint8_t* from, uint64_t bytes) {
  auto* to = reinterpret_cast<__m128i*>(page);
  const auto* in = reinterpret_cast<const __m128i*>(from);
  for (uint64_t i = 0; i < bytes / 16; i += 4) {
    __m128i a = _mm_loadu_si128(in + i), b = _mm_loadu_si128(in + i + 1);
    __m128i c = _mm_loadu_si128(in + i + 2), d = _mm_loadu_si128(in + i + 3);
    _mm_stream_si128(to + i, a);
    _mm_stream_si128(to + i + 1, b);
    _mm_stream_si128(to + i + 2, c);
    _mm_stream_si128(to + i + 3, d);
  }
}

// Copies `count` blocks between `data` and the pages, a run of pages that
// lie one after another at a time.
void CopyBlocks(uint8_t* data, const PoolPage* pages, uint32_t count, bool to_pages) {
  for (uint32_t i = 0; i < count;) {
    uint32_t run = 1;
    while (i + run < count && pages[i + run].address == pages[i].address + run * kBlock) ++run;
    auto* page = reinterpret_cast<uint8_t*>(pages[i].address);
    if (to_pages)
      StreamToPage(page, data + i * kBlock, run * kBlock);
    else
      std::memcpy(data + i * kBlock, page, run * kBlock);
    i += run;
  }
  // Streaming stores are ordered by no later store: the data is in memory
  // before the command that names it is.
  if (to_pages) _mm_sfence();
}

// One read or write: its pages, one per block and a PRP list page after
// them when more than two (shared with the queue's release, which owns them
// if the command is abandoned), and its command.
struct PagedCommand {
  std::shared_ptr<std::vector<PoolPage>> pages;
  sim::nvme::SubmissionEntry entry{};
};

// Takes the pages of the calling thread's queue, fills them with a write's
// data and builds the command; false when the pool has too few.
bool Prepare(uint32_t drive_group, uint32_t nsid, uint8_t opcode, uint64_t lba, uint32_t count,
             uint8_t* data, PagedCommand* c) {
  c->pages = std::make_shared<std::vector<PoolPage>>(count + (count > 2 ? 1 : 0));
  const PoolPage* page = c->pages->data();
  if (!TakeCommandPages(drive_group, static_cast<uint32_t>(c->pages->size()), c->pages->data()))
    return false;
  if (opcode == sim::nvme::kIoWrite) CopyBlocks(data, page, count, true);
  sim::nvme::SubmissionEntry& e = c->entry;
  e.opcode = opcode;
  e.nsid = nsid;
  e.prp1 = page[0].physical;
  if (count == 2) e.prp2 = page[1].physical;
  if (count > 2) {
    auto* list = reinterpret_cast<uint64_t*>(page[count].address);
    for (uint32_t i = 1; i < count; ++i) list[i - 1] = page[i].physical;
    e.prp2 = page[count].physical;
  }
  e.cdw10 = static_cast<uint32_t>(lba);
  e.cdw11 = static_cast<uint32_t>(lba >> 32);
  e.cdw12 = count - 1;
  return true;
}

// A late completion may still come, into pages the pool must not hand out
// before it: an abandoned command's go back to the pool, not to a queue's
// stock.
std::function<void()> ReleaseToPool(const PagedCommand& c) {
  return [pages = c.pages] { GiveToPool(static_cast<uint32_t>(pages->size()), pages->data()); };
}

// The command has ended: a read's data comes out of the pages, which go back
// to the calling thread's queue (an abandoned command's are the queue's).
void Finish(uint32_t drive_group, uint8_t opcode, uint32_t count, uint8_t* data,
            const PagedCommand& c, const CommandResult& r) {
  if (r.abandoned) return;
  if (!r.timed_out && r.status == 0 && opcode == sim::nvme::kIoRead)
    CopyBlocks(data, c.pages->data(), count, false);
  GiveCommandPages(drive_group, static_cast<uint32_t>(c.pages->size()), c.pages->data());
}

}  // namespace

TransferResult TransferBlocks(uint32_t drive_group, uint32_t nsid, uint8_t opcode, uint64_t lba,
                              uint32_t count, uint8_t* data, std::chrono::milliseconds timeout) {
  TransferResult result;
  if (count == 0 || count > kMaxBlocksPerCommand) {
    result.command.status = sim::nvme::kInvalidField;
    return result;
  }
  PagedCommand c;
  if (!Prepare(drive_group, nsid, opcode, lba, count, data, &c)) {
    result.no_memory = true;
    return result;
  }
  result.command = ExecuteCommand(drive_group, c.entry, timeout, ReleaseToPool(c));
  Finish(drive_group, opcode, count, data, c, result.command);
  return result;
}

bool StartPolledTransfer(uint32_t drive_group, uint32_t nsid, uint8_t opcode, uint64_t lba,
                         uint32_t count, uint8_t* data, std::chrono::milliseconds timeout,
                         std::function<void(const CommandResult&)> done) {
  if (count == 0 || count > kMaxBlocksPerCommand) return false;
  PagedCommand c;
  if (!Prepare(drive_group, nsid, opcode, lba, count, data, &c)) return false;
  auto ended = [drive_group, opcode, count, data, c,
                done = std::move(done)](const CommandResult& r) {
    Finish(drive_group, opcode, count, data, c, r);
    done(r);
  };
  if (SubmitPolledCommand(drive_group, c.entry, timeout, ReleaseToPool(c), std::move(ended)))
    return true;
  GiveCommandPages(drive_group, static_cast<uint32_t>(c.pages->size()), c.pages->data());
  return false;
}

TransferResult DeallocateBlocks(uint32_t drive_group, uint32_t nsid, const BlockRange* ranges,
                                uint32_t count, std::chrono::milliseconds timeout) {
  TransferResult result;
  if (count == 0 || count > kMaxRangesPerCommand) {
    result.command.status = sim::nvme::kInvalidField;
    return result;
  }
  PoolPage page;
  if (!TakeCommandPages(drive_group, 1, &page)) {
    result.no_memory = true;
    return result;
  }
  // Each range: u32 context attributes, u32 length in blocks, u64 first block.
  auto* list = reinterpret_cast<uint8_t*>(page.address);
  std::memset(list, 0, kBlock);
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(list + 16 * i + 4, &ranges[i].blocks, 4);
    std::memcpy(list + 16 * i + 8, &ranges[i].lba, 8);
  }
  sim::nvme::SubmissionEntry e{};
  e.opcode = sim::nvme::kIoDatasetManagement;
  e.nsid = nsid;
  e.prp1 = page.physical;
  e.cdw10 = count - 1;
  e.cdw11 = 1u << 2;  // deallocate
  auto release = [page] { GiveToPool(1, &page); };
  result.command = ExecuteCommand(drive_group, e, timeout, std::move(release));
  if (!result.command.abandoned) GiveCommandPages(drive_group, 1, &page);
  return result;
}

}  // namespace vnvme

// One NVMe read or write of a virtual drive's blocks through pages of the
// kernel library's DMA pool: the data is copied into (or out of) pool pages
// that the command's PRP entries name, one page per 4096-byte block, with a
// PRP list page for more than two. The pages come from the stock of the
// calling thread's queue (TakeCommandPages), the pool's when it has too few.

#ifndef TOLVA_SIM_VNVME_VD_TRANSFER_H_
#define TOLVA_SIM_VNVME_VD_TRANSFER_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "sim/vnvme/vd_queue.h"

namespace vnvme {

// Most blocks one command carries: the first page in PRP1 and one list page.
constexpr uint32_t kMaxBlocksPerCommand = 512;

struct TransferResult {
  bool no_memory = false;  // the pool had no pages for it; nothing was sent
  CommandResult command;
};

// `data` holds count * 4096 bytes; `count` is 1 to kMaxBlocksPerCommand.
TransferResult TransferBlocks(uint32_t drive_group, uint32_t nsid, uint8_t opcode, uint64_t lba,
                              uint32_t count, uint8_t* data, std::chrono::milliseconds timeout);

// The same transfer as a polled command (SubmitPolledCommand): the data of a
// write is in the pages when this returns, and `done` runs from a later
// PollCommands of the calling thread, after a read's data is in `data`.
// False, with nothing sent and `done` not run, when the pool has no pages
// for it or the queue cannot take it at once.
bool StartPolledTransfer(uint32_t drive_group, uint32_t nsid, uint8_t opcode, uint64_t lba,
                         uint32_t count, uint8_t* data, std::chrono::milliseconds timeout,
                         std::function<void(const CommandResult&)> done);

// Most ranges one dataset management command carries (one page of them).
constexpr uint32_t kMaxRangesPerCommand = 256;

struct BlockRange {
  uint64_t lba;
  uint32_t blocks;
};

// One dataset management command that deallocates `ranges` (1 to
// kMaxRangesPerCommand of them).
TransferResult DeallocateBlocks(uint32_t drive_group, uint32_t nsid, const BlockRange* ranges,
                                uint32_t count, std::chrono::milliseconds timeout);

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_VD_TRANSFER_H_

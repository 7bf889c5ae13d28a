#include "sim/vnvme/vd_transfer.h"

#include <cstring>
#include <vector>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace vnvme {
namespace {

constexpr uint64_t kBlock = PAGE_SIZE;

// The NUMA node whose kernel pool gives the commands' pages.
int32_t PoolNode() {
  static const int32_t node = [] {
    static DmaPoolDescription pools;
    if (!NT_SUCCESS(tolva_get_dma_pool(&pools)) || pools.node_count == 0) return 0;
    return static_cast<int32_t>(pools.node_ids[0]);
  }();
  return node;
}

uint64_t Physical(uint64_t system_address) {
  return static_cast<uint64_t>(
      MmGetPhysicalAddress(reinterpret_cast<PVOID>(system_address)).QuadPart);
}

}  // namespace

TransferResult TransferBlocks(uint32_t drive_group, uint32_t nsid, uint8_t opcode, uint64_t lba,
                              uint32_t count, uint8_t* data, std::chrono::milliseconds timeout) {
  TransferResult result;
  if (count == 0 || count > kMaxBlocksPerCommand) {
    result.command.status = sim::nvme::kInvalidField;
    return result;
  }
  const uint32_t page_count = count + (count > 2 ? 1 : 0);
  const int32_t node = PoolNode();
  std::vector<uint64_t> pages(page_count);
  if (!NT_SUCCESS(tolva_alloc_pages(node, page_count, pages.data()))) {
    result.no_memory = true;
    return result;
  }
  auto page = [&](uint32_t i) { return reinterpret_cast<uint8_t*>(pages[i]); };
  if (opcode == sim::nvme::kIoWrite) {
    for (uint32_t i = 0; i < count; ++i) std::memcpy(page(i), data + i * kBlock, kBlock);
  }
  sim::nvme::SubmissionEntry e{};
  e.opcode = opcode;
  e.nsid = nsid;
  e.prp1 = Physical(pages[0]);
  if (count == 2) e.prp2 = Physical(pages[1]);
  if (count > 2) {
    auto* list = reinterpret_cast<uint64_t*>(pages[count]);
    for (uint32_t i = 1; i < count; ++i) list[i - 1] = Physical(pages[i]);
    e.prp2 = Physical(pages[count]);
  }
  e.cdw10 = static_cast<uint32_t>(lba);
  e.cdw11 = static_cast<uint32_t>(lba >> 32);
  e.cdw12 = count - 1;
  auto release = [node, pages]() mutable {
    tolva_free_pages(node, static_cast<uint32_t>(pages.size()), pages.data());
  };
  result.command = ExecuteCommand(drive_group, e, timeout, release);
  if (result.command.abandoned) return result;  // the queue frees the pages later
  if (!result.command.timed_out && result.command.status == 0 && opcode == sim::nvme::kIoRead) {
    for (uint32_t i = 0; i < count; ++i) std::memcpy(data + i * kBlock, page(i), kBlock);
  }
  release();
  return result;
}

TransferResult DeallocateBlocks(uint32_t drive_group, uint32_t nsid, const BlockRange* ranges,
                                uint32_t count, std::chrono::milliseconds timeout) {
  TransferResult result;
  if (count == 0 || count > kMaxRangesPerCommand) {
    result.command.status = sim::nvme::kInvalidField;
    return result;
  }
  const int32_t node = PoolNode();
  uint64_t page = 0;
  if (!NT_SUCCESS(tolva_alloc_pages(node, 1, &page))) {
    result.no_memory = true;
    return result;
  }
  // Each range: u32 context attributes, u32 length in blocks, u64 first block.
  auto* list = reinterpret_cast<uint8_t*>(page);
  std::memset(list, 0, kBlock);
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(list + 16 * i + 4, &ranges[i].blocks, 4);
    std::memcpy(list + 16 * i + 8, &ranges[i].lba, 8);
  }
  sim::nvme::SubmissionEntry e{};
  e.opcode = sim::nvme::kIoDatasetManagement;
  e.nsid = nsid;
  e.prp1 = Physical(page);
  e.cdw10 = count - 1;
  e.cdw11 = 1u << 2;  // deallocate
  auto release = [node, page]() mutable { tolva_free_pages(node, 1, &page); };
  result.command = ExecuteCommand(drive_group, e, timeout, release);
  if (!result.command.abandoned) release();
  return result;
}

}  // namespace vnvme

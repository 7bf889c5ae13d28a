// What the virtual NVMe controller of a drive group and the device code agree
// on beyond the queue-pair records: the depth of the 128 virtual queues, the
// block size of the namespaces, and the namespace table that the virtual
// controller keeps in its doorbell page (after the doorbells of queues 0 to
// 128, which end at byte 1036).
//
// Namespace n (1 to 8) is virtual drive n - 1 of the group. Its entry holds
// the drive's extent in the group; an entry whose block count is 0 is no
// namespace. The controller writes the entry when the drive is created or
// resumed and clears it when the drive is destroyed; the device code reads
// it for every command, so a command for a namespace that is gone fails.

#ifndef TOLVA_ENGINE_GPU_VIRTUAL_CONTROLLER_H_
#define TOLVA_ENGINE_GPU_VIRTUAL_CONTROLLER_H_

#include <cstddef>
#include <cstdint>

namespace tolva::vctrl {

constexpr uint32_t kQueueDepth = 1024;  // entries of every virtual SQ and CQ
constexpr uint32_t kQueues = 128;
constexpr uint32_t kBlockBytes = 4096;  // LBA size of every namespace
constexpr int kBlockShift = 12;
constexpr uint32_t kNamespaces = 8;
constexpr uint32_t kMaxTransferBlocks = 512;  // 2 MiB per command

constexpr size_t kNamespaceTable = 2048;  // byte offset in the doorbell page
struct NamespaceEntry {
  uint64_t first_block;  // first group block of the virtual drive
  uint64_t block_num;    // its length in blocks; 0: no namespace
};
static_assert(sizeof(NamespaceEntry) == 16);

// Byte offsets of queue q's doorbells in the page (stride 4).
constexpr size_t SqTailDoorbell(uint32_t q) {
  return 8u * q;
}
constexpr size_t CqHeadDoorbell(uint32_t q) {
  return 8u * q + 4;
}

}  // namespace tolva::vctrl

#endif  // TOLVA_ENGINE_GPU_VIRTUAL_CONTROLLER_H_

#include "sim/vnvme/drive_queue.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace vnvme {
namespace {

constexpr uint32_t kQueue = 1;
constexpr uint32_t kSqTail = 2 * kQueue;  // doorbell indexes of the queue
constexpr uint32_t kCqHead = 2 * kQueue + 1;
constexpr uint8_t kFlush = 0x00;

struct DriveQueue {
  std::mutex use;  // one command, or one rebinding, at a time
  std::mutex ring;
  std::condition_variable changed;
  bool bound = false;
  uint32_t group = 0;
  uint64_t generation = 0;  // each binding
  uint8_t* sq = nullptr;
  const uint8_t* cq = nullptr;
  uint32_t depth = 0;
  uint32_t tail = 0;
  uint32_t head = 0;
  uint32_t phase = 1;
  uint16_t next_cid = 0;
  std::map<uint16_t, uint16_t> done;  // command id -> NVMe status
};

DriveQueue g_drive_queues[kMaxPhysicalDrives];

// Doorbell `index` of the drive (2q: submission tail, 2q + 1: completion
// head): in the shadow page and, while the drive is registered, in its
// registers.
void WriteDoorbell(uint32_t id, uint32_t index, uint32_t value) {
  if (auto* shadow = reinterpret_cast<uint32_t*>(tolva_blk_get_dbs_vaddr(id)))
    __atomic_store_n(shadow + index, value, __ATOMIC_RELEASE);
  PciNvmeRecord drive{};
  if (tolva_query_pci_nvme_by_id(static_cast<int32_t>(id), &drive) != 0) return;
  if (drive.db_vaddr && drive.db_stride) {
    __atomic_store_n(
        reinterpret_cast<uint32_t*>(drive.db_vaddr + uint64_t{index} * drive.db_stride), value,
        __ATOMIC_RELEASE);
  }
  tolva_release_pci_nvme(&drive);
}

// Takes every new completion entry; call with the ring lock held.
void Reap(uint32_t id, DriveQueue& q) {
  if (!q.bound) return;
  bool moved = false;
  for (;;) {
    auto* word = reinterpret_cast<const uint32_t*>(q.cq + uint64_t{q.head} * 16 + 12);
    uint32_t dw3 = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if ((dw3 >> 16 & 1) != q.phase) break;
    q.done[static_cast<uint16_t>(dw3 & 0xFFFF)] = static_cast<uint16_t>(dw3 >> 17);
    q.head = (q.head + 1) % q.depth;
    if (q.head == 0) q.phase ^= 1;
    moved = true;
  }
  if (!moved) return;
  WriteDoorbell(id, kCqHead, q.head);
  q.changed.notify_all();
}

}  // namespace

void BindDriveQueue(uint32_t kernel_id, uint32_t drive_group) {
  if (kernel_id >= kMaxPhysicalDrives) return;
  DriveQueue& q = g_drive_queues[kernel_id];
  std::lock_guard<std::mutex> use(q.use);
  PciNvmeRecord drive{};
  uint32_t depth = 0;
  if (tolva_query_pci_nvme_by_id(static_cast<int32_t>(kernel_id), &drive) == 0) {
    depth = drive.io_qdepth_shift < 16 ? 1u << drive.io_qdepth_shift : 0;
    tolva_release_pci_nvme(&drive);
  }
  {
    std::lock_guard<std::mutex> ring(q.ring);
    q.sq = reinterpret_cast<uint8_t*>(tolva_pci_get_sq_vaddr(kernel_id, kQueue));
    q.cq = reinterpret_cast<const uint8_t*>(tolva_pci_get_cq_vaddr(kernel_id, kQueue));
    q.depth = depth;
    q.tail = q.head = 0;
    q.phase = 1;
    q.next_cid = 0;
    q.done.clear();
    q.group = drive_group;
    q.bound = q.sq && q.cq && depth >= 2;
    ++q.generation;
    q.changed.notify_all();
  }
  // The shadow page may hold the positions of the queue's last life.
  WriteDoorbell(kernel_id, kSqTail, 0);
  WriteDoorbell(kernel_id, kCqHead, 0);
}

void UnbindDriveQueue(uint32_t kernel_id) {
  if (kernel_id >= kMaxPhysicalDrives) return;
  DriveQueue& q = g_drive_queues[kernel_id];
  std::lock_guard<std::mutex> ring(q.ring);
  q.bound = false;
  ++q.generation;
  q.changed.notify_all();
}

void UnbindAllDriveQueues() {
  for (uint32_t id = 0; id < kMaxPhysicalDrives; ++id) UnbindDriveQueue(id);
}

std::optional<uint16_t> FlushThroughDriveQueue(uint32_t kernel_id,
                                               std::chrono::milliseconds timeout) {
  if (kernel_id >= kMaxPhysicalDrives) return std::nullopt;
  DriveQueue& q = g_drive_queues[kernel_id];
  std::lock_guard<std::mutex> use(q.use);
  PciNvmeRecord drive{};
  if (tolva_query_pci_nvme_by_id(static_cast<int32_t>(kernel_id), &drive) != 0) return std::nullopt;
  uint32_t nsid = drive.nsid;
  tolva_release_pci_nvme(&drive);
  std::unique_lock<std::mutex> ring(q.ring);
  if (!q.bound) return std::nullopt;
  // One command at a time, so an id is free again once the one before has
  // been reaped; one that timed out may still come and is dropped here.
  uint16_t cid = q.next_cid;
  q.next_cid = static_cast<uint16_t>((q.next_cid + 1) % (q.depth - 1));
  q.done.erase(cid);
  uint32_t entry[16] = {};
  entry[0] = kFlush | uint32_t{cid} << 16;
  entry[1] = nsid;
  memcpy(q.sq + uint64_t{q.tail} * sizeof(entry), entry, sizeof(entry));
  q.tail = (q.tail + 1) % q.depth;
  uint32_t tail = q.tail;
  uint64_t generation = q.generation;
  ring.unlock();
  WriteDoorbell(kernel_id, kSqTail, tail);
  ring.lock();
  bool ended = q.changed.wait_for(
      ring, timeout, [&] { return q.generation != generation || q.done.count(cid) != 0; });
  if (!ended || q.generation != generation) return std::nullopt;
  uint16_t status = q.done[cid];
  q.done.erase(cid);
  return status;
}

void DriveQueueRelayed(uint32_t drive_group) {
  for (uint32_t id = 0; id < kMaxPhysicalDrives; ++id) {
    DriveQueue& q = g_drive_queues[id];
    std::lock_guard<std::mutex> ring(q.ring);
    if (q.bound && q.group == drive_group) Reap(id, q);
  }
}

}  // namespace vnvme

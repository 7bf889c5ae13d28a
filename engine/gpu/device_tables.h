// The tables the persistent kernels read, copied into the device image: the
// DMA pool record, the address-offset table, the queue-pair records, the
// node page tables and the BAR1 words. The queue-pair records have a host
// mirror that the drive and drive-group code writes; a launch copies only
// the records that changed.

#ifndef TOLVA_ENGINE_GPU_DEVICE_TABLES_H_
#define TOLVA_ENGINE_GPU_DEVICE_TABLES_H_

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "engine/gpu/dma_space.h"

namespace tolva {

constexpr int kQueuePairRecords = 2592;
constexpr size_t kQueuePairRecordSize = 128;
constexpr int kDriveQueuePairs = 65;     // I/O queues 1..65 of each drive
constexpr int kVirtualQueuePairs = 128;  // queues 1..128 of each drive group
constexpr int kFirstVirtualRecord = 2080;

// Record of I/O queue `queue` (1..65) of the drive with kernel queue-pair id
// `pd_qp_id` (0..31), or -1 outside those ranges.
int drive_qp_index(int pd_qp_id, int queue);
// Record of virtual queue `queue` (1..128) of drive group `dg` (0..3), or -1.
int virtual_qp_index(int dg, int queue);

// The process's host mirror of the 2592 records (331776 bytes); every server
// run fills it with 0xFF, the mark of a free record.
uint8_t* nvme_qps_mirror();
void reset_nvme_qps_mirror();

// Copies the tables into the device image and runs `f81`: 0, -5 (a copy
// failed) or -12 (device memory exhausted); nothing stays allocated on
// failure.
int upload_dma_tables(const std::vector<uint8_t>& pool,
                      const std::array<int64_t, addr_offset::kEntries>& offsets,
                      const Bar1Values& bar1);
// Frees the node page tables and the BAR1 list copy; safe when nothing is
// allocated.
void free_dma_tables();
// Copies the records of `changed` into `nvme_qps`: 0 or -5.
int update_nvme_qps(const std::set<uint32_t>& changed);
// Device allocations the tables hold (tests).
int dma_table_allocations();

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_DEVICE_TABLES_H_

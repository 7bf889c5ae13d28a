/*
 * Maps the driver's shared memory into the process and the GPU, and answers address lookups for
 * it. create_dma_space first fetches the pool record and maps two pools per NUMA node, then
 * fetches the table of preallocated buffers and maps those. A failure at any step just drops the
 * half-built space: the destructor finds what was mapped from the offsets that are not -1 and the
 * entries with a physical address. The getters turn drive, controller and queue numbers into an
 * index of the same table order.
 */
#include "engine/gpu/dma_space.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace tolva {
namespace {

constexpr uint64_t kPage = 4096;

// One part of a BAR1 region: its flag bit and the 64 KiB units it takes.
struct Bar1Part {
  uint32_t flag;
  uint32_t units;
};
constexpr Bar1Part kBar1Parts[] = {{0x1, 1040}, {0x2, 260},  {0x4, 512},  {0x8, 128}, {0x10, 1},
                                   {0x20, 514}, {0x40, 768}, {0x80, 256}, {0x100, 3}};

}  // namespace

// The tests run in ascending order, so each relies on the earlier ones having failed. Index 512 is
// the last 64 KiB queue and 513 the first of 16 KiB. The IPC page comes first because index 0
// would also pass the next test. Mapping and unmapping both take their length from here.
uint64_t prealloc::EntrySize(size_t index) {
  if (index == kIpcPage) return 4096;
  if (index < kVirtualCq) return 65536;
  if (index < kDriveSq) return 16384;
  if (index < kDriveCq) return 32768;
  if (index < kDoorbell) return 8192;
  return 4096;
}

// Adds the units of the parts whose flag is set: 0x194 is 0x100 + 0x80 + 0x10 + 0x4, which gives 3
// + 256 + 1 + 512 = 772 units. Unknown bits add nothing.
uint32_t bar1_region_units(uint32_t flags) {
  uint32_t units = 0;
  for (const Bar1Part& p : kBar1Parts)
    if (flags & p.flag) units += p.units;
  return units;
}

// The names are searched for anywhere in the brand text, and the numbers in them are prefixes that
// cover a whole series. A brand that matches neither list gets the smallest set of parts.
uint32_t bar1_flags_for_processor(const std::string& brand) {
  for (const char* amd : {"Threadripper PRO 39", "Threadripper PRO 59", "EPYC"})
    if (brand.find(amd) != std::string::npos) return 0x1F7;
  for (const char* xeon :
       {"Xeon(R) Platinum 83", "Xeon(R) Gold 63", "Xeon(R) Gold 53", "Xeon(R) Silver 43",
        "Xeon(R) Platinum 84", "Xeon(R) Gold 64", "Xeon(R) Gold 54", "Xeon(R) Silver 44"})
    if (brand.find(xeon) != std::string::npos) return 0x196;
  return 0x194;
}

DMASpace::DMASpace(KernelChannel channel, std::shared_ptr<GPUDevice> gpu)
    : channel_(std::move(channel)),
      gpu_(std::move(gpu)),
      entries_(prealloc::kEntries),
      pool_(kDmaPoolRecordSize) {
  // -1 marks a pool as not mapped, which is what UnmapPools checks. The pool record starts as
  // zeros, so its node count is 0 until the driver fills it.
  offsets_.fill(-1);
}

DMASpace::~DMASpace() {
  UnmapEntries();
  UnmapPools();
}

// Entry i was mapped with EntrySize(i), so the same size goes back. Clearing the entry keeps a
// second call from unmapping it again.
void DMASpace::UnmapEntries() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].physical == 0) continue;
    gpu_->unmap_now(entries_[i].physical, prealloc::EntrySize(i));
    entries_[i] = {};
  }
}

void DMASpace::UnmapPools() {
  uint32_t nodes = pool_record::Field<uint32_t>(pool_, pool_record::kNodeCount);
  // The 128 limit matches the 128 slots of each offset array, whatever count the record states.
  for (uint32_t i = 0; i < nodes && i < 128; ++i) {
    int n = pool_[pool_record::kNodeNumbers + i];
    // The tables are indexed by node number `n`, not by position `i`. The two pools are tested
    // separately because creation may have failed between them.
    if (offsets_[addr_offset::kKernDevice + n] != -1) {
      gpu_->unmap_now(
          pool_record::Field<uint64_t>(pool_, pool_record::kKernBases + 8 * n),
          uint64_t{pool_record::Field<uint32_t>(pool_, pool_record::kKernPages)} * kPage);
      // Resetting both offsets also covers a node number listed twice: the second pass finds -1
      // and skips it.
      offsets_[addr_offset::kKernDevice + n] = offsets_[addr_offset::kKernHost + n] = -1;
    }
    if (offsets_[addr_offset::kGpuDevice + n] != -1) {
      gpu_->unmap_now(
          pool_record::Field<uint64_t>(pool_, pool_record::kGpuBases + 8 * n),
          uint64_t{pool_record::Field<uint32_t>(pool_, pool_record::kGpuPages)} * kPage);
      offsets_[addr_offset::kGpuDevice + n] = offsets_[addr_offset::kGpuHost + n] = -1;
    }
  }
}

std::shared_ptr<DMASpace> create_dma_space(KernelChannel channel, std::shared_ptr<GPUDevice> gpu) {
  // The constructor is private and only this friend may call it, so std::make_shared cannot be
  // used here.
  std::shared_ptr<DMASpace> space(new DMASpace(channel, gpu));
  std::vector<uint8_t>& pool = space->pool_;
  if (ioctl_get_dma_pool(channel, pool.data()) != 0) {
    spdlog::error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  uint32_t nodes = pool_record::Field<uint32_t>(pool, pool_record::kNodeCount);
  for (uint32_t i = 0; i < nodes && i < 128; ++i) {
    int n = pool[pool_record::kNodeNumbers + i];
    uint64_t base = pool_record::Field<uint64_t>(pool, pool_record::kKernBases + 8 * n);
    uint32_t pages = pool_record::Field<uint32_t>(pool, pool_record::kKernPages);
    BufferEntry e = gpu->map_physical(base, uint64_t{pages} * kPage, true);
    if (e.physical == 0) {
      spdlog::error("Failed to map Kern DMA pools from kernel");
      return nullptr;  // the destructor unmaps what was mapped
    }
    // The table holds differences, so adding one to a physical address gives the mapped address.
    // With base 0x100000000 mapped at 0x7f0000000000 the offset is 0x7eff00000000. A mapping below
    // the base gives a negative offset that works the same way.
    space->offsets_[addr_offset::kKernDevice + n] = static_cast<int64_t>(e.device - base);
    space->offsets_[addr_offset::kKernHost + n] = static_cast<int64_t>(e.host - base);
    spdlog::debug(
        "DMA Kern pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device "
        "Address: {:x}",
        n, pages, base, e.host, e.device);
    base = pool_record::Field<uint64_t>(pool, pool_record::kGpuBases + 8 * n);
    pages = pool_record::Field<uint32_t>(pool, pool_record::kGpuPages);
    e = gpu->map_physical(base, uint64_t{pages} * kPage, true);
    if (e.physical == 0) {
      spdlog::error("Failed to map GPU DMA pools from kernel");
      return nullptr;
    }
    space->offsets_[addr_offset::kGpuDevice + n] = static_cast<int64_t>(e.device - base);
    space->offsets_[addr_offset::kGpuHost + n] = static_cast<int64_t>(e.host - base);
    spdlog::debug(
        "DMA GPU pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device "
        "Address: {:x}",
        n, pages, base, e.host, e.device);
  }

  // The driver fills the table with 8-byte physical addresses, one per entry in the order of the
  // prealloc constants.
  std::vector<uint64_t> table(kPreallocTableSize / 8);
  if (ioctl_get_prealloc(channel, table.data()) != 0) {
    spdlog::error("Failed to get DMA addrs from kernel");
    return nullptr;
  }
  for (size_t i = 0; i < prealloc::kEntries; ++i) {
    if (table[i] == 0) continue;  // a buffer the driver did not provide stays empty
    BufferEntry e = gpu->map_physical(table[i], prealloc::EntrySize(i), true);
    if (e.physical == 0) return nullptr;
    space->entries_[i] = e;
  }

  if (gpu->bar1_supported()) {
    // No system hands BAR1 addresses to the driver yet, so a region could
    // never be used: refuse it as the hook's failure would.
    uint32_t units = bar1_region_units(0x194);
    if (units > kMaxBar1Units) {
      spdlog::warn("Insufficient BAR1 window: {}", units);
      return nullptr;
    }
    spdlog::error("Failed to set DMA bar1 addrs to kernel");
    return nullptr;
  }
  return space;
}

// An index past the table, like a buffer the driver did not provide, gives an empty entry, so
// callers can test `physical` for 0.
BufferEntry DMASpace::Entry(size_t index) const {
  return index < entries_.size() ? entries_[index] : BufferEntry{};
}

// Each drive owns 65 consecutive entries and queues count from 1. Drive 31, queue 65 gives 1025 +
// 2015 + 64 = 3104, the last entry before the completion queues. The lookup checks only the
// table's end, so the caller must keep `q` within 1 to 65.
BufferEntry DMASpace::get_pd_sq(int p, int q, bool) const {
  return Entry(prealloc::kDriveSq + p * 65 + (q - 1));
}
BufferEntry DMASpace::get_pd_cq(int p, int q, bool) const {
  return Entry(prealloc::kDriveCq + p * 65 + (q - 1));
}
// Controllers have 128 queues each: controller 3, queue 128 gives 1 + 384 + 127 = 512, just before
// kVirtualCq.
BufferEntry DMASpace::get_vq_sq(int v, int q) const {
  return Entry(prealloc::kVirtualSq + v * 128 + (q - 1));
}
BufferEntry DMASpace::get_vq_cq(int v, int q) const {
  return Entry(prealloc::kVirtualCq + v * 128 + (q - 1));
}
BufferEntry DMASpace::get_pd_doorbell(int p) const {
  return Entry(prealloc::kDoorbell + p);
}
// The controllers' doorbell pages follow those of the 32 drives, so controller 0 is entry 5217.
BufferEntry DMASpace::get_vctrl_doorbell(int v) const {
  return Entry(prealloc::kDoorbell + 32 + v);
}

void DMASpace::refresh_clock_word(bool) {}

}  // namespace tolva

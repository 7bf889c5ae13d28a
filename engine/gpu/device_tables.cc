/*
 * Copies the DMA pool record, address offsets, queue pair records and per-node address tables from
 * host memory into device variables, which then point at buffers allocated here. Those buffers are
 * kept in one process-wide Tables behind a mutex, and a failed upload frees them all. Queue pair
 * records start in a host mirror reached through nvme_qps_mirror(): the full upload copies all of
 * it, and update_nvme_qps copies chosen records again later. The mutex does not cover the mirror,
 * so its users must order their own changes and uploads.
 */
#include "engine/gpu/device_tables.h"

#include <cuda/cuda_runtime_api.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>

#include "engine/gpu/device/device_image.h"

namespace tolva {
namespace {

// 128 pointers of 8 bytes are the 1024 bytes that Upload copies for each pointer table, so the two
// numbers must change together.
constexpr int kNodes = 128;

struct Tables {
  std::mutex mu;
  std::array<void*, kNodes> kern{};
  std::array<void*, kNodes> gpu{};
  void* bar1_list = nullptr;
};

Tables& TablesOf() {
  static Tables t;
  return t;
}

// The caller must hold mu. Each slot is nulled as it is freed, and cudaFree accepts null, so empty
// slots and repeated calls do no harm.
void FreeLocked(Tables& t) {
  for (void*& p : t.kern) cudaFree(std::exchange(p, nullptr));
  for (void*& p : t.gpu) cudaFree(std::exchange(p, nullptr));
  cudaFree(std::exchange(t.bar1_list, nullptr));
}

// A device copy of `bytes` bytes of the host range at `host`: 0, -12 or -5.
int CopyTable(uint64_t host, size_t bytes, void** out) {
  // Passing the caller's slot straight to cudaMalloc records the buffer before the copy is tried,
  // so after a failed copy FreeLocked still finds it.
  if (cudaMalloc(out, bytes) != cudaSuccess) return -12;
  if (cudaMemcpy(*out, reinterpret_cast<const void*>(host), bytes, cudaMemcpyHostToDevice) !=
      cudaSuccess)
    return -5;
  return 0;
}

// Only the address of `symbol` matters: the CUDA runtime uses it to look up the device variable.
bool ToSymbol(const char& symbol, const void* src, size_t n, const char* failure) {
  if (cudaMemcpyToSymbol(&symbol, src, n, 0, cudaMemcpyHostToDevice) == cudaSuccess) return true;
  spdlog::error("{}", failure);
  return false;
}

int Upload(Tables& t, const std::vector<uint8_t>& pool,
           const std::array<int64_t, addr_offset::kEntries>& offsets, const Bar1Values& bar1) {
  if (!ToSymbol(device::dma_pool, pool.data(), kDmaPoolRecordSize,
                "Unable to copy TOLVA_DMA_Pool to device memory"))
    return -5;
  if (!ToSymbol(device::addr_offs, offsets.data(), 4096,
                "Unable to copy dmapool_paddr to device memory"))
    return -5;
  if (!ToSymbol(device::nvme_qps, nvme_qps_mirror(), kQueuePairRecords * kQueuePairRecordSize,
                "Unable to copy nvme_qps to device memory"))
    return -5;

  uint32_t nodes = pool_record::Field<uint32_t>(pool, pool_record::kNodeCount);
  // The difference of two fields counts units of 4096 bytes; widening it to size_t before
  // multiplying keeps large tables from overflowing 32 bits. Fields of 1 and 3 give 8192 bytes.
  size_t kern_bytes =
      size_t{pool_record::Field<uint32_t>(pool, 12) - pool_record::Field<uint32_t>(pool, 4)} * 4096;
  size_t gpu_bytes =
      size_t{pool_record::Field<uint32_t>(pool, 16) - pool_record::Field<uint32_t>(pool, 8)} * 4096;
  for (uint32_t i = 0; i < nodes && i < kNodes; ++i) {
    // Slots are indexed by the node number listed in the pool and not by the loop counter, so
    // numbers may have gaps.
    int n = pool[pool_record::kNodeNumbers + i];
    uint64_t kern = pool_record::Field<uint64_t>(pool, pool_record::kKernTables + 8 * n);
    // The pool's table address plus the node's offset gives the host address to copy from.
    if (int rc = CopyTable(kern + offsets[addr_offset::kKernHost + n], kern_bytes, &t.kern[n]))
      return rc;
    uint64_t gpu = pool_record::Field<uint64_t>(pool, pool_record::kGpuTables + 8 * n);
    if (int rc = CopyTable(gpu + offsets[addr_offset::kGpuHost + n], gpu_bytes, &t.gpu[n]))
      return rc;
  }
  // Copies the arrays of device pointers, so it has to wait until the loop has filled them. The
  // chain stops at the first failure.
  if (!ToSymbol(device::kern_paddr_tbls, t.kern.data(), 1024,
                "Unable to copy kern_apddr_tbls to device memory") ||
      !ToSymbol(device::gpu_paddr_tbls, t.gpu.data(), 1024,
                "Unable to copy gpu_apddr_tbls to device memory") ||
      !ToSymbol(device::bar1_paddr_base, &bar1.paddr_base, 8,
                "Unable to copy bar1_paddr to device memory") ||
      !ToSymbol(device::bar1_gaddr_base, &bar1.gaddr_base, 8,
                "Unable to copy bar1_base to device memory") ||
      !ToSymbol(device::bar1_page_nr, &bar1.page_count, 8,
                "Unable to copy bar1_pgnr to device memory"))
    return -5;
  if (bar1.page_count) {
    if (int rc = CopyTable(reinterpret_cast<uint64_t>(bar1.page_list), bar1.page_count * 8,
                           &t.bar1_list))
      return rc;
  }
  // Sends the value of the pointer, not the list, and so must follow the allocation above.
  if (!ToSymbol(device::bar1_paddr_tbl, &t.bar1_list, 8,
                "Unable to copy bar1_paddr_tbl to device memory") ||
      !ToSymbol(device::bar1_gaddr_pdprp, &bar1.gaddr_pdprp, 8,
                "Unable to copy bar1_pdprp to device memory") ||
      !ToSymbol(device::bar1_gaddr_pdp2p, &bar1.gaddr_pdp2p, 8,
                "Unable to copy bar1_pdp2p to device memory"))
    return -5;
  if (bar1.counter_pages && !ToSymbol(device::bar1_counter_pages, bar1.counter_pages, 24,
                                      "Unable to copy bar1_counter_pages to device memory"))
    return -5;

  void* no_args[] = {nullptr};
  // Launched after all the copies so that the kernel finds the variables filled; the synchronize
  // holds the return until its 4 * 512 threads are done.
  cudaLaunchKernel(device::KernelHandle(&device::f81), dim3(4), dim3(512), no_args, 0, nullptr);
  cudaDeviceSynchronize();
  return 0;
}

}  // namespace

// Queues count from 1 and records from 0, so drive 0, queue 1 is record 0 and drive 1 starts at
// kDriveQueuePairs. Anything out of range gives -1.
int drive_qp_index(int pd_qp_id, int queue) {
  if (pd_qp_id < 0 || pd_qp_id >= 32 || queue < 1 || queue > kDriveQueuePairs) return -1;
  return pd_qp_id * kDriveQueuePairs + (queue - 1);
}

int virtual_qp_index(int dg, int queue) {
  if (dg < 0 || dg >= 4 || queue < 1 || queue > kVirtualQueuePairs) return -1;
  return kFirstVirtualRecord + dg * kVirtualQueuePairs + (queue - 1);
}

uint8_t* nvme_qps_mirror() {
  // Created on first use with every byte 0xFF, the same state reset_nvme_qps_mirror restores. The
  // vector is never resized, so the returned pointer stays valid.
  static std::vector<uint8_t> mirror(kQueuePairRecords * kQueuePairRecordSize, 0xFF);
  return mirror.data();
}

void reset_nvme_qps_mirror() {
  std::memset(nvme_qps_mirror(), 0xFF, kQueuePairRecords * kQueuePairRecordSize);
}

int upload_dma_tables(const std::vector<uint8_t>& pool,
                      const std::array<int64_t, addr_offset::kEntries>& offsets,
                      const Bar1Values& bar1) {
  Tables& t = TablesOf();
  std::lock_guard lock(t.mu);
  // An error can come after some tables were allocated, so everything recorded is released before
  // the code is returned.
  int rc = Upload(t, pool, offsets, bar1);
  if (rc != 0) FreeLocked(t);
  return rc;
}

void free_dma_tables() {
  Tables& t = TablesOf();
  std::lock_guard lock(t.mu);
  FreeLocked(t);
}

int dma_table_allocations() {
  Tables& t = TablesOf();
  std::lock_guard lock(t.mu);
  // Each comparison adds 1 for a live buffer, so the result is 0 after free_dma_tables.
  int n = t.bar1_list != nullptr;
  for (void* p : t.kern) n += p != nullptr;
  for (void* p : t.gpu) n += p != nullptr;
  return n;
}

// The mirror must already hold the new contents, since whole records are copied from it. Indexes
// past the last record are skipped, and a failed copy ends the loop with earlier records already
// updated.
int update_nvme_qps(const std::set<uint32_t>& changed) {
  void* records = nullptr;
  cudaError_t e = cudaGetSymbolAddress(&records, &device::nvme_qps);
  if (e != cudaSuccess) {
    spdlog::error("Unable to get symbol address of nvme_qps, {}", cudaGetErrorString(e));
    return -5;
  }
  for (uint32_t index : changed) {
    if (index >= kQueuePairRecords) continue;
    size_t at = size_t{index} * kQueuePairRecordSize;
    if (cudaMemcpy(static_cast<uint8_t*>(records) + at, nvme_qps_mirror() + at,
                   kQueuePairRecordSize, cudaMemcpyHostToDevice) != cudaSuccess) {
      spdlog::error("cudaMemcpy launch error");
      return -5;
    }
  }
  cudaDeviceSynchronize();
  // Also picks up an error still pending from earlier CUDA calls on this thread, and clears it.
  e = cudaGetLastError();
  if (e != cudaSuccess) {
    spdlog::error("cudaMemcpy result error {}", static_cast<int>(e));
    return -5;
  }
  return 0;
}

}  // namespace tolva

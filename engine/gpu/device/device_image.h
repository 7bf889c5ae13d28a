// The device image as host code names it: the host-side handles of the
// kernels (launched with cudaLaunchKernel) and of the device variables the
// host reads and writes (cudaMemcpyToSymbol and friends). The kernels and
// the variables' storage live on the GPU; sizes are the image's own.

#ifndef TOLVA_ENGINE_GPU_DEVICE_DEVICE_IMAGE_H_
#define TOLVA_ENGINE_GPU_DEVICE_DEVICE_IMAGE_H_

#include <cstddef>
#include <cstdint>

namespace tolva::device {

// Kernels (gpu_queue).
void f78(uint64_t ipc_page, int cpu_count);
void f79(int min_queue_count, int primary_blocks);
void f80();
void f81();
void gpu_nvme_main(int min_queue_count);
void gpu_k2(int cpu_count);
// Kernels (gpu_if), never launched by the host.
void read_ptr(uint32_t* a, uint32_t* b);
void set_dbl(uint32_t* doorbell, uint32_t value);

template <typename F>
const void* KernelHandle(F* kernel) {
  return reinterpret_cast<const void*>(kernel);
}

// Variables (gpu_queue unless noted).
extern const char dma_pool;            // 4264
extern const char addr_offs;           // 4096
extern const char nvme_qps;            // 331776
extern const char kern_paddr_tbls;     // 1024
extern const char gpu_paddr_tbls;      // 1024
extern const char bar1_paddr_base;     // 8
extern const char bar1_gaddr_base;     // 8
extern const char bar1_page_nr;        // 8
extern const char bar1_paddr_tbl;      // 8
extern const char bar1_gaddr_pdprp;    // 8
extern const char bar1_gaddr_pdp2p;    // 8
extern const char bar1_counter_pages;  // 24
extern const char globalPrintfBuffer;  // 8
extern const char printfBufferPtr;     // 8
extern const char printfBufferLength;  // 4
extern const char raid_pool_used;      // 4
extern const char raid_cmd_pool;       // 4210688
extern const char pjob_pool;           // 136314904
extern const char cc_event_nr;         // 4 (gpu_if)
extern const char cc_event_list;       // 65536 (gpu_if)

constexpr size_t kQueueRecordsSize = 331776;  // of nvme_qps
constexpr uint32_t kQueueRecordBytes = 128;   // one queue pair's record in nvme_qps
constexpr size_t kRaidCmdPoolSize = 4210688;
constexpr size_t kParityJobPoolSize = 136314904;
constexpr size_t kCcEventListSize = 65536;
constexpr uint32_t kMaxCcEvents = 8192;
constexpr size_t kPrintfBufferSize = 65536;
constexpr size_t kPrintfRecordSize = 256;
constexpr uint16_t kPrintfMarker = 0xC811;

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_DEVICE_IMAGE_H_

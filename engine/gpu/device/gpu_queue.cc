// Device module gpu_queue: the set-up kernels, the two persistent grids and
// the tables the host fills. Until the data path runs here, the persistent
// kernels are skeletons that keep the IPC page protocol: they read only the
// live drive-group records, stamp their warps' heartbeats, end when the
// requested version differs from the running one or the stop or assertion
// flag is set, and carry out the requests a test posts.

#include <cuda/cuda_registration.h>
#include <cuda/cuda_runtime_api.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "engine/gpu/device/device_image.h"
#include "engine/gpu/device/device_module.h"
#include "engine/gpu/device/skeleton_requests.h"
#include "engine/gpu/ipc_page.h"

namespace tolva::device {

const char dma_pool = 0;
const char addr_offs = 0;
const char nvme_qps = 0;
const char kern_paddr_tbls = 0;
const char gpu_paddr_tbls = 0;
const char bar1_paddr_base = 0;
const char bar1_gaddr_base = 0;
const char bar1_page_nr = 0;
const char bar1_paddr_tbl = 0;
const char bar1_gaddr_pdprp = 0;
const char bar1_gaddr_pdp2p = 0;
const char bar1_counter_pages = 0;
const char globalPrintfBuffer = 0;
const char printfBufferPtr = 0;
const char printfBufferLength = 0;
const char raid_pool_used = 0;
const char raid_cmd_pool = 0;
const char pjob_pool = 0;

void f78(uint64_t, int) {}
void f79(int, int) {}
void f80() {}
void f81() {}
void gpu_nvme_main(int) {}
void gpu_k2(int) {}

namespace {

const char ipc_page_address = 0;   // set by f78
const char skeleton_requests = 0;  // SkeletonRequests
const char applied_sequence = 0;   // u32: the last request sequence carried out

constexpr auto kPoll = std::chrono::milliseconds(2);

uint8_t* IpcPage() {
  uint64_t address = *Var<uint64_t>("ipc_page_address");
  return static_cast<uint8_t*>(sim::cuda::DeviceView(address, ipc::kPageSize));
}

bool ShouldEnd(const uint8_t* page) {
  return ipc::Load<uint64_t>(page, ipc::kRequestedVersion) !=
             ipc::Load<uint64_t>(page, ipc::kRunningVersion) ||
         ipc::AssertedOrStopped(page);
}

// Members of the live records: the only records the kernels read.
int LiveMembers(const uint8_t* page) {
  int members = 0;
  for (int dg = 0; dg < ipc::kDriveGroups; ++dg)
    members += ipc::Load<uint8_t>(
        page, ipc::kLiveRecords + dg * ipc::kRecordSize + ipc::kRecordMemberCount);
  return members;
}

void Printf(const SkeletonRequests& r) {
  uint64_t buffer = *Var<uint64_t>("globalPrintfBuffer");
  if (buffer == 0) return;
  uint64_t* position = Var<uint64_t>("printfBufferPtr");
  uint64_t at = buffer + (*position - buffer) % kPrintfBufferSize;
  auto* record = static_cast<uint8_t*>(sim::cuda::DeviceView(at, kPrintfRecordSize));
  std::memset(record, 0, kPrintfRecordSize);
  const uint16_t header[4] = {kPrintfMarker, 16, 0, 0};  // one argument before the format
  std::memcpy(record, header, sizeof(header));
  const uint32_t size = 4;
  std::memcpy(record + 8, &size, 4);
  std::memcpy(record + 16, &r.printf_arg, 4);
  std::memcpy(record + 24, r.printf_format, strnlen(r.printf_format, sizeof(r.printf_format)));
  *position = buffer + (at - buffer + kPrintfRecordSize) % kPrintfBufferSize;
}

// The one-shot requests of a new sequence number, carried out by block 0 of
// the primary grid.
void CarryOut(uint8_t* page, const SkeletonRequests& r) {
  uint32_t* applied = Var<uint32_t>("applied_sequence");
  if (r.sequence == *applied) return;
  // The host writes the sequence number after the requests it announces.
  std::atomic_thread_fence(std::memory_order_acquire);
  *applied = r.sequence;
  for (int i = 0; i < 32; ++i) {
    if (r.drive_report_valid & (1u << i))
      ipc::Store<int32_t>(page, ipc::kDriveReports + 4 * i, r.drive_report[i]);
    if (r.dma_errors_valid & (1u << i))
      ipc::Store<uint32_t>(page, ipc::kDmaErrorCounts + 4 * i, r.dma_errors[i]);
  }
  if (r.cc_event_count) {
    // Each event is in its slot before the count covers it: the host fetches
    // while the kernels record, and must never read a slot not yet filled.
    std::atomic_ref<uint32_t> count(*Var<uint32_t>("cc_event_nr"));
    uint64_t list = sim::cuda::SymbolAddressByName("cc_event_list");
    for (uint32_t i = 0; i < r.cc_event_count && i < 16; ++i) {
      uint32_t n = count.load(std::memory_order_relaxed);
      if (n >= kMaxCcEvents) break;
      *At<uint64_t>(list + 8 * n) = r.cc_events[i];
      count.store(n + 1, std::memory_order_release);
    }
  }
  if (r.printf_format[0]) Printf(r);
  if (r.assert_flag) ipc::Store<uint32_t>(page, ipc::kAssertWord, 1);
}

// One block of a persistent grid: stamps its warps until told to end.
void Persist(bool primary) {
  size_t stamps = primary ? ipc::kPrimaryStamps : ipc::kSecondaryStamps;
  int warps = primary ? ipc::kPrimaryWarps : ipc::kSecondaryWarps;
  int block = static_cast<int>(sim::cuda::BlockIdx().x);
  for (;;) {
    uint8_t* page = IpcPage();
    if (ShouldEnd(page)) return;
    const auto& requests = *Var<SkeletonRequests>("skeleton_requests");
    uint32_t silenced =
        primary ? requests.silenced_primary[block] : requests.silenced_secondary[block];
    for (int w = 0; w < warps; ++w)
      if (!(silenced & (1u << w))) ipc::Store<uint32_t>(page, stamps + (block * warps + w) * 4, 0);
    if (primary && block == 0) CarryOut(page, requests);
    (void)LiveMembers(page);
    std::this_thread::sleep_for(kPoll);
  }
}

void F78Entry(void** args) {
  if (sim::cuda::BlockIdx().x == 0)
    *Var<uint64_t>("ipc_page_address") = *static_cast<uint64_t*>(args[0]);
}

void NothingEntry(void**) {}

void PrimaryEntry(void**) {
  Persist(true);
}
void SecondaryEntry(void**) {
  Persist(false);
}

void Register(void** image) {
  const size_t f78_params[] = {8, 4};
  const size_t two_ints[] = {4, 4};
  const size_t one_int[] = {4};
  __cudaRegisterFunction(image, KernelHandle(&f78), "f78", F78Entry, 2, f78_params, 0);
  __cudaRegisterFunction(image, KernelHandle(&f79), "f79", NothingEntry, 2, two_ints, 0);
  __cudaRegisterFunction(image, KernelHandle(&f80), "f80", NothingEntry, 0, nullptr, 0);
  __cudaRegisterFunction(image, KernelHandle(&f81), "f81", NothingEntry, 0, nullptr, 0);
  __cudaRegisterFunction(image, KernelHandle(&gpu_nvme_main), "gpu_nvme_main", PrimaryEntry, 1,
                         one_int, 0);
  __cudaRegisterFunction(image, KernelHandle(&gpu_k2), "gpu_k2", SecondaryEntry, 1, one_int, 0);
  struct {
    const char* handle;
    const char* name;
    size_t size;
  } const vars[] = {
      {&dma_pool, "dma_pool", 4264},
      {&addr_offs, "addr_offs", 4096},
      {&nvme_qps, "nvme_qps", 331776},
      {&kern_paddr_tbls, "kern_paddr_tbls", 1024},
      {&gpu_paddr_tbls, "gpu_paddr_tbls", 1024},
      {&bar1_paddr_base, "bar1_paddr_base", 8},
      {&bar1_gaddr_base, "bar1_gaddr_base", 8},
      {&bar1_page_nr, "bar1_page_nr", 8},
      {&bar1_paddr_tbl, "bar1_paddr_tbl", 8},
      {&bar1_gaddr_pdprp, "bar1_gaddr_pdprp", 8},
      {&bar1_gaddr_pdp2p, "bar1_gaddr_pdp2p", 8},
      {&bar1_counter_pages, "bar1_counter_pages", 24},
      {&globalPrintfBuffer, "globalPrintfBuffer", 8},
      {&printfBufferPtr, "printfBufferPtr", 8},
      {&printfBufferLength, "printfBufferLength", 4},
      {&raid_pool_used, "raid_pool_used", 4},
      {&raid_cmd_pool, "raid_cmd_pool", kRaidCmdPoolSize},
      {&pjob_pool, "pjob_pool", kParityJobPoolSize},
      {&ipc_page_address, "ipc_page_address", 8},
      {&skeleton_requests, "skeleton_requests", sizeof(SkeletonRequests)},
      {&applied_sequence, "applied_sequence", 4},
  };
  for (const auto& v : vars) __cudaRegisterVar(image, v.handle, v.name, v.size, 0);
}

const bool kAnnounced = AnnounceModule(Register);

}  // namespace

int PostSkeletonRequests(const SkeletonRequests& requests) {
  // Block 0 carries out a new sequence number's requests as soon as it sees
  // the number, so the number is written only once the requests are in place.
  constexpr size_t kBody = offsetof(SkeletonRequests, silenced_primary);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&requests);
  int e = cudaMemcpyToSymbol(&skeleton_requests, bytes + kBody, sizeof(requests) - kBody, kBody,
                             cudaMemcpyHostToDevice);
  if (e != cudaSuccess) return e;
  return cudaMemcpyToSymbol(&skeleton_requests, &requests.sequence, sizeof(requests.sequence), 0,
                            cudaMemcpyHostToDevice);
}

}  // namespace tolva::device

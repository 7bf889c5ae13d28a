// The GPU IPC page: one 4 KiB page shared by the engine, the GPU kernels and
// the kernel library. Offsets in bytes, little-endian; every field is read
// and written as one aligned word, since the GPU changes it concurrently.

#ifndef TOLVA_ENGINE_GPU_IPC_PAGE_H_
#define TOLVA_ENGINE_GPU_IPC_PAGE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolva::ipc {

constexpr size_t kPageSize = 4096;
constexpr size_t kActivityWord = 0;
constexpr size_t kLiveRecords = 8;
constexpr size_t kStagingRecords = 1160;
constexpr size_t kRecordSize = 288;
constexpr int kDriveGroups = 4;
constexpr size_t kRequestedVersion = 2312;
constexpr size_t kRunningVersion = 2320;
constexpr size_t kDriveReports = 2328;  // u32 per kernel queue-pair id
constexpr size_t kReportedDriveGroup = 2760;
constexpr size_t kPrimaryStamps = 2768;    // block b, warp w at (b * 6 + w) * 4
constexpr size_t kSecondaryStamps = 3248;  // block b, warp w at (b * 32 + w) * 4
constexpr size_t kPrimaryBlockFlags = 3760;
constexpr size_t kSecondaryWarpFlags = 3780;
constexpr size_t kPrimaryBlockCount = 3908;
constexpr size_t kDmaErrorCounts = 3912;  // u32 per drive instance
constexpr size_t kAssertWord = 4040;
constexpr size_t kStopByte = 4044;

constexpr int kMaxPrimaryBlocks = 20;
constexpr int kPrimaryWarps = 6;
constexpr int kSecondaryBlocks = 4;
constexpr int kSecondaryWarps = 32;
constexpr int kDriveInstances = 32;

// Byte 4 of a drive-group record: member count, 0 for an inactive record.
constexpr size_t kRecordMemberCount = 4;
constexpr size_t kRecordCheckByte = 5;

template <typename T>
T Load(const uint8_t* page, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(page) + offset))
      .load(std::memory_order_acquire);
}

template <typename T>
void Store(uint8_t* page, size_t offset, T value) {
  std::atomic_ref<T>(*reinterpret_cast<T*>(page + offset)).store(value, std::memory_order_release);
}

inline bool LiveRecordActive(const uint8_t* page, int dg) {
  return Load<uint8_t>(page, kLiveRecords + dg * kRecordSize + kRecordMemberCount) != 0;
}
inline bool StagingRecordActive(const uint8_t* page, int dg) {
  return Load<uint8_t>(page, kStagingRecords + dg * kRecordSize + kRecordMemberCount) != 0;
}
inline bool AssertedOrStopped(const uint8_t* page) {
  return Load<uint32_t>(page, kAssertWord) != 0 || Load<uint8_t>(page, kStopByte) != 0;
}

}  // namespace tolva::ipc

#endif  // TOLVA_ENGINE_GPU_IPC_PAGE_H_

// NVMe admin commands to drives that Windows' inbox NVMe driver owns, carried
// by the protocol-specific storage property requests, and the NVMe identity of
// a device path. Results are 0 or negative errno-style numbers.

#ifndef TOLVA_ENGINE_PLATFORM_NVME_QUERY_H_
#define TOLVA_ENGINE_PLATFORM_NVME_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolva {

inline constexpr uint64_t NVME_CAP_NS_MANAGEMENT = 0x01;
inline constexpr uint64_t NVME_CAP_DATASET_MANAGEMENT = 0x02;
inline constexpr uint64_t NVME_CAP_DEALLOC_READS_ZERO = 0x04;
inline constexpr uint64_t NVME_CAP_WRITE_ZEROES = 0x08;
inline constexpr uint64_t NVME_CAP_COMPARE = 0x10;
inline constexpr uint64_t NVME_CAP_VOLATILE_WRITE_CACHE = 0x20;

// Request buffer sizes: the property query, its protocol-specific block and
// the data area.
inline constexpr size_t kIdentifyBufferBytes = 4144;
inline constexpr size_t kSmartBufferBytes = 560;
inline constexpr size_t kGetFeatureBufferBytes = 52;
inline constexpr size_t kSetFeatureBufferBytes = 76;

// Handle level: `handle` is an open drive or adapter handle (a Windows HANDLE).
int nvme_identify_controller(void* handle, uint8_t* data /*4096*/);
int nvme_identify_namespace(void* handle, uint32_t nsid, uint8_t* data /*4096*/);
int nvme_query_smart_log(void* handle, uint8_t* log /*512*/);
int nvme_get_feature(void* handle, uint32_t feature, uint32_t cdw11, uint32_t* dword0);
int nvme_set_feature(void* handle, uint32_t feature, uint32_t cdw11);
int nvme_dealloc(void* handle);

// Path level: open the path, run the request(s), close.
int nvme_identify(const std::string& path, uint64_t* caps);
int nvme_get_smart_log(const std::string& path, uint8_t* log /*512*/);
int nvme_get_vwc(const std::string& path, bool* enabled);
int nvme_set_vwc(const std::string& path, bool enable);
int nvme_dealloc_path(const std::string& path);

// The 24-byte controller-limits record of `tolva_os_nvme_get_info`.
struct NvmeCtrlLimits {
  uint32_t reserved0;
  uint32_t mdts;
  uint32_t lba_shift;
  uint32_t mpsmin;
  uint32_t queue_length;  // 0xDEADBEEF: no limits known
  uint32_t reserved1;
};
static_assert(sizeof(NvmeCtrlLimits) == 24);

// NQN, model, serial, firmware, capacity in bytes and transport of the drive
// or adapter at `path`. `limits` (optional) is zeroed with queue length
// 0xDEADBEEF: the inbox path knows no limits.
int tolva_os_nvme_get_info(const std::string& path, std::string* nqn, std::string* model,
                           std::string* serial, std::string* firmware, uint64_t* capacity,
                           std::string* transport, NvmeCtrlLimits* limits = nullptr);

// The NQN of an Identify Controller page: SUBNQN without trailing blanks, or
// the built "nqn.2014.08.org.nvmexpress:" form when SUBNQN is empty or VER 0.
std::string nvme_nqn_of(const uint8_t* identify /*4096*/);

// The storage-adapter interface path of the controller reporting `nqn`
// (trailing blanks ignored) among those owned by the product's driver
// (`owned_by_product`) or the inbox driver. -2 when none does.
int find_nvme_path_by_nqn(const std::string& nqn, std::string* path, bool owned_by_product);

// Checks a returned protocol data descriptor and finds its data: the
// descriptor must read 48/48 and the data (offset counted from byte 8) must lie
// inside the `size` bytes of `buffer` and be at least `min_length` long.
// Returns the data's byte offset in `buffer`, or -1.
long nvme_protocol_data_at(const uint8_t* buffer, size_t size, uint32_t min_length);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_NVME_QUERY_H_

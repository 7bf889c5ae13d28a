/*
 * Reads and sets NVMe drive data through Windows storage control codes, without talking to the
 * drive's queues itself. Request builds a zeroed query, Send passes it in and takes the reply in
 * the same buffer, and the reply's header and offsets are checked before data is copied out. The
 * calls that take a handle do one such exchange; those that take a path open the drive, use them
 * and close it. find_nvme_path_by_nqn joins this to the controller list by identifying each listed
 * drive until one reports the wanted NQN.
 */
#include "engine/platform/nvme_query.h"

#include <windows.h>
#include <winioctl.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "engine/platform/byte_fields.h"
#include "engine/platform/nvme_binding.h"
#include "engine/platform/text.h"

namespace tolva {
namespace {

constexpr uint32_t kProtocolSpecificProperty = 49;  // StorageAdapterProtocolSpecificProperty
constexpr uint32_t kProtocolNvme = 3;
// Counted from byte 8 of the buffer, where the protocol-specific block begins, so the data itself
// starts at byte 48.
constexpr uint32_t kDataOffset = 40;  // from the protocol-specific block
constexpr uint32_t kDescriptorBytes = 48;
constexpr uint32_t kFeatureVolatileWriteCache = 6;

// memcpy avoids an unaligned or aliased write through a cast pointer; the value is stored in the
// machine's byte order.
void PutWord(uint8_t* b, size_t at, uint32_t v) {
  std::memcpy(b + at, &v, 4);
}

// One protocol request buffer, zeroed and filled with the query words.
std::unique_ptr<uint8_t[]> Request(size_t bytes, uint32_t data_type, uint32_t value,
                                   uint32_t sub_value, uint32_t length) {
  // The nothrow form returns null when memory is short, which callers turn into -12 instead of an
  // exception.
  std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[bytes]);
  if (!b) return b;
  std::memset(b.get(), 0, bytes);
  PutWord(b.get(), 0, kProtocolSpecificProperty);
  PutWord(b.get(), 4, 0);
  PutWord(b.get(), 8, kProtocolNvme);
  // The words from byte 8 to 31 form the protocol-specific block. Type 1 asks for an identify
  // page, 2 for a log page and 3 for a feature; `value` and `sub_value` then select which.
  PutWord(b.get(), 12, data_type);
  PutWord(b.get(), 16, value);
  PutWord(b.get(), 20, sub_value);
  PutWord(b.get(), 24, kDataOffset);
  PutWord(b.get(), 28, length);
  return b;
}

bool Send(void* handle, DWORD code, uint8_t* b, size_t bytes) {
  DWORD returned = 0;
  // The reply overwrites the query, so after success the buffer must be read as a descriptor.
  // Offset and length keep their places at bytes 24 and 28.
  return DeviceIoControl(handle, code, b, static_cast<DWORD>(bytes), b, static_cast<DWORD>(bytes),
                         &returned, nullptr);
}

bool HeaderValid(const uint8_t* b) {
  // The first two words of a reply are version and size, both 48. An unanswered query still holds
  // 49 and 0 there and is refused.
  return load_u32(b, 0) == kDescriptorBytes && load_u32(b, 4) == kDescriptorBytes;
}

HANDLE OpenDrive(const std::string& path) {
  std::wstring wide = to_wide(path);
  HANDLE h =
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
  }
  return h;
}

// Keeps the full width, including padding blanks and zero bytes, because these identify fields are
// not terminated.
std::string Field(const uint8_t* b, size_t at, size_t width) {
  return std::string(reinterpret_cast<const char*>(b + at), width);
}

std::string TrimBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

long nvme_protocol_data_at(const uint8_t* buffer, size_t size, uint32_t min_length) {
  // Below 48 bytes the header and the two words read next might not lie inside the buffer.
  if (size < 8 + kDataOffset || !HeaderValid(buffer)) return -1;
  // Held in 64 bits so that the sum below cannot wrap for a huge reported offset. With offset 40
  // and 4096 bytes wanted, the buffer needs at least 8 + 40 + 4096 = 4144 bytes.
  uint64_t offset = load_u32(buffer, 24);
  uint64_t length = load_u32(buffer, 28);
  if (offset < kDataOffset || length < min_length || 8 + offset + min_length > size) return -1;
  return static_cast<long>(8 + offset);
}

int nvme_identify_controller(void* handle, uint8_t* data) {
  // Identify with value 1 selects the controller page; the sub-value is not used for it.
  auto b = Request(kIdentifyBufferBytes, 1, 1, 0, 4096);
  if (!b) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  if (!Send(handle, IOCTL_STORAGE_QUERY_PROPERTY, b.get(), kIdentifyBufferBytes)) {
    spdlog::error("Identify Controller: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  if (!HeaderValid(b.get())) {
    spdlog::error("Get Identify Controller Data - data descriptor header not valid.");
    return -22;
  }
  // The data must lie inside the buffer before the page's fields are read.
  long at = nvme_protocol_data_at(b.get(), kIdentifyBufferBytes, 4096);
  // A page with a zero vendor id or a zero namespace count at byte 516 is taken as empty, even
  // though the request succeeded.
  if (at < 0 || (b[at] == 0 && b[at + 1] == 0) || load_u32(b.get() + at, 516) == 0) {
    spdlog::error("Get Identify Controller Data not valid.");
    return -22;
  }
  std::memcpy(data, b.get() + at, 4096);
  return 0;
}

int nvme_identify_namespace(void* handle, uint32_t nsid, uint8_t* data) {
  // Value 0 selects the namespace page, and the sub-value carries the namespace id.
  auto b = Request(kIdentifyBufferBytes, 1, 0, nsid, 4096);
  if (!b) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  if (!Send(handle, IOCTL_STORAGE_QUERY_PROPERTY, b.get(), kIdentifyBufferBytes)) {
    spdlog::error("Identify Namespace: DeviceIoControl failed");
    return -22;
  }
  if (!HeaderValid(b.get())) {
    spdlog::error("Get Identify Namespace Data - data descriptor header not valid.");
    return -22;
  }
  // The offset may not exceed 40 here and the helper refuses less than 40, so only exactly 40
  // passes and the copy below starts at byte 48.
  if (load_u32(b.get(), 24) > kDataOffset || load_u32(b.get(), 28) < 4096 ||
      nvme_protocol_data_at(b.get(), kIdentifyBufferBytes, 4096) < 0) {
    spdlog::error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(data, b.get() + 8 + load_u32(b.get(), 24), 4096);
  return 0;
}

int nvme_query_smart_log(void* handle, uint8_t* log) {
  // Log page 2 is the SMART and health log, which is 512 bytes long.
  auto b = Request(kSmartBufferBytes, 2, 2, 0, 512);
  if (!b) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  if (!Send(handle, IOCTL_STORAGE_QUERY_PROPERTY, b.get(), kSmartBufferBytes)) {
    spdlog::error("Get SMART: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  if (!HeaderValid(b.get())) {
    spdlog::error("Get SMART Data - data descriptor header not valid.");
    return -22;
  }
  long at = nvme_protocol_data_at(b.get(), kSmartBufferBytes, 512);
  if (at < 0) {
    spdlog::error("Get SMART Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(log, b.get() + at, 512);
  return 0;
}

// A refused request gives -5 and a malformed reply -22, so callers can tell the two apart.
// `*dword0` is set only on success.
int nvme_get_feature(void* handle, uint32_t feature, uint32_t cdw11, uint32_t* dword0) {
  auto b = Request(kGetFeatureBufferBytes, 3, feature, cdw11, 4);
  if (!b) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  if (!Send(handle, IOCTL_STORAGE_QUERY_PROPERTY, b.get(), kGetFeatureBufferBytes)) {
    spdlog::error("nvme_get_feature: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  if (!HeaderValid(b.get())) {
    spdlog::error("nvme_get_featulre: Data descriptor header not valid.");
    return -22;
  }
  // The feature value is not in the data area: it comes back in the descriptor's fixed word at
  // byte 32, so offset and length are only checked for plausibility.
  if (load_u32(b.get(), 24) < kDataOffset || load_u32(b.get(), 28) < 4) {
    spdlog::error(
        "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
        "offset.");
    return -22;
  }
  *dword0 = load_u32(b.get(), 32);
  return 0;
}

int nvme_set_feature(void* handle, uint32_t feature, uint32_t cdw11) {
  auto b = Request(kSetFeatureBufferBytes, 3, feature, cdw11, 4);
  if (!b) {
    spdlog::error("nvme_set_feature: failed to alloc buffer: {}", GetLastError());
    return -12;
  }
  // Uses the set code with the same buffer layout as the query; the value to set travels in the
  // sub-value word.
  if (!Send(handle, IOCTL_STORAGE_SET_PROPERTY, b.get(), kSetFeatureBufferBytes)) {
    spdlog::error("nvme_set_feature: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  if (!HeaderValid(b.get())) {
    spdlog::error("nvme_set_featulre: Data descriptor header not valid.");
    return -22;
  }
  return 0;
}

// The flags name the entire range, so no list of ranges follows the structure and its own size is
// all that is passed.
int nvme_dealloc(void* handle) {
  DEVICE_MANAGE_DATA_SET_ATTRIBUTES a{};
  a.Size = sizeof a;
  a.Action = DeviceDsmAction_Trim;
  a.Flags = 0x80000001;  // entire range, and blocks no file system allocated
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &a, sizeof a, &a, sizeof a,
                       &returned, nullptr)) {
    spdlog::error("nvme_dealloc: DeviceIoControl failed");
    return -22;
  }
  return 0;
}

// `*caps` starts at 0 and collects bits from two pages. If the namespace page fails, the
// controller's bits remain in it along with the error.
int nvme_identify(const std::string& path, uint64_t* caps) {
  *caps = 0;
  HANDLE h = OpenDrive(path);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  std::vector<uint8_t> data(4096);
  int rc = nvme_identify_controller(h, data.data());
  if (rc < 0) {
    spdlog::error("Failed to identify {}: {}", path, rc);
    CloseHandle(h);
    return rc;
  }
  // Byte 256 holds the optional admin commands, byte 520 the optional NVM commands and byte 525
  // the write cache. They must be read now, since the namespace page reuses this buffer.
  if (data[256] & 0x08) *caps |= NVME_CAP_NS_MANAGEMENT;
  if (data[520] & 0x01) *caps |= NVME_CAP_COMPARE;
  if (data[520] & 0x04) *caps |= NVME_CAP_DATASET_MANAGEMENT;
  if (data[520] & 0x08) *caps |= NVME_CAP_WRITE_ZEROES;
  if (data[525] & 0x01) *caps |= NVME_CAP_VOLATILE_WRITE_CACHE;
  rc = nvme_identify_namespace(h, 1, data.data());
  CloseHandle(h);
  if (rc < 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  // The low three bits tell what a deallocated block reads as; only the value 1 means zeros.
  if ((data[33] & 0x07) == 1) *caps |= NVME_CAP_DEALLOC_READS_ZERO;
  return 0;
}

int nvme_get_smart_log(const std::string& path, uint8_t* log) {
  HANDLE h = OpenDrive(path);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  uint8_t page[512];
  int rc = nvme_query_smart_log(h, page);
  CloseHandle(h);
  // The caller's buffer is written only after a full success, so on failure it keeps what it held.
  if (rc == 0) std::memcpy(log, page, 512);
  return rc;
}

int nvme_get_vwc(const std::string& path, bool* enabled) {
  HANDLE h = OpenDrive(path);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  uint32_t dword0 = 0;
  int rc = nvme_get_feature(h, kFeatureVolatileWriteCache, 0, &dword0);
  CloseHandle(h);
  // Any non-zero feature word counts as enabled; `*enabled` is left alone on failure.
  if (rc == 0) *enabled = dword0 != 0;
  return rc;
}

int nvme_set_vwc(const std::string& path, bool enable) {
  HANDLE h = OpenDrive(path);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  int rc = nvme_set_feature(h, kFeatureVolatileWriteCache, enable ? 1 : 0);
  CloseHandle(h);
  return rc;
}

int nvme_dealloc_path(const std::string& path) {
  HANDLE h = OpenDrive(path);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  int rc = nvme_dealloc(h);
  CloseHandle(h);
  return rc;
}

std::string nvme_nqn_of(const uint8_t* id) {
  std::string nqn(reinterpret_cast<const char*>(id + 768),
                  strnlen(reinterpret_cast<const char*>(id + 768), 256));
  nqn = TrimBlanks(nqn);
  // The drive's own NQN is used only if it is not blank and the version word at byte 80 is set.
  // Otherwise a name is built from the ids below.
  if (!nqn.empty() && load_u32(id, 80) != 0) return nqn;
  uint16_t vid, ssvid;
  std::memcpy(&vid, id, 2);
  std::memcpy(&ssvid, id + 2, 2);
  char prefix[64];
  // Vendor ids 0x144d and 0x144d give the ending "144d144d". The prefix is then 27 + 8 = 35
  // characters, well within the buffer; serial and model bring the name to at most 95.
  snprintf(prefix, sizeof prefix, "nqn.2014.08.org.nvmexpress:%04x%04x", vid, ssvid);
  std::string built = std::string(prefix) + Field(id, 4, 20) + Field(id, 24, 40);
  // A zero byte inside the fields ends the text, as the C form would.
  built.resize(std::min(strnlen(built.c_str(), built.size()), size_t{255}));
  return TrimBlanks(built);
}

int tolva_os_nvme_get_info(const std::string& path, std::string* nqn, std::string* model,
                           std::string* serial, std::string* firmware, uint64_t* capacity,
                           std::string* transport, NvmeCtrlLimits* limits) {
  // The limits are optional and are reset before the drive is opened, so they are set even when
  // the call fails.
  if (limits) {
    std::memset(limits, 0, sizeof *limits);
    limits->queue_length = 0xDEADBEEF;
  }
  HANDLE h = OpenDrive(path);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int>(GetLastError());
  std::vector<uint8_t> id(4096);
  int rc = nvme_identify_controller(h, id.data());
  if (rc < 0) {
    CloseHandle(h);
    return rc;
  }
  *nqn = nvme_nqn_of(id.data());
  *model = Field(id.data(), 24, 40);
  *serial = Field(id.data(), 4, 20);
  *firmware = Field(id.data(), 64, 8);
  *transport = "pcie";
  std::vector<uint8_t> ns(4096);
  // The texts above are already written if this fails, but `*capacity` is not. Only namespace 1
  // counts towards the capacity.
  rc = nvme_identify_namespace(h, 1, ns.data());
  CloseHandle(h);
  if (rc < 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  uint64_t nsze;
  std::memcpy(&nsze, ns.data(), 8);
  // The low four bits of byte 26 pick the block format in use. Formats take 4 bytes each from byte
  // 128, with the size exponent in the third: index 1 reads byte 134.
  uint32_t shift = ns[128 + 4 * (ns[26] & 0x0F) + 2];
  // An exponent of 0 is taken as 512-byte blocks, so 1000 blocks give 512000 bytes. One of 64 or
  // more would make the shift undefined and yields 0 instead.
  if (shift == 0) shift = 9;
  *capacity = shift < 64 ? nsze << shift : 0;
  return 0;
}

int find_nvme_path_by_nqn(const std::string& nqn, std::string* path, bool owned_by_product) {
  // nvme_nqn_of trims its result as well, so trailing blanks do not matter on either side.
  std::string wanted = TrimBlanks(nqn);
  std::set<std::string> paths;
  int rc = tolva_os_nvme_list(&paths, owned_by_product);
  if (rc < 0) {
    spdlog::error("tolva_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const std::string& p : paths) {
    std::string found, model, serial, firmware, transport;
    uint64_t capacity = 0;
    // Opens and identifies the drive at each listed path until one matches, so a lookup costs
    // device access. A drive that cannot be read is passed over.
    rc = tolva_os_nvme_get_info(p, &found, &model, &serial, &firmware, &capacity, &transport);
    if (rc < 0) {
      spdlog::debug("tolva_os_nvme_get_info failed: {}", rc);
      continue;
    }
    if (found == wanted) {
      *path = p;
      return 0;
    }
  }
  // Reached when no readable drive matches, also for an empty list; `*path` is then unchanged.
  return -2;
}

}  // namespace tolva

/*
 * Turns each driver operation into a function that lays out a fixed-size payload, sends it
 * synchronously and maps the outcome to a return value. Most calls go through Send, which adds the
 * failure line; the drive query talks to SendControlRequest directly because its line also names
 * the drive. Records pass as raw pointers with no length check, so the caller's buffer must have
 * the full size for that request. No state is kept between calls.
 */
#include "engine/platform/kernel_requests.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

namespace {

// Sends one request; on failure logs `failure` with the error and gives false.
bool Send(const KernelChannel& channel, uint32_t code, const void* payload, uint32_t length, void* out,
          uint32_t out_size, const char* failure) {
  uint32_t error = 0;
  // An empty channel yields a null handle, so the request fails in the system call and takes the
  // same error path as a driver failure.
  void* handle = channel ? channel->native() : nullptr;
  if (SendControlRequest(handle, code, payload, length, out, out_size, &error)) return true;
  // The format text is a parameter, not a constant, so fmt's compile-time check has to be
  // bypassed; each text needs one placeholder, for the error.
  spdlog::error(fmt::runtime(failure), error);
  return false;
}

// The payload is the parameter's own four bytes; its address stays valid because Send returns
// after the request has ended.
int SendU32(const KernelChannel& channel, uint32_t code, uint32_t value, const char* failure) {
  return Send(channel, code, &value, 4, nullptr, 0, failure) ? 0 : -5;
}

// `a` goes to byte 0 and `b` to byte 4, so swapped arguments would reach the driver unnoticed.
int SendPair(const KernelChannel& channel, uint32_t code, uint32_t a, uint32_t b, const char* failure) {
  uint32_t payload[2] = {a, b};
  return Send(channel, code, payload, 8, nullptr, 0, failure) ? 0 : -5;
}

// The NQN in a zero-filled 223-byte field, longer texts cut.
void PutNqn(uint8_t* field, const std::string& nqn) {
  // Writes just the text's bytes, so the caller must pass a zeroed field. A text of 223 bytes or
  // more leaves no terminating zero, and readers must bound their scan.
  memcpy(field, nqn.data(), std::min<size_t>(nqn.size(), kNqnFieldSize));
}

}  // namespace

int ioctl_get_dma_pool(const KernelChannel& channel, void* record) {
  return Send(channel, IOCTL_GET_DMA_POOL, nullptr, 0, record, kDmaPoolRecordSize, "Failed to get DMA pool, error = {}")
             ? 0
             : -5;
}

// Request and answer share a layout of three 64-bit words: address, mapped address, length. The
// middle word goes out as 0 and comes back filled, which is why answer[1] is the result; it stays
// 0, thus null, if the driver writes nothing there.
void* ioctl_map_address(const KernelChannel& channel, uint64_t physical_address, uint64_t length) {
  uint64_t record[3] = {physical_address, 0, length};
  uint64_t answer[3] = {};
  if (!Send(channel, IOCTL_MAP_ADDRESS, record, sizeof(record), answer, sizeof(answer),
            "Failed to map address, error = {}")) {
    return nullptr;
  }
  return reinterpret_cast<void*>(answer[1]);
}

// The caller passes the address and length it mapped with, plus the pointer it got. A failure is
// logged but not reported to the caller.
void ioctl_unmap_address(const KernelChannel& channel, uint64_t physical_address, void* mapped, uint64_t length) {
  uint64_t record[3] = {physical_address, reinterpret_cast<uint64_t>(mapped), length};
  Send(channel, IOCTL_UNMAP_ADDRESS, record, sizeof(record), nullptr, 0, "Failed to unmap address, error = {}");
}

int ioctl_get_prealloc(const KernelChannel& channel, void* table) {
  return Send(channel, IOCTL_GET_PREALLOC, nullptr, 0, table, kPreallocTableSize,
              "Failed to get prealloc memory, error = {}")
             ? 0
             : -5;
}

// The record is both input and answer: the driver reads the NQN at byte 76 and writes its findings
// over the same 384 bytes.
int ioctl_query_pci_nvme(const KernelChannel& channel, void* record) {
  auto* r = static_cast<uint8_t*>(record);
  uint32_t error = 0;
  void* handle = channel ? channel->native() : nullptr;
  if (!SendControlRequest(handle, IOCTL_QUERY_PCI_NVME, r, kDriveQueryRecordSize, r, kDriveQueryRecordSize, &error)) {
    // The NQN may fill all 223 bytes without a zero, so the length is bounded before the text is
    // copied for the log.
    std::string nqn(reinterpret_cast<const char*>(r + 76), strnlen(reinterpret_cast<const char*>(r + 76), kNqnFieldSize));
    spdlog::error("Failed to query pci-nvme {}, error = {}", nqn, error);
    return -5;
  }
  // A completed request can still mean an unknown drive: the capacity at byte 16 is then 0, which
  // gives -12 and no log line.
  uint64_t capacity;
  memcpy(&capacity, r + 16, 8);
  return capacity == 0 ? -12 : 0;
}

int ioctl_pci_nvme_dealloc(const KernelChannel& channel, uint32_t id) {
  return SendU32(channel, IOCTL_PCI_NVME_DEALLOC, id, "IOCTL_PCI_NVME_DEALLOC with error {}");
}

int ioctl_pci_nvme_reset(const KernelChannel& channel, uint32_t dg, uint32_t id) {
  return SendPair(channel, IOCTL_PCI_NVME_RESET, dg, id, "IOCTL_PCI_NVME_RESET with error {}");
}

int ioctl_alloc_id(const KernelChannel& channel) {
  // Starts negative, so a completed request that delivered no id would not look like id 0.
  int32_t id = -1;
  if (!Send(channel, IOCTL_ALLOC_ID, nullptr, 0, &id, 4, "Failed to alloc ID, error = {}")) return -5;
  return id;
}

int ioctl_free_id(const KernelChannel& channel, uint32_t id) {
  return SendU32(channel, IOCTL_FREE_ID, id, "Failed to free ID, error = {}");
}

// Takes the path out of the record, has it translated, and puts the PDO name in its place. The
// name field runs from byte 8 to the end, 8 + 768 = 776.
int ioctl_blk_create(const KernelChannel& channel, void* record,
                     int (*pdo_name_of)(const std::string& path, std::string* name)) {
  auto* r = static_cast<uint8_t*>(record);
  char* name = reinterpret_cast<char*>(r + 8);
  std::string path(name, strnlen(name, 768));
  std::string pdo;
  // A missing callback counts as a failed lookup. On any negative result the record is left as it
  // was, nothing is sent, and the lookup's own code is returned instead of -5.
  int rc = pdo_name_of ? pdo_name_of(path, &pdo) : -2;
  if (rc < 0) {
    spdlog::error("Failed to get PDO name of {}", path);
    return rc;
  }
  // Cleared first so that no tail of a longer path stays behind a shorter name; the copy stops at
  // 767 bytes to keep a closing zero.
  memset(name, 0, 768);
  memcpy(name, pdo.data(), std::min<size_t>(pdo.size(), 767));
  return Send(channel, IOCTL_BLK_CREATE, r, kBlockDriveRecordSize, r, kBlockDriveRecordSize,
              "IOCTL_BLK_CREATE with error {}")
             ? 0
             : -5;
}

int ioctl_blk_destroy(const KernelChannel& channel, uint32_t id) {
  return SendU32(channel, IOCTL_BLK_DESTROY, id, "IOCTL_BLK_DESTROY with error {}");
}

int ioctl_blk_reset(const KernelChannel& channel, uint32_t dg, uint32_t id) {
  return SendPair(channel, IOCTL_BLK_RESET, dg, id, "IOCTL_BLK_RESET with error {}");
}

int ioctl_dg_create(const KernelChannel& channel, const void* record) {
  return Send(channel, IOCTL_DG_CREATE, record, kDriveGroupRecordSize, nullptr, 0, "IOCTL_DG_CREATE with error {}")
             ? 0
             : -5;
}

int ioctl_dg_destroy(const KernelChannel& channel, uint32_t dg) {
  return SendU32(channel, IOCTL_DG_DESTROY, dg, "IOCTL_DG_DESTROY with error {}");
}

int ioctl_vd_create(const KernelChannel& channel, void* record) {
  // The same record is sent and overwritten by the answer, so a caller who needs the original must
  // keep a copy.
  return Send(channel, IOCTL_VD_CREATE, record, kVirtualDriveRecordSize, record, kVirtualDriveRecordSize,
              "IOCTL_VD_CREATE with error {}")
             ? 0
             : -5;
}

int ioctl_vd_destroy(const KernelChannel& channel, uint32_t number) {
  return SendU32(channel, IOCTL_VD_DESTROY, number, "IOCTL_VD_DESTROY with error {}");
}

int ioctl_vd_resume(const KernelChannel& channel, uint32_t number, uint32_t ready) {
  return SendPair(channel, IOCTL_VD_RESUME, number, ready, "IOCTL_VD_RESUME with error {}");
}

int ioctl_get_cpu_nr(const KernelChannel& channel) {
  uint32_t count = 0;
  if (!Send(channel, IOCTL_GET_CPU_NR, nullptr, 0, &count, 4, "Failed to get cpu nr, {}")) return -5;
  return static_cast<int>(count);
}

int ioctl_dg_reset(const KernelChannel& channel, uint32_t dg) {
  return SendU32(channel, IOCTL_DG_RESET, dg, "IOCTL_DG_RESET with error {}");
}

int ioctl_dblfw_setup(const KernelChannel& channel, const void* record) {
  return Send(channel, IOCTL_DBLFW_SETUP, record, 12, nullptr, 0, "IOCTL_DBLFW_SETUP with error {}") ? 0 : -5;
}

int ioctl_dblfw_clear(const KernelChannel& channel, uint32_t id) {
  return SendU32(channel, IOCTL_DBLFW_CLEAR, id, "IOCTL_DBLFW_CLEAR with error {}");
}

int ioctl_get_version(const KernelChannel& channel, std::string* text) {
  char answer[64] = {};
  if (!Send(channel, IOCTL_GET_VERSION, nullptr, 0, answer, sizeof(answer), "IOCTL_GET_VERSION with error {}")) return -5;
  // An answer that fills all 64 bytes has no closing zero, hence the bounded length. On failure
  // `text` is not touched.
  text->assign(answer, strnlen(answer, sizeof(answer)));
  return 0;
}

int ioctl_forcekmem_set(const KernelChannel& channel, const std::string& nqn) {
  uint8_t field[kNqnFieldSize] = {};
  PutNqn(field, nqn);
  return Send(channel, IOCTL_FORCEKMEM_SET, field, sizeof(field), nullptr, 0, "IOCTL_FORCEKMEM_SET with error {}")
             ? 0
             : -5;
}

// Reads type, buffer address and length from the header at bytes 8, 16 and 32; the offset at 24 is
// passed on unread. The type decides which way the data goes.
int ioctl_pci_internal_io(const KernelChannel& channel, const void* header) {
  const auto* h = static_cast<const uint8_t*>(header);
  uint32_t type;
  uint64_t buffer, length;
  memcpy(&type, h + 8, 4);
  memcpy(&buffer, h + 16, 8);
  memcpy(&length, h + 32, 8);
  bool ok;
  if (type == 1) {
    // A write carries its data inside the request: a length of 4096 makes a payload of 40 + 4096 =
    // 4136 bytes.
    std::vector<uint8_t> payload(kInternalIoHeaderSize + length);
    memcpy(payload.data(), h, kInternalIoHeaderSize);
    if (length) memcpy(payload.data() + kInternalIoHeaderSize, reinterpret_cast<const void*>(buffer), length);
    ok = Send(channel, IOCTL_PCI_INTERNAL_IO, payload.data(), static_cast<uint32_t>(payload.size()), nullptr, 0,
              "IOCTL_PCI_INTERNAL_IO with error {}");
  } else if (type == 0) {
    // For a read the header alone is sent and the caller's buffer is the output, so it must stay
    // valid for `length` bytes until the call returns.
    ok = Send(channel, IOCTL_PCI_INTERNAL_IO, h, kInternalIoHeaderSize, reinterpret_cast<void*>(buffer),
              static_cast<uint32_t>(length), "IOCTL_PCI_INTERNAL_IO with error {}");
  } else {
    // Any other type sends the header with no data in either direction.
    ok = Send(channel, IOCTL_PCI_INTERNAL_IO, h, kInternalIoHeaderSize, nullptr, 0,
              "IOCTL_PCI_INTERNAL_IO with error {}");
  }
  return ok ? 0 : -5;
}

int ioctl_set_pd_dg_id(const KernelChannel& channel, const std::string& nqn, uint32_t dg) {
  // The NQN takes bytes 0 to 222, byte 223 stays zero as padding, and the group number sits
  // aligned at 224, 228 bytes in all.
  uint8_t payload[228] = {};
  PutNqn(payload, nqn);
  memcpy(payload + 224, &dg, 4);
  return Send(channel, IOCTL_SET_PD_DG_ID, payload, sizeof(payload), nullptr, 0, "IOCTL_SET_PD_DG_ID with error {}")
             ? 0
             : -5;
}

int ioctl_pci_nvme_ctrler_disable(const KernelChannel& channel, uint32_t id) {
  return SendU32(channel, IOCTL_PCI_NVME_CTRLER_DISABLE, id, "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}");
}

int ioctl_dg_resume(const KernelChannel& channel, const void* record) {
  return Send(channel, IOCTL_DG_RESUME, record, kDriveGroupResumeRecordSize, nullptr, 0,
              "IOCTL_DG_RESUME with error {}")
             ? 0
             : -5;
}

int ioctl_get_test_info(const KernelChannel& channel, uint32_t values[4]) {
  return Send(channel, IOCTL_GET_TEST_INFO, nullptr, 0, values, 16, "IOCTL_GET_TEST_INFO with error {}") ? 0 : -5;
}

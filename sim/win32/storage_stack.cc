/*
 * Answers read, write, flush and control requests for simulated disks, NVMe controllers and
 * volumes from the machine's JSON state. A request reaches Dispatch, which looks up the device or
 * volume again, picks a handler by request kind and control code, and lets that handler complete
 * the request with an error code and a byte count. Changes go back through Machine::Update, so the
 * next request sees them without any cache to refresh. A volume answers a few codes itself and
 * hands the rest to the disk below it when it has exactly one extent. InstallInboxStacks must have
 * run before device opens can find these objects.
 */
#include "sim/win32/storage_stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/machine/device_object.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_builder.h"
#include "sim/machine/nvme_identity.h"

namespace sim::win32 {
namespace {

using nlohmann::json;

constexpr DWORD kSectorBytes = 512;
// Smallest data offset a caller may ask for. It counts from the start of the protocol-specific
// block, not of the buffer, so a smaller value would put the payload on top of that block.
constexpr DWORD kProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);  // 40
constexpr DWORD kFeatureVolatileWriteCache = 6;

// Takes two digits at a time and ignores an odd last one, so "7E5" gives the single byte 7E. A
// pair that doesn't start like a number makes std::stoul throw.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Inverse of Hex for whole bytes: the high nibble comes first, so 0x7E becomes "7E".
std::string HexText(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Instance ids compare without regard to case and the first match wins. The result is a copy, so
// changing it does not change the machine.
std::optional<Device> DeviceOf(const json& state, const std::string& instance_id) {
  for (const auto& d : state.value("devices", json::array())) {
    if (EqualsIgnoreCase(d.value("instance_id", ""), instance_id)) return d.get<Device>();
  }
  return std::nullopt;
}

// Gives an empty object rather than nothing when the disk has no entry, so callers can go straight
// to value() with their defaults.
json DiskEntry(const json& state, const std::string& instance_id) {
  for (const auto& e : state.value("disks", json::array())) {
    if (EqualsIgnoreCase(e.value("device", ""), instance_id)) return e;
  }
  return json::object();
}

// Searching, changing and adding happen inside one Update callback, so `change` works on the entry
// as it is then, not on the copy in a StorageView. `change` runs exactly once, on the existing
// entry or on a new one holding just the device id.
void UpdateDiskEntry(const std::string& instance_id, const std::function<void(json&)>& change) {
  Machine::Current().Update([&](json& state) {
    json& disks = state["disks"];
    // A missing "disks" key comes out of operator[] as null, which has to become an array before
    // the loop and push_back.
    if (!disks.is_array()) disks = json::array();
    for (auto& e : disks) {
      if (EqualsIgnoreCase(e.value("device", ""), instance_id)) {
        change(e);
        return true;
      }
    }
    json e = {{"device", instance_id}};
    change(e);
    disks.push_back(e);
    return true;
  });
}

// Copies `answer` into the caller's output, as much as fits. Windows answers
// a descriptor query with a short buffer with the part that fits.
void Answer(const DeviceRequestPtr& r, const std::vector<uint8_t>& answer) {
  // The byte count reported is what was copied, not the full length. A caller that passes only an
  // 8-byte header for a 67-byte descriptor gets 8 bytes whose size field still says 67, and can
  // retry with that. Handlers that must refuse a short buffer check its size before they get here.
  size_t n = std::min(answer.size(), r->output().size());
  std::memcpy(r->output().data(), answer.data(), n);
  r->Complete(0, n);
}

// The offset is taken before the text is appended, so it points at the first character, counted
// from the start of the descriptor. `offset_field` must not point into `b`, because the insert may
// move the vector's storage.
void PutText(std::vector<uint8_t>& b, DWORD* offset_field, const std::string& text) {
  *offset_field = static_cast<DWORD>(b.size());
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}

// What one storage device is: a disk, or an NVMe controller on the inbox
// driver. Read afresh from the machine on every request.
struct StorageView {
  Device device;
  json disk;                 // the "disks" entry (may be empty)
  std::optional<json> nvme;  // the NVMe SSD behind it
  std::string pci_config;    // its controller's configuration space (machine folder)
  bool is_disk = false;

  // An explicit "size_bytes" wins over the capacity of the NVMe SSD. With neither, the disk has
  // size 0.
  uint64_t Size() const {
    if (disk.contains("size_bytes")) return disk["size_bytes"].get<uint64_t>();
    return nvme ? NvmeCapacityBytes(*nvme) : 0;
  }
  // A "disks" entry may give "block_bytes"; an NVMe namespace has its LBA size.
  uint32_t BlockBytes() const {
    // The NVMe entry stores the block size as a power of two: a shift of 9 gives 512 bytes, 12
    // gives 4096.
    if (disk.contains("block_bytes")) return disk["block_bytes"].get<uint32_t>();
    return nvme ? 1u << nvme->value("lba_shift", 9) : kSectorBytes;
  }
  // An empty result means there is no backing file; Transfer then works without one.
  std::string Backing() const {
    if (disk.contains("backing")) return disk["backing"].get<std::string>();
    return nvme ? nvme->value("backing", "") : "";
  }
};

// Gathers all that a handler needs from one state object. A device that is unknown or not present
// gives no view, which Open reports as not found and Dispatch as not connected.
std::optional<StorageView> ViewOf(const std::string& instance_id) {
  auto state = Machine::Current().State();
  std::optional<Device> d = DeviceOf(*state, instance_id);
  if (!d || !d->present) return std::nullopt;
  StorageView v;
  v.device = *d;
  v.is_disk = d->kind == "disk";
  v.disk = DiskEntry(*state, instance_id);
  // The "nvme" entry and the PCI configuration belong to the controller, which is the parent of a
  // disk but the device itself when the controller was opened.
  std::string controller = v.is_disk ? d->parent : d->instance_id;
  v.nvme = FindNvmeEntry(*state, controller);
  if (std::optional<Device> c = DeviceOf(*state, controller); c && c->pci)
    v.pci_config = c->pci->config_file;
  if (v.nvme && v.is_disk) {
    // Only the inbox NVMe driver presents the namespace as this disk.
    std::optional<Device> parent = DeviceOf(*state, controller);
    // Dropping the entry makes the disk fall back to its "disks" entry for size and identity, and
    // makes DeviceDescriptor report SAS instead of NVMe. A controller opened directly keeps its
    // entry whatever its driver.
    if (!parent || parent->driver.service != kInboxNvmeService) v.nvme.reset();
  }
  return v;
}

// Builds the fixed 40-byte header followed by four NUL-terminated strings that the header refers
// to by offset. With the default texts of a disk that has no NVMe SSD, the vendor (8 characters)
// lies at 40, the product (12) at 49, the revision (3) at 62 and the serial number at 66.
std::vector<uint8_t> DeviceDescriptor(const StorageView& v) {
  std::vector<uint8_t> b(sizeof(STORAGE_DEVICE_DESCRIPTOR) - 1 + 1, 0);
  b.resize(40);
  STORAGE_DEVICE_DESCRIPTOR h{};
  h.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  h.DeviceType = 0;  // direct-access block device
  h.CommandQueueing = TRUE;
  h.BusType = v.nvme ? BusTypeNvme : BusTypeSas;
  // For each text the "disks" entry wins, then the NVMe entry, then a fixed default. The vendor
  // defaults are padded with blanks to 8 characters.
  std::string vendor = v.disk.value("vendor_id", v.nvme ? "NVMe    " : "SIM     ");
  std::string product = v.disk.value(
      "product_id", v.nvme ? v.nvme->value("model", "Simulated NVMe SSD") : "VIRTUAL DISK");
  std::string revision =
      v.disk.value("revision", v.nvme ? v.nvme->value("firmware", "1.0") : "1.0");
  std::string serial = v.disk.value("serial", v.nvme ? v.nvme->value("serial", "") : "");
  PutText(b, &h.VendorIdOffset, vendor);
  PutText(b, &h.ProductIdOffset, product);
  PutText(b, &h.ProductRevisionOffset, revision);
  PutText(b, &h.SerialNumberOffset, serial);
  // The header is copied in last, because the offsets and the total size are known only once the
  // strings are appended.
  h.Size = static_cast<DWORD>(b.size());
  std::memcpy(b.data(), &h, 40);
  return b;
}

// The identifiers of the disk: stored ones, or for an NVMe namespace what the
// inbox driver reports (a T10 vendor id, then the EUI-64).
json Identifiers(const StorageView& v) {
  // Stored identifiers replace the derived ones completely, even when the stored list is empty.
  if (v.disk.contains("identifiers")) return v.disk["identifiers"];
  json ids = json::array();
  if (!v.nvme) return ids;
  // The T10 form wants the vendor in exactly 8 characters, hence the blanks after "NVMe". Model
  // and serial number follow, joined by an underscore.
  std::string t10 = "NVMe    " + v.nvme->value("model", "") + "_" + v.nvme->value("serial", "");
  ids.push_back({{"code_set", 2},
                 {"type", 1},
                 {"association", 0},
                 {"hex", HexText(std::vector<uint8_t>(t10.begin(), t10.end()))}});
  uint64_t index = v.nvme->value("index", 0);
  // The last byte is the SSD's index plus one, so index 0 ends in 01 and index 1 in 02. SSDs with
  // different indexes below 256 therefore get different identifiers.
  std::vector<uint8_t> eui = {0x7E, 0x57, 0x00, 0x00,
                              0x00, 0x00, 0x00, static_cast<uint8_t>(index + 1)};
  ids.push_back({{"code_set", 1}, {"type", 2}, {"association", 0}, {"hex", HexText(eui)}});
  return ids;
}

// Lays out a 12-byte header (version, total size, count) and then one record per identifier.
// Without identifiers the answer is the header alone, with a count of 0.
std::vector<uint8_t> DeviceIdDescriptor(const StorageView& v) {
  std::vector<uint8_t> b(12, 0);
  json ids = Identifiers(v);
  for (const auto& id : ids) {
    std::vector<uint8_t> bytes = Hex(id.value("hex", ""));
    size_t at = b.size();
    // A record is 16 fixed bytes plus the identifier, rounded up to a multiple of 4 so the next
    // record starts aligned. An 8-byte EUI-64 takes (16 + 8 + 3) & ~3 = 24 bytes, a 10-byte
    // identifier takes 28.
    size_t next = (16 + bytes.size() + 3) & ~size_t{3};
    // Growing the vector may move it, so the record is addressed by its index `at` and no pointer
    // is kept from one round to the next. The new bytes are zero, which also fills the padding.
    b.resize(at + next, 0);
    uint32_t code_set = id.value("code_set", 1), type = id.value("type", 0),
             association = id.value("association", 0);
    uint16_t size = static_cast<uint16_t>(bytes.size()), next16 = static_cast<uint16_t>(next);
    std::memcpy(&b[at], &code_set, 4);
    std::memcpy(&b[at + 4], &type, 4);
    std::memcpy(&b[at + 8], &size, 2);
    std::memcpy(&b[at + 10], &next16, 2);
    std::memcpy(&b[at + 12], &association, 4);
    std::memcpy(&b[at + 16], bytes.data(), bytes.size());
  }
  // Filled in after the loop, when the total is known: one EUI-64 record gives 12 + 24 = 36 bytes.
  uint32_t version = sizeof(STORAGE_DEVICE_ID_DESCRIPTOR), total = static_cast<uint32_t>(b.size()),
           count = static_cast<uint32_t>(ids.size());
  std::memcpy(&b[0], &version, 4);
  std::memcpy(&b[4], &total, 4);
  std::memcpy(&b[8], &count, 4);
  return b;
}

// "vwc_enabled" is what NvmeProtocolSet writes, so it takes precedence. Until something has set
// it, the SSD's "volatile_write_cache" decides, and with neither the cache counts as on.
bool VwcEnabled(const json& nvme) {
  return nvme.value("vwc_enabled", nvme.value("volatile_write_cache", true));
}

// Protocol-specific NVMe query: the request's STORAGE_PROTOCOL_SPECIFIC_DATA at
// byte 8; the answer is a STORAGE_PROTOCOL_DATA_DESCRIPTOR whose data follows
// its protocol-specific block at the requested offset.
void NvmeProtocolQuery(const DeviceRequestPtr& r, const StorageView& v) {
  std::span<const uint8_t> in = r->input();
  if (!v.nvme || in.size() < 8 + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA)) {
    r->Complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  STORAGE_PROTOCOL_SPECIFIC_DATA p;
  // Copied out rather than cast, since the input is a plain byte span with no promise of
  // alignment.
  std::memcpy(&p, &in[8], sizeof p);
  // The sum is widened to 64 bits first, because two large DWORD values could wrap round and pass.
  // Offset 40 with length 4096 needs 8 + 40 + 4096 = 4144 bytes of output.
  if (p.ProtocolType != ProtocolTypeNvme || p.ProtocolDataOffset < kProtocolDataOffset ||
      8 + uint64_t{p.ProtocolDataOffset} + p.ProtocolDataLength > r->output().size()) {
    r->Complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  std::vector<uint8_t> data;
  DWORD fixed = 0;
  NvmeIdentity identity;
  try {
    identity = NvmeIdentityFromJson(*v.nvme);
    // The PCI ids come from the controller's configuration space file, so they are filled in only
    // when the machine names one for it.
    if (!v.pci_config.empty())
      ReadNvmePciIds(Machine::Current().HostPath(v.pci_config), *v.nvme, &identity);
  } catch (const std::invalid_argument&) {
    // An SSD the register model would refuse to start answers nothing.
    r->Complete(ERROR_IO_DEVICE, 0);
    return;
  }
  // For identify, the request value selects the structure: 1 is the controller, 0 a namespace. The
  // sub-value is then the namespace id, and only namespace 1 is answered.
  if (p.DataType == NVMeDataTypeIdentify && p.ProtocolDataRequestValue == 1) {
    data = NvmeIdentifyController(identity);
  } else if (p.DataType == NVMeDataTypeIdentify && p.ProtocolDataRequestValue == 0 &&
             p.ProtocolDataRequestSubValue == 1) {
    data = NvmeIdentifyNamespace(identity);
  } else if (p.DataType == NVMeDataTypeLogPage && p.ProtocolDataRequestValue == 2) {
    // Log page 2 is the SMART and health log; other pages are refused as not supported.
    data = NvmeSmartLog(identity);
  } else if (p.DataType == NVMeDataTypeFeature &&
             p.ProtocolDataRequestValue == kFeatureVolatileWriteCache) {
    // The cache state travels in the descriptor's fixed return value, 1 for on and 0 for off, not
    // in the data.
    fixed = VwcEnabled(*v.nvme) ? 1 : 0;
    data.assign(4, 0);
  } else {
    r->Complete(ERROR_NOT_SUPPORTED, 0);
    return;
  }
  if (p.ProtocolDataLength < data.size() && p.DataType != NVMeDataTypeFeature) {
    r->Complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  std::vector<uint8_t> out(r->output().size(), 0);
  STORAGE_PROTOCOL_DATA_DESCRIPTOR d{};
  d.Version = d.Size = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
  d.ProtocolSpecificData = p;
  // The caller's length gives way to the size of what was produced, so a caller that offered more
  // room can tell where the payload ends.
  d.ProtocolSpecificData.ProtocolDataLength = static_cast<DWORD>(data.size());
  d.ProtocolSpecificData.FixedProtocolReturnData = fixed;
  std::memcpy(out.data(), &d, sizeof d);
  std::memcpy(&out[8 + p.ProtocolDataOffset], data.data(), data.size());
  std::memcpy(r->output().data(), out.data(), out.size());
  r->Complete(0, 8 + p.ProtocolDataOffset + data.size());
}

// Sets one feature only, the volatile write cache; other protocols, data types and features are
// refused before anything changes.
void NvmeProtocolSet(const DeviceRequestPtr& r, const StorageView& v) {
  std::span<const uint8_t> in = r->input();
  if (!v.nvme || in.size() < 8 + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA)) {
    r->Complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  STORAGE_PROTOCOL_SPECIFIC_DATA p;
  std::memcpy(&p, &in[8], sizeof p);
  if (p.ProtocolType != ProtocolTypeNvme || p.DataType != NVMeDataTypeFeature ||
      p.ProtocolDataRequestValue != kFeatureVolatileWriteCache) {
    r->Complete(ERROR_NOT_SUPPORTED, 0);
    return;
  }
  std::string device = v.nvme->value("device", "");
  // Bit 0 of the sub-value is the new state: 1 turns the cache on, 0 turns it off, and the other
  // bits are ignored.
  bool enable = (p.ProtocolDataRequestSubValue & 1) != 0;
  // The view holds a copy of the NVMe entry, so the change has to be made in the machine's own
  // list, found again by the controller's id. VwcEnabled reads it on the next query.
  Machine::Current().Update([&](json& state) {
    for (auto& e : state["nvme"]) {
      if (EqualsIgnoreCase(e.value("device", ""), device)) e["vwc_enabled"] = enable;
    }
    return true;
  });
  // The answer is the protocol data descriptor over the caller's buffer.
  STORAGE_PROTOCOL_DATA_DESCRIPTOR d{};
  d.Version = d.Size = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
  d.ProtocolSpecificData = p;
  size_t n = std::min(sizeof d, r->output().size());
  std::memcpy(r->output().data(), &d, n);
  r->Complete(0, n);
}

// The first 8 input bytes are the property id and the query type. Only the standard query is
// served, so asking merely whether a property exists ends in "not supported".
void QueryProperty(const DeviceRequestPtr& r, const StorageView& v) {
  if (r->input().size() < 8) {
    r->Complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  DWORD id = 0, type = 0;
  std::memcpy(&id, r->input().data(), 4);
  std::memcpy(&type, r->input().data() + 4, 4);
  if (type != PropertyStandardQuery) {
    r->Complete(ERROR_NOT_SUPPORTED, 0);
    return;
  }
  // Every descriptor starts with an 8-byte version and size header, and less room than that is
  // useless to the caller. The adapter protocol query is let through because NvmeProtocolQuery
  // checks its output size itself and reports a different error.
  if (r->output().size() < sizeof(STORAGE_DESCRIPTOR_HEADER) &&
      id != StorageAdapterProtocolSpecificProperty) {
    r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
    return;
  }
  switch (id) {
    case StorageDeviceProperty:
      // A controller has no device or identifier descriptor of its own; the break leads to the
      // shared "not supported" below the switch.
      if (!v.is_disk) break;
      return Answer(r, DeviceDescriptor(v));
    case StorageDeviceIdProperty:
      if (!v.is_disk) break;
      return Answer(r, DeviceIdDescriptor(v));
    case StorageDeviceNumaProperty: {
      // A negative node in the device means the node is not known, and Windows has its own value
      // for that.
      STORAGE_DEVICE_NUMA_PROPERTY n{sizeof n, sizeof n,
                                     v.device.numa_node < 0
                                         ? STORAGE_NUMA_NODE_UNKNOWN
                                         : static_cast<DWORD>(v.device.numa_node)};
      std::vector<uint8_t> b(sizeof n);
      std::memcpy(b.data(), &n, sizeof n);
      return Answer(r, b);
    }
    case StorageAdapterProtocolSpecificProperty:
    case StorageDeviceProtocolSpecificProperty:
      return NvmeProtocolQuery(r, v);
  }
  r->Complete(ERROR_NOT_SUPPORTED, 0);
}

void SetDiskAttributes(const DeviceRequestPtr& r, const StorageView& v) {
  SET_DISK_ATTRIBUTES a;
  if (!v.is_disk || r->input().size() < sizeof a) {
    r->Complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  std::memcpy(&a, r->input().data(), sizeof a);
  // The version field must hold the structure's size, and a mask with bits other than offline and
  // read-only is refused whole rather than applied in part.
  if (a.Version != sizeof(SET_DISK_ATTRIBUTES) ||
      (a.AttributesMask & ~(DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY))) {
    r->Complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  const std::string& id = v.device.instance_id;
  UpdateDiskEntry(id, [&](json& e) {
    uint64_t now = e.value("attributes", uint64_t{0});
    // Only bits in the mask change. With read-only (2) already set, mask 1 and attributes 1 give
    // (2 & ~1) | (1 & 1) = 3, so the disk is offline and still read-only. The old value is read
    // inside the update, not from the view.
    e["attributes"] = (now & ~a.AttributesMask) | (a.Attributes & a.AttributesMask);
  });
  // A step is recorded for each bit the mask names, even if its value stays the same. When both
  // are named, read-only comes before offline.
  if (a.AttributesMask & DISK_ATTRIBUTE_READ_ONLY)
    RecordStorageStep(a.Attributes & DISK_ATTRIBUTE_READ_ONLY ? "read-only" : "writable", id);
  if (a.AttributesMask & DISK_ATTRIBUTE_OFFLINE)
    RecordStorageStep(a.Attributes & DISK_ATTRIBUTE_OFFLINE ? "offline" : "online", id);
  r->Complete(0, 0);
}

// The length comes from the buffer the request fills or drains: the output for a read, the input
// for a write.
void Transfer(const DeviceRequestPtr& r, const StorageView& v) {
  bool read = r->kind() == DeviceRequest::Kind::kRead;
  uint64_t length = read ? r->output().size() : r->input().size();
  uint64_t offset = r->offset();
  if (offset % kSectorBytes || length % kSectorBytes || offset + length > v.Size()) {
    r->Complete(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  // Reads still work on a read-only disk. The attribute is the one SetDiskAttributes stores, so it
  // takes effect with the next request.
  if (v.disk.value("attributes", uint64_t{0}) & DISK_ATTRIBUTE_READ_ONLY && !read) {
    r->Complete(ERROR_WRITE_PROTECT, 0);
    return;
  }
  auto state = Machine::Current().State();
  // Recorded before the backing file is touched, so a transfer that then fails to open it still
  // leaves a step, while one refused above leaves none. Reading 4096 bytes at 8192 is noted as
  // "read 4096@8192".
  if (state->value("storage_record_io", false)) {
    RecordStorageStep(
        (read ? "read " : "write ") + std::to_string(length) + "@" + std::to_string(offset),
        v.device.instance_id);
  }
  std::string backing = v.Backing();
  if (backing.empty()) {  // no media behind it: reads give zeros, writes vanish
    if (read) std::memset(r->output().data(), 0, length);
    r->Complete(0, length);
    return;
  }
  // The file is opened for each transfer and never created, so a missing one gives a device error.
  int fd =
      ::open(Machine::Current().HostPath(backing).c_str(), (read ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    r->Complete(ERROR_IO_DEVICE, 0);
    return;
  }
  ssize_t n = read ? ::pread(fd, r->output().data(), length, static_cast<off_t>(offset))
                   : ::pwrite(fd, r->input().data(), length, static_cast<off_t>(offset));
  ::close(fd);
  if (n < 0) {
    r->Complete(ERROR_IO_DEVICE, 0);
    return;
  }
  // The backing file may be shorter than the disk. If 1024 of 4096 bytes come back, the other 3072
  // are zeroed and the read still reports the full length.
  if (read && static_cast<uint64_t>(n) < length) std::memset(r->output().data() + n, 0, length - n);
  r->Complete(0, length);
}

// The disk's counters as its "performance" entry gives them.
void DiskPerformance(const DeviceRequestPtr& r, const StorageView& v) {
  DISK_PERFORMANCE p{};
  if (r->output().size() < sizeof p) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
  json counters = v.disk.value("performance", json::object());
  // The default's type also fixes the type of the result, so the 64-bit and 32-bit counters each
  // need their own helper.
  auto i64 = [&](const char* key) { return counters.value(key, int64_t{0}); };
  auto u32 = [&](const char* key) { return counters.value(key, uint32_t{0}); };
  p.BytesRead.QuadPart = i64("bytes_read");
  p.BytesWritten.QuadPart = i64("bytes_written");
  p.ReadTime.QuadPart = i64("read_time");
  p.WriteTime.QuadPart = i64("write_time");
  p.IdleTime.QuadPart = i64("idle_time");
  p.ReadCount = u32("read_count");
  p.WriteCount = u32("write_count");
  p.QueueDepth = u32("queue_depth");
  p.SplitCount = u32("split_count");
  if (counters.contains("query_time")) {
    p.QueryTime.QuadPart = i64("query_time");
  } else {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME holds the time in two 32-bit halves. The high one is widened before the shift,
    // since shifting a DWORD by 32 is undefined.
    p.QueryTime.QuadPart =
        static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  }
  p.StorageDeviceNumber = v.device.disk_number.value_or(0);
  std::string manager = counters.value("manager", "PhysDisk");
  // The name field holds 8 characters, which "PhysDisk" fills exactly, leaving no terminator.
  // Longer names are cut. Going through unsigned char keeps bytes of 0x80 and above from being
  // sign-extended.
  for (size_t i = 0; i < manager.size() && i < 8; ++i)
    p.StorageManagerName[i] = static_cast<unsigned char>(manager[i]);
  std::vector<uint8_t> b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  Answer(r, b);
}

// Serves both disks and controllers and keeps nothing but the instance id. Because it has no state
// of its own, VolumeDevice can make a temporary one for a single request.
class StorageDevice : public DeviceObject {
 public:
  explicit StorageDevice(std::string instance_id) : instance_id_(std::move(instance_id)) {}

  uint32_t Open(uint32_t, uint32_t) override {
    return ViewOf(instance_id_) ? 0 : ERROR_FILE_NOT_FOUND;
  }

  void Dispatch(const DeviceRequestPtr& r) override {
    std::optional<StorageView> v = ViewOf(instance_id_);
    if (!v) return r->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
    if (r->kind() == DeviceRequest::Kind::kRead || r->kind() == DeviceRequest::Kind::kWrite) {
      // A controller has no data to read or write; transfers go to the disk below it.
      if (!v->is_disk) return r->Complete(ERROR_INVALID_FUNCTION, 0);
      return Transfer(r, *v);
    }
    // Nothing waits to be flushed, since each write goes to the backing file before its request
    // completes.
    if (r->kind() == DeviceRequest::Kind::kFlush) return r->Complete(0, 0);
    switch (r->control_code()) {
      case IOCTL_STORAGE_QUERY_PROPERTY:
        return QueryProperty(r, *v);
      case IOCTL_STORAGE_SET_PROPERTY:
        return NvmeProtocolSet(r, *v);
      case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        if (!v->device.disk_number) break;
        // Partition number 0 stands for the whole disk. A device without a disk number falls to
        // the "invalid function" at the end.
        STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, *v->device.disk_number, 0};
        std::vector<uint8_t> b(sizeof n);
        std::memcpy(b.data(), &n, sizeof n);
        if (r->output().size() < sizeof n) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        return Answer(r, b);
      }
      case IOCTL_DISK_GET_LENGTH_INFO: {
        if (!v->is_disk) break;
        if (r->output().size() < 8) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        uint64_t size = v->Size();
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &size, 8);
        return Answer(r, b);
      }
      case IOCTL_STORAGE_READ_CAPACITY: {
        STORAGE_READ_CAPACITY c{};
        if (!v->is_disk) break;
        if (r->output().size() < sizeof c) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        // The record goes in as the input too (one system buffer); its version must fit.
        if (r->input().size() >= 4) std::memcpy(&c.Version, r->input().data(), 4);
        // An input too short to hold a version is accepted and counts as no version given; one
        // that is there must equal the structure's size.
        if (r->input().size() >= 4 && c.Version != sizeof c)
          return r->Complete(ERROR_INVALID_PARAMETER, 0);
        c.Version = sizeof c;
        c.Size = sizeof c;
        c.BlockLength = v->BlockBytes();
        c.DiskLength.QuadPart = static_cast<int64_t>(v->Size());
        // An entry can set "block_bytes" to 0, which would otherwise divide by zero. A disk of 1
        // MiB with 4096-byte blocks reports 256.
        c.NumberOfBlocks.QuadPart =
            c.BlockLength == 0 ? 0 : static_cast<int64_t>(v->Size() / c.BlockLength);
        std::vector<uint8_t> b(sizeof c);
        std::memcpy(b.data(), &c, sizeof c);
        return Answer(r, b);
      }
      case IOCTL_DISK_SET_DISK_ATTRIBUTES:
        return SetDiskAttributes(r, *v);
      case IOCTL_DISK_GET_DISK_ATTRIBUTES: {
        if (!v->is_disk) break;
        GET_DISK_ATTRIBUTES a{sizeof a, 0, v->disk.value("attributes", uint64_t{0})};
        if (r->output().size() < sizeof a) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        std::vector<uint8_t> b(sizeof a);
        std::memcpy(b.data(), &a, sizeof a);
        return Answer(r, b);
      }
      case IOCTL_DISK_PERFORMANCE:
        if (!v->is_disk) break;
        return DiskPerformance(r, *v);
      case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
        if (!v->is_disk) break;
        // Only the step is recorded; the backing file keeps its contents.
        RecordStorageStep("layout deleted", instance_id_);
        return r->Complete(0, 0);
      case IOCTL_DISK_SET_CACHE_INFORMATION: {
        DISK_CACHE_INFORMATION c;
        if (!v->is_disk || r->input().size() < sizeof c)
          return r->Complete(ERROR_INVALID_PARAMETER, 0);
        std::memcpy(&c, r->input().data(), sizeof c);
        // Kept as "write_cache" in the disk's entry, apart from the "vwc_enabled" that NVMe
        // feature queries report, so changing one leaves the other alone.
        UpdateDiskEntry(instance_id_,
                        [&](json& e) { e["write_cache"] = c.WriteCacheEnabled != 0; });
        RecordStorageStep(c.WriteCacheEnabled ? "write-cache on" : "write-cache off", instance_id_);
        return r->Complete(0, 0);
      }
      case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: {
        DEVICE_MANAGE_DATA_SET_ATTRIBUTES m;
        if (r->input().size() < sizeof m) return r->Complete(ERROR_INVALID_PARAMETER, 0);
        std::memcpy(&m, r->input().data(), sizeof m);
        // Only a trim of the whole disk is accepted; a request that lists ranges is refused. The
        // trim is recorded and the backing file is left as it is.
        if (m.Action != DeviceDsmAction_Trim || !(m.Flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE))
          return r->Complete(ERROR_NOT_SUPPORTED, 0);
        RecordStorageStep("deallocate", instance_id_);
        return r->Complete(0, 0);
      }
    }
    // Reached by unknown control codes and by the cases above that break because the device is of
    // the wrong kind or lacks a disk number.
    r->Complete(ERROR_INVALID_FUNCTION, 0);
  }

 private:
  const std::string instance_id_;
};

// ---- volumes ----

std::string VolumeKey(std::string name) {
  // Brings the spellings of a volume name to one form by cutting a trailing backslash and whatever
  // stands before "Volume{". "\\?\Volume{GUID}\" becomes "Volume{GUID}"; a name without that part
  // loses only the backslash.
  if (!name.empty() && name.back() == '\\') name.pop_back();
  size_t brace = name.find("Volume{");
  return brace == std::string::npos ? name : name.substr(brace);
}

std::optional<json> VolumeEntry(const std::string& name) {
  auto state = Machine::Current().State();
  for (const auto& v : state->value("volumes", json::array())) {
    // Both sides are normalised, so the stored name and the one used to open the volume may differ
    // in prefix, trailing backslash and case.
    if (EqualsIgnoreCase(VolumeKey(v.value("name", "")), VolumeKey(name))) return v;
  }
  return std::nullopt;
}

class VolumeDevice : public DeviceObject {
 public:
  explicit VolumeDevice(std::string name) : name_(std::move(name)) {}

  uint32_t Open(uint32_t, uint32_t) override {
    return VolumeEntry(name_) ? 0 : ERROR_FILE_NOT_FOUND;
  }

  void Dispatch(const DeviceRequestPtr& r) override {
    std::optional<json> v = VolumeEntry(name_);
    if (!v) return r->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
    json extents = v->value("extents", json::array());
    // Volumes take control requests only; reads, writes and flushes are refused, even when the
    // volume lies on a single disk.
    if (r->kind() != DeviceRequest::Kind::kControl) return r->Complete(ERROR_INVALID_FUNCTION, 0);
    switch (r->control_code()) {
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
        return Extents(r, extents);
      case FSCTL_LOCK_VOLUME:
        // Lock, dismount and unlock only leave a step. No lock state is kept, so an unlock
        // succeeds without an earlier lock.
        RecordStorageStep("lock", name_);
        return r->Complete(0, 0);
      case FSCTL_DISMOUNT_VOLUME:
        RecordStorageStep("dismount", name_);
        return r->Complete(0, 0);
      case FSCTL_UNLOCK_VOLUME:
        RecordStorageStep("unlock", name_);
        return r->Complete(0, 0);
    }
    // A volume on one disk passes storage queries down to that disk.
    if (extents.size() == 1) {
      if (auto disk = Machine::Current().FindDiskByNumber(extents[0].value("disk", 0u))) {
        // The temporary device is enough because Dispatch completes the request before it returns.
        // If it ever finished later, the device would have to outlive this statement. A volume
        // with several extents has no single disk to ask and falls through to the error.
        return StorageDevice(disk->instance_id).Dispatch(r);
      }
    }
    r->Complete(ERROR_INVALID_FUNCTION, 0);
  }

 private:
  static void Extents(const DeviceRequestPtr& r, const json& extents) {
    // The extents start at byte 8, after the 4-byte count and 4 bytes of padding, and take 24
    // bytes each. Two extents need 8 + 48 = 56 bytes.
    size_t needed = 8 + extents.size() * sizeof(DISK_EXTENT);
    if (r->output().size() < sizeof(VOLUME_DISK_EXTENTS))
      return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
    // The structure always includes room for one extent, so a volume with none still answers 32
    // bytes with a count of 0.
    std::vector<uint8_t> b(std::max(needed, sizeof(VOLUME_DISK_EXTENTS)), 0);
    uint32_t count = static_cast<uint32_t>(extents.size());
    std::memcpy(b.data(), &count, 4);
    for (size_t i = 0; i < extents.size(); ++i) {
      DISK_EXTENT e{};
      e.DiskNumber = extents[i].value("disk", 0u);
      e.StartingOffset.QuadPart = extents[i].value("offset", int64_t{0});
      e.ExtentLength.QuadPart = extents[i].value("length", int64_t{0});
      std::memcpy(&b[8 + i * sizeof e], &e, sizeof e);
    }
    // The count is the full number even when the extents don't fit, so a caller with 32 bytes and
    // a volume of two extents can work out that it needs 56.
    if (r->output().size() < needed) {
      // The count and the first extent, and "more data".
      std::memcpy(r->output().data(), b.data(), sizeof(VOLUME_DISK_EXTENTS));
      return r->Complete(ERROR_MORE_DATA, sizeof(VOLUME_DISK_EXTENTS));
    }
    Answer(r, b);
  }

  const std::string name_;
};

// Disks, and NVMe controllers that no started driver image serves (the inbox
// driver; or, while no image of the product's miniport runs in this process,
// Storport answering protocol queries from the controller's identity data).
bool IsInboxStack(const Device& d) {
  return d.kind == "disk" || d.kind == "nvme";
}

}  // namespace

void InstallInboxStacks() {
  // The initialiser of a function-local static runs once, even when several threads make the first
  // call together, so the stacks are registered a single time.
  static const bool installed = [] {
    DeviceObjects::Instance().SetInboxStacks(
        [](const Device& d, const DeviceInterface*) -> std::shared_ptr<DeviceObject> {
          if (!IsInboxStack(d)) return nullptr;
          return std::make_shared<StorageDevice>(d.instance_id);
        },
        [](std::string_view name) -> std::shared_ptr<DeviceObject> {
          std::string n(name);
          // The prefix must be at the very start, in any case of letters, so the name has to
          // arrive without a leading "\\?\".
          if (n.size() < 7 || !EqualsIgnoreCase(n.substr(0, 7), "Volume{")) return nullptr;
          // VolumeDevice looks the volume up again in Open and on each request, because the
          // machine may change after this point.
          if (!VolumeEntry(n)) return nullptr;
          return std::make_shared<VolumeDevice>(n);
        });
    return true;
  }();
  (void)installed;
}

void RecordStorageStep(const std::string& step, const std::string& target) {
  Machine::Current().Update([&](json& state) {
    // A missing "storage_steps" is null here, and push_back turns it into an array. Steps stay in
    // the order they were recorded.
    state["storage_steps"].push_back({{"step", step}, {"target", target}});
    return true;
  });
}

}  // namespace sim::win32

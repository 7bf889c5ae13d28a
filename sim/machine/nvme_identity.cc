/*
 * Turns one SSD's entry in the machine's JSON document into the byte pages an NVMe drive answers
 * Identify and SMART log requests with. An entry is first read into an NvmeIdentity, whose vendor
 * ids may then be filled from the PCI configuration space. The page builders take that identity by
 * const reference and return a new zero-filled page, so bytes they don't set read as zero. The
 * subsystem NQN links several of them: it appears in the controller page and is hashed into the
 * namespace GUID. No state is kept between calls.
 */
#include "sim/machine/nvme_identity.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/machine/device_tree.h"
#include "sim/machine/pci_config.h"

namespace sim {
namespace {

using nlohmann::json;

// The type of `value` decides how many bytes are written, so literals need an explicit type: a
// plain 1 would write four bytes and spill into the next field. Bytes go out in host order, which
// matches NVMe's little-endian layout on a little-endian host. Nothing checks that the value fits
// in the page.
template <typename T>
void Put(std::vector<uint8_t>& page, size_t at, T value) {
  std::memcpy(&page[at], &value, sizeof value);
}

// An NVMe text field: ASCII, blank padded, not terminated.
void PutText(std::vector<uint8_t>& page, size_t at, size_t width, const std::string& text) {
  // Text longer than the field is cut at `width`; shorter text is filled up with blanks.
  for (size_t i = 0; i < width; ++i) page[at + i] = i < text.size() ? text[i] : ' ';
}

// "1.4" or "1.4.0" to the VS register's form; a number is the register as is.
uint32_t Version(const json& value) {
  if (value.is_number()) return value.get<uint32_t>();
  std::string text = value.get<std::string>();
  unsigned major = 0, minor = 0, tertiary = 0;
  int n = std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &tertiary);
  // At least major and minor are required, and each part must fit its bit field. "1.4" leaves
  // tertiary at 0 and gives 0x00010400; "1" alone throws.
  if (n < 2 || major == 0 || major > 0xFFFF || minor > 0xFF || tertiary > 0xFF)
    throw std::invalid_argument("NVMe version \"" + text + "\" is not major.minor[.tertiary]");
  return major << 16 | minor << 8 | tertiary;
}

// The seed alters the starting value, so one text yields two different 64-bit halves for a GUID.
uint64_t Fnv1a(const std::string& text, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A namespace GUID that stays the same for the same SSD.
void PutNamespaceGuid(std::vector<uint8_t>& page, size_t at, const NvmeIdentity& id) {
  // The GUID follows the NQN: when that is generated, a changed serial or model also changes the
  // GUID.
  std::string nqn = NvmeSubsystemNqn(id);
  Put(page, at, Fnv1a(nqn, 1));
  Put(page, at + 8, Fnv1a(nqn, 2));
}

// 128-bit counters of the SMART page: the low 64 bits are enough here.
void Put128(std::vector<uint8_t>& page, size_t at, uint64_t value) {
  // The upper eight bytes are left alone, relying on the page having been zero-filled.
  Put(page, at, value);
}

// Data units are thousands of 512-byte units, rounded up.
uint64_t DataUnits(uint64_t bytes) {
  // Both divisions round up: 512000 bytes are 1 unit, 512001 bytes are 2, and 0 stays 0.
  uint64_t units = (bytes + 511) / 512;
  return (units + 999) / 1000;
}

// Packed as Version() packs them, so versions compare as plain integers.
constexpr uint32_t kVersion1_2_1 = 0x00010201;
constexpr uint32_t kVersion1_3 = 0x00010300;
constexpr uint32_t kVersion1_4 = 0x00010400;

}  // namespace

// A key absent from `entry` keeps the value `id` already holds, so an entry can be laid over
// defaults. A value of the wrong JSON type throws, leaving the fields read before it changed.
void ReadNvmeIdentity(const json& entry, NvmeIdentity* id) {
  id->model = entry.value("model", id->model);
  id->serial = entry.value("serial", id->serial);
  id->firmware = entry.value("firmware", id->firmware);
  id->nqn = entry.value("nqn", id->nqn);
  id->pci_vendor = entry.value("pci_vendor", id->pci_vendor);
  id->pci_subsystem_vendor = entry.value("pci_subsystem_vendor", id->pci_subsystem_vendor);
  if (auto it = entry.find("version"); it != entry.end()) id->version = Version(*it);
  id->capacity_bytes = entry.value("capacity_bytes", id->capacity_bytes);
  id->lba_shift = entry.value("lba_shift", id->lba_shift);
  id->mdts = entry.value("mdts", id->mdts);
  id->namespaces = entry.value("namespaces", id->namespaces);
  id->volatile_write_cache = entry.value("volatile_write_cache", id->volatile_write_cache);
  id->security = entry.value("security", id->security);
  // Kept unset when absent, so that NvmeIdentifyController can derive it from `security`.
  if (auto it = entry.find("oacs"); it != entry.end()) id->oacs = it->get<uint16_t>();
  id->oncs = entry.value("oncs", id->oncs);
  id->dlfeat = entry.value("dlfeat", id->dlfeat);
  id->dmrl = entry.value("dmrl", id->dmrl);
  id->dmrsl = entry.value("dmrsl", id->dmrsl);
  json smart = entry.value("smart", json::object());
  NvmeIdentity::Smart& s = id->smart;
  s.critical_warning = smart.value("critical_warning", s.critical_warning);
  s.temperature_k = smart.value("temperature_k", s.temperature_k);
  s.available_spare = smart.value("available_spare", s.available_spare);
  s.spare_threshold = smart.value("spare_threshold", s.spare_threshold);
  s.percentage_used = smart.value("percentage_used", s.percentage_used);
}

NvmeIdentity NvmeIdentityFromJson(const json& entry) {
  NvmeIdentity id;
  ReadNvmeIdentity(entry, &id);
  return id;
}

// An id given in the entry wins over configuration space, and a failed read leaves `id` as it was.
void ReadNvmePciIds(const std::filesystem::path& config_file, const json& entry, NvmeIdentity* id) {
  auto vendor = ReadPciConfig(config_file, 0x00, 2);
  if (vendor && !entry.contains("pci_vendor")) id->pci_vendor = uint16_t(*vendor);
  auto subsystem = ReadPciConfig(config_file, 0x2C, 2);
  if (subsystem && !entry.contains("pci_subsystem_vendor"))
    id->pci_subsystem_vendor = uint16_t(*subsystem);
}

// A configured NQN wins, and versions before 1.2.1 get none. Otherwise it is built from 27 prefix
// characters, 8 hex digits of vendor ids, and the serial and model padded to 60, always 95
// characters.
std::string NvmeSubsystemNqn(const NvmeIdentity& id) {
  if (!id.nqn.empty()) return id.nqn;
  if (id.version < kVersion1_2_1) return "";
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "nqn.2014.08.org.nvmexpress:%04x%04x", id.pci_vendor,
                id.pci_subsystem_vendor);
  std::string nqn = prefix;
  std::vector<uint8_t> padded(60);
  PutText(padded, 0, 20, id.serial);
  PutText(padded, 20, 40, id.model);
  nqn.append(padded.begin(), padded.end());
  return nqn;
}

std::vector<uint8_t> NvmeIdentifyController(const NvmeIdentity& id) {
  std::vector<uint8_t> page(kNvmeIdentifyBytes);
  Put(page, 0, id.pci_vendor);
  Put(page, 2, id.pci_subsystem_vendor);
  PutText(page, 4, 20, id.serial);
  PutText(page, 24, 40, id.model);
  PutText(page, 64, 8, id.firmware);
  page[72] = 6;  // recommended arbitration burst
  page[77] = id.mdts;
  Put<uint16_t>(page, 78, 1);  // controller id
  Put(page, 80, id.version);
  if (id.version >= kVersion1_4) page[111] = 1;  // I/O controller
  // An explicit value replaces the derived one entirely, including the security bit.
  Put<uint16_t>(page, 256, id.oacs.value_or(id.security ? 0x0001 : 0x0000));
  page[258] = 3;                                        // abort limit, zero based
  page[259] = 3;                                        // async event limit
  page[260] = 0x03;                                     // one read-only slot
  page[261] = id.version >= kVersion1_3 ? 0x04 : 0x00;  // extended log data
  page[262] = 63;                                       // error log entries - 1
  page[263] = 0;                                        // power states - 1
  Put<uint16_t>(page, 266, 273 + 70);                   // warning temperature
  Put<uint16_t>(page, 268, 273 + 85);                   // critical temperature
  // Low and high nibble are the required and maximum entry size as powers of two: 2^6 is 64 here,
  // 2^4 is 16 below.
  page[512] = 0x66;                                     // 64-byte entries
  page[513] = 0x44;                                     // 16-byte entries
  Put<uint32_t>(page, 516, id.namespaces);
  Put<uint16_t>(page, 520, id.oncs);
  // Volatile write cache present; flush takes the broadcast namespace id.
  page[525] = id.volatile_write_cache ? 0x07 : 0x00;
  std::string nqn = NvmeSubsystemNqn(id);
  // Capped at 255 bytes so the 256-byte field always ends in a zero byte.
  std::memcpy(&page[768], nqn.data(), nqn.size() < 255 ? nqn.size() : 255);
  Put<uint16_t>(page, 2048, 2500);  // power state 0: 25 W
  return page;
}

std::vector<uint8_t> NvmeIdentifyNamespace(const NvmeIdentity& id) {
  std::vector<uint8_t> page(kNvmeIdentifyBytes);
  uint64_t blocks = id.blocks();
  Put(page, 0, blocks);   // size
  Put(page, 8, blocks);   // capacity
  Put(page, 16, blocks);  // utilisation
  page[25] = 1;           // two LBA formats, zero based
  // Index into the format table written below at 128 and 132; the order there must match. Any
  // shift other than 12 selects the 512-byte format.
  page[26] = id.lba_shift == 12 ? 1 : 0;
  page[33] = id.dlfeat;
  PutNamespaceGuid(page, 104, id);
  // Bits 16 to 23 hold the block size as a power of two, and the bits from 24 the relative
  // performance, where 0 is best.
  Put<uint32_t>(page, 128, 9u << 16 | 1u << 24);  // 512 bytes, better performance
  Put<uint32_t>(page, 132, 12u << 16);            // 4096 bytes, best performance
  return page;
}

std::vector<uint8_t> NvmeNamespaceDescriptors(const NvmeIdentity& id) {
  std::vector<uint8_t> page(kNvmeIdentifyBytes);
  // A four-byte header, then the GUID, which must equal the one in NvmeIdentifyNamespace. The
  // zeros after it end the descriptor list.
  page[0] = 2;  // namespace GUID
  page[1] = 16;
  PutNamespaceGuid(page, 4, id);
  return page;
}

std::vector<uint8_t> NvmeCommandSetController(const NvmeIdentity& id) {
  std::vector<uint8_t> page(kNvmeIdentifyBytes);
  page[3] = id.dmrl;
  Put(page, 4, id.dmrsl);
  return page;
}

std::vector<uint8_t> NvmeSmartLog(const NvmeIdentity& id, const NvmeSmartCounters& c) {
  std::vector<uint8_t> page(kNvmeSmartLogBytes);
  page[0] = id.smart.critical_warning;
  // Byte 1 is an odd offset, which Put can write because it copies bytes.
  Put<uint16_t>(page, 1, id.smart.temperature_k);
  page[3] = id.smart.available_spare;
  page[4] = id.smart.spare_threshold;
  page[5] = id.smart.percentage_used;
  Put128(page, 32, DataUnits(c.bytes_read));
  Put128(page, 48, DataUnits(c.bytes_written));
  Put128(page, 64, c.read_commands);
  Put128(page, 80, c.write_commands);
  Put128(page, 96, c.power_on_minutes);  // controller busy time
  Put128(page, 112, 1);                  // power cycles
  // Whole hours, rounded down: 119 minutes count as 1.
  Put128(page, 128, c.power_on_minutes / 60);
  Put128(page, 160, c.media_errors);
  Put128(page, 176, c.error_log_entries);
  Put<uint16_t>(page, 200, id.smart.temperature_k);  // temperature sensor 1
  return page;
}

// Falls back to the same default as NvmeIdentityFromJson, so both agree on an entry without a
// capacity.
uint64_t NvmeCapacityBytes(const json& entry) {
  return entry.value("capacity_bytes", NvmeIdentity().capacity_bytes);
}

// The first match wins, compared without regard to case. The result is a copy, so changing it does
// not alter `state`.
std::optional<json> FindNvmeEntry(const json& state, std::string_view instance_id) {
  for (const auto& e : state.value("nvme", json::array())) {
    if (EqualsIgnoreCase(e.value("device", ""), instance_id)) return e;
  }
  return std::nullopt;
}

}  // namespace sim

#include "sim/machine/nvme_identity.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/machine/device_tree.h"

namespace sim {
namespace {

using nlohmann::json;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  std::memcpy(&b[at], &v, 2);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  std::memcpy(&b[at], &v, 8);
}

// An NVMe text field: ASCII, blank padded, not terminated.
void PutText(std::vector<uint8_t>& b, size_t at, size_t width, const std::string& text) {
  std::memset(&b[at], ' ', width);
  std::memcpy(&b[at], text.data(), std::min(width, text.size()));
}

uint32_t Version(const json& entry) {
  auto it = entry.find("version");
  if (it == entry.end()) return 0x00010400;
  if (it->is_number()) return it->get<uint32_t>();
  unsigned major = 0, minor = 0, ter = 0;
  std::sscanf(it->get<std::string>().c_str(), "%u.%u.%u", &major, &minor, &ter);
  return (major << 16) | (minor << 8) | ter;
}

int LbaShift(const json& entry) {
  return entry.value("lba_shift", 9);
}

}  // namespace

uint64_t NvmeCapacityBytes(const json& entry) {
  return entry.value("capacity_bytes", uint64_t{1} << 30);
}

std::vector<uint8_t> NvmeIdentifyController(const json& entry) {
  std::vector<uint8_t> b(kNvmeIdentifyBytes, 0);
  Put16(b, 0, entry.value("pci_vendor", 0x7E57));
  Put16(b, 2, entry.value("pci_subsystem_vendor", 0x7E57));
  PutText(b, 4, 20, entry.value("serial", "SIM00000000000000000"));
  PutText(b, 24, 40, entry.value("model", "Simulated NVMe SSD"));
  PutText(b, 64, 8, entry.value("firmware", "1.0"));
  b[77] = 5;  // MDTS
  Put32(b, 80, Version(entry));
  b[256] = entry.value("oacs", 0x06);  // format, firmware download
  b[512] = 0x66;                       // SQES
  b[513] = 0x44;                       // CQES
  Put32(b, 516, entry.value("namespaces", 1u));
  b[520] = entry.value("oncs", 0x0C);  // dataset management, write zeroes
  b[525] = entry.value("volatile_write_cache", true) ? 1 : 0;
  std::string nqn = entry.value("nqn", "");
  std::memcpy(&b[768], nqn.data(), std::min<size_t>(256, nqn.size()));
  return b;
}

std::vector<uint8_t> NvmeIdentifyNamespace(const json& entry) {
  std::vector<uint8_t> b(kNvmeIdentifyBytes, 0);
  uint64_t blocks = NvmeCapacityBytes(entry) >> LbaShift(entry);
  Put64(b, 0, blocks);                    // NSZE
  Put64(b, 8, blocks);                    // NCAP
  Put64(b, 16, 0);                        // NUSE
  b[25] = 1;                              // NLBAF: two formats (0-based)
  b[26] = LbaShift(entry) == 12 ? 1 : 0;  // FLBAS
  b[33] = entry.value("dlfeat", 0x01);    // deallocated blocks read zero
  b[128 + 2] = 9;                         // LBA format 0: 512 bytes
  b[132 + 2] = 12;                        // LBA format 1: 4096 bytes
  return b;
}

std::vector<uint8_t> NvmeSmartLog(const json& entry) {
  std::vector<uint8_t> b(kNvmeSmartLogBytes, 0);
  json smart = entry.value("smart", json::object());
  b[0] = smart.value("critical_warning", 0);
  Put16(b, 1, smart.value("temperature_k", 308));
  b[3] = smart.value("available_spare", 100);
  b[4] = smart.value("spare_threshold", 10);
  b[5] = smart.value("percentage_used", 0);
  return b;
}

std::optional<json> FindNvmeEntry(const json& state, std::string_view instance_id) {
  for (const auto& e : state.value("nvme", json::array())) {
    if (EqualsIgnoreCase(e.value("device", ""), instance_id)) return e;
  }
  return std::nullopt;
}

}  // namespace sim

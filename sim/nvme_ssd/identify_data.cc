#include "sim/nvme_ssd/identify_data.h"

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

template <typename T>
void Put(std::vector<uint8_t>& page, size_t at, T value) {
  std::memcpy(&page[at], &value, sizeof value);
}

// ASCII, padded with blanks, as identify strings are.
void PutText(std::vector<uint8_t>& page, size_t at, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) page[at + i] = i < text.size() ? text[i] : ' ';
}

uint64_t Fnv1a(const std::string& text, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A namespace GUID that stays the same for the same SSD.
void PutNamespaceGuid(std::vector<uint8_t>& page, size_t at, const NvmeSsdConfig& config) {
  std::string nqn = SubsystemNqn(config);
  Put(page, at, Fnv1a(nqn, 1));
  Put(page, at + 8, Fnv1a(nqn, 2));
}

constexpr uint32_t kVersion1_2_1 = 0x00010201;
constexpr uint32_t kVersion1_3 = 0x00010300;
constexpr uint32_t kVersion1_4 = 0x00010400;

}  // namespace

std::string SubsystemNqn(const NvmeSsdConfig& config) {
  if (!config.nqn.empty()) return config.nqn;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "nqn.2014.08.org.nvmexpress:%04x%04x", config.pci_vendor,
                config.pci_subsystem_vendor);
  std::string nqn = prefix;
  std::vector<uint8_t> padded(60);
  PutText(padded, 0, 20, config.serial);
  PutText(padded, 20, 40, config.model);
  nqn.append(padded.begin(), padded.end());
  return nqn;
}

std::vector<uint8_t> IdentifyController(const NvmeSsdConfig& config) {
  std::vector<uint8_t> page(kIdentifyBytes);
  Put(page, 0, config.pci_vendor);
  Put(page, 2, config.pci_subsystem_vendor);
  PutText(page, 4, 20, config.serial);
  PutText(page, 24, 40, config.model);
  PutText(page, 64, 8, config.firmware);
  page[72] = 6;  // recommended arbitration burst
  page[77] = config.mdts;
  Put<uint16_t>(page, 78, 1);  // controller id
  Put(page, 80, config.version);
  if (config.version >= kVersion1_4) page[111] = 1;             // I/O controller
  Put<uint16_t>(page, 256, config.security ? 0x0001 : 0x0000);  // OACS
  page[258] = 3;                                                // abort limit, zero based
  page[259] = 3;                                                // async event limit
  page[260] = 0x03;                                             // one read-only slot
  page[261] = config.version >= kVersion1_3 ? 0x04 : 0x00;      // extended log data
  page[262] = 63;                                               // error log entries - 1
  page[263] = 0;                                                // power states - 1
  Put<uint16_t>(page, 266, 273 + 70);                           // warning temperature
  Put<uint16_t>(page, 268, 273 + 85);                           // critical temperature
  page[512] = 0x66;                                             // 64-byte entries
  page[513] = 0x44;                                             // 16-byte entries
  Put<uint32_t>(page, 516, 1);                                  // namespaces
  Put<uint16_t>(page, 520, 0x0044);                             // dataset management, timestamp
  // Volatile write cache present; flush takes the broadcast namespace id.
  page[525] = config.volatile_write_cache ? 0x07 : 0x00;
  if (config.version >= kVersion1_2_1) {
    std::string nqn = SubsystemNqn(config);
    std::memcpy(&page[768], nqn.data(), nqn.size() < 255 ? nqn.size() : 255);
  }
  Put<uint16_t>(page, 2048, 2500);  // power state 0: 25 W
  return page;
}

std::vector<uint8_t> IdentifyNamespace(const NvmeSsdConfig& config) {
  std::vector<uint8_t> page(kIdentifyBytes);
  uint64_t blocks = config.blocks();
  Put(page, 0, blocks);   // size
  Put(page, 8, blocks);   // capacity
  Put(page, 16, blocks);  // utilisation
  page[25] = 1;           // two LBA formats, zero based
  page[26] = config.lba_shift == 12 ? 1 : 0;
  page[33] = 0x01;  // deallocated blocks read as zeros
  PutNamespaceGuid(page, 104, config);
  Put<uint32_t>(page, 128, 9u << 16 | 1u << 24);  // 512 bytes, better performance
  Put<uint32_t>(page, 132, 12u << 16);            // 4096 bytes, best performance
  return page;
}

std::vector<uint8_t> IdentifyNamespaceDescriptors(const NvmeSsdConfig& config) {
  std::vector<uint8_t> page(kIdentifyBytes);
  page[0] = 2;  // namespace GUID
  page[1] = 16;
  PutNamespaceGuid(page, 4, config);
  return page;
}

std::vector<uint8_t> IdentifyCommandSetController(const NvmeSsdConfig& config) {
  std::vector<uint8_t> page(kIdentifyBytes);
  page[3] = config.dmrl;
  Put(page, 4, config.dmrsl);
  return page;
}

}  // namespace sim

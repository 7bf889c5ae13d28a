// NVMe controller registers, submission and completion entries, and the
// opcodes the miniport sends.

#ifndef TOLVA_KERNEL_TOLVANVME_NVME_DEFS_H_
#define TOLVA_KERNEL_TOLVANVME_NVME_DEFS_H_

#include <cstdint>

namespace tolvanvme {

// Register offsets in the controller's register window.
constexpr uint32_t kRegCap = 0x00;
// The version register sits between the 64-bit CAP at 0x00 and the configuration registers.
constexpr uint32_t kRegVs = 0x08;
constexpr uint32_t kRegCc = 0x14;
constexpr uint32_t kRegCsts = 0x1C;
constexpr uint32_t kRegAqa = 0x24;
constexpr uint32_t kRegAsq = 0x28;
constexpr uint32_t kRegAcq = 0x30;
constexpr uint32_t kDoorbellPageOffset = 0x1000;

constexpr uint32_t kCcEnable = 0x1;
constexpr uint32_t kCcShnMask = 0xC000;
constexpr uint32_t kCcShnNormal = 0x4000;
// The enable bit is clear in this value, so kCcEnable has to be added to start the controller.
constexpr uint32_t kCcInitial = 0x00460000;  // IOCQES 4, IOSQES 6, 4 KiB pages, NVM, round robin
constexpr uint32_t kCstsRdy = 0x1;
constexpr uint32_t kCstsCfs = 0x2;
// Mask first, then compare with kCstsShstComplete: a nonzero test would also take 0x4, shutdown
// still in progress, for a finished one.
constexpr uint32_t kCstsShstMask = 0xC;
constexpr uint32_t kCstsShstComplete = 0x8;
// A PCIe device that has gone from the bus reads as all ones, which no real version register
// holds.
constexpr uint32_t kVsGone = 0xFFFFFFFF;

// The field counts units of 500 ms: 0x14 is 20, so the controller may need up to 10 seconds to
// change its ready state.
inline uint32_t CapTimeout(uint64_t cap) {
  return static_cast<uint32_t>((cap >> 24) & 0xFF);
}
// The value is zero based: 1023 means queues of up to 1024 entries.
inline uint32_t CapMqes(uint64_t cap) {
  return static_cast<uint32_t>(cap & 0xFFFF);
}
// Doorbells lie 4 << result bytes apart, so 0 means 4 bytes and 2 means 16.
inline uint32_t CapDstrd(uint64_t cap) {
  return static_cast<uint32_t>((cap >> 32) & 0xF);
}
// The smallest memory page is 2 to the power of 12 + result: 0 stands for 4 KiB, and anything
// larger rules out the 4 KiB pages that kCcInitial selects.
inline uint32_t CapMpsmin(uint64_t cap) {
  return static_cast<uint32_t>((cap >> 48) & 0xF);
}

struct NvmeSqe {
  uint8_t opc;
  uint8_t flags;
  uint16_t cid;
  uint32_t nsid;
  uint32_t cdw2;
  uint32_t cdw3;
  uint64_t mptr;
  uint64_t prp1;
  uint64_t prp2;
  uint32_t cdw10;
  uint32_t cdw11;
  uint32_t cdw12;
  uint32_t cdw13;
  uint32_t cdw14;
  uint32_t cdw15;
};
static_assert(sizeof(NvmeSqe) == 64);

struct NvmeCqe {
  uint32_t dw0;
  uint32_t dw1;
  uint16_t sq_head;
  uint16_t sq_id;
  uint16_t cid;
  uint16_t status;  // bit 0 phase, bits 8:1 SC, bits 11:9 SCT
};
static_assert(sizeof(NvmeCqe) == 16);

// Admin opcodes.
constexpr uint8_t kAdminDeleteSq = 0x00;
constexpr uint8_t kAdminCreateSq = 0x01;
constexpr uint8_t kAdminGetLogPage = 0x02;
constexpr uint8_t kAdminDeleteCq = 0x04;
constexpr uint8_t kAdminCreateCq = 0x05;
constexpr uint8_t kAdminIdentify = 0x06;
constexpr uint8_t kAdminSetFeatures = 0x09;
constexpr uint8_t kAdminGetFeatures = 0x0A;
constexpr uint8_t kAdminSecuritySend = 0x81;
constexpr uint8_t kAdminSecurityReceive = 0x82;
// NVM command set opcodes.
constexpr uint8_t kIoFlush = 0x00;
constexpr uint8_t kIoWrite = 0x01;
constexpr uint8_t kIoRead = 0x02;
constexpr uint8_t kIoDatasetManagement = 0x09;

// Feature identifiers.
constexpr uint8_t kFeatArbitration = 0x01;
constexpr uint8_t kFeatPowerManagement = 0x02;
constexpr uint8_t kFeatVolatileWriteCache = 0x06;
constexpr uint8_t kFeatNumberOfQueues = 0x07;
constexpr uint8_t kFeatInterruptCoalescing = 0x08;
constexpr uint8_t kFeatTimestamp = 0x0E;

// Identify controller byte offsets.
constexpr uint32_t kIdVid = 0;
constexpr uint32_t kIdSsvid = 2;
constexpr uint32_t kIdSerial = 4;
constexpr uint32_t kIdModel = 24;
constexpr uint32_t kIdFirmware = 64;
constexpr uint32_t kIdMdts = 77;
constexpr uint32_t kIdOacs = 256;
constexpr uint32_t kIdLpa = 261;
constexpr uint32_t kIdNpss = 263;
constexpr uint32_t kIdOncs = 520;
constexpr uint32_t kIdVwc = 525;
constexpr uint32_t kIdSubnqn = 768;
// Identify namespace byte offsets.
constexpr uint32_t kNsNsze = 0;
// The low four bits pick the format in use; formats are 4-byte entries from kNsLbaf, so format 1
// is read at 128 + 4 = 132.
constexpr uint32_t kNsFlbas = 26;
constexpr uint32_t kNsLbaf = 128;

constexpr uint32_t kPage = 4096;

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_NVME_DEFS_H_

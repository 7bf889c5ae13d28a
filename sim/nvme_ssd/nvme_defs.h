// Numbers of the NVMe interface that the SSD model implements: register
// offsets, command opcodes, status codes and the queue entry layouts, as the
// NVMe base and NVM command set standards define them.

#ifndef TOLVA_SIM_NVME_SSD_NVME_DEFS_H_
#define TOLVA_SIM_NVME_SSD_NVME_DEFS_H_

#include <cstdint>

namespace sim::nvme {

// Controller registers (offsets in BAR0).
inline constexpr uint32_t kRegCap = 0x00;  // 64-bit
inline constexpr uint32_t kRegVs = 0x08;
inline constexpr uint32_t kRegIntms = 0x0C;  // interrupt mask set
inline constexpr uint32_t kRegIntmc = 0x10;  // interrupt mask clear
inline constexpr uint32_t kRegCc = 0x14;
inline constexpr uint32_t kRegCsts = 0x1C;
inline constexpr uint32_t kRegNssr = 0x20;
inline constexpr uint32_t kRegAqa = 0x24;
inline constexpr uint32_t kRegAsq = 0x28;  // 64-bit
inline constexpr uint32_t kRegAcq = 0x30;  // 64-bit
inline constexpr uint32_t kDoorbellBase = 0x1000;

// CC and CSTS fields.
inline constexpr uint32_t kCcEnable = 1u << 0;
inline constexpr uint32_t kCcShnShift = 14;  // 2 bits: 01 normal, 10 abrupt
inline constexpr uint32_t kCstsReady = 1u << 0;
inline constexpr uint32_t kCstsFatal = 1u << 1;
inline constexpr uint32_t kCstsShstShift = 2;  // 2 bits: 00 normal, 01 occurring, 10 complete
inline constexpr uint32_t kShstComplete = 2;

// Admin opcodes.
inline constexpr uint8_t kAdminDeleteSq = 0x00;
inline constexpr uint8_t kAdminCreateSq = 0x01;
inline constexpr uint8_t kAdminGetLogPage = 0x02;
inline constexpr uint8_t kAdminDeleteCq = 0x04;
inline constexpr uint8_t kAdminCreateCq = 0x05;
inline constexpr uint8_t kAdminIdentify = 0x06;
inline constexpr uint8_t kAdminAbort = 0x08;
inline constexpr uint8_t kAdminSetFeatures = 0x09;
inline constexpr uint8_t kAdminGetFeatures = 0x0A;
inline constexpr uint8_t kAdminAsyncEvent = 0x0C;
inline constexpr uint8_t kAdminSecuritySend = 0x81;
inline constexpr uint8_t kAdminSecurityReceive = 0x82;

// NVM command set opcodes.
inline constexpr uint8_t kIoFlush = 0x00;
inline constexpr uint8_t kIoWrite = 0x01;
inline constexpr uint8_t kIoRead = 0x02;
inline constexpr uint8_t kIoDatasetManagement = 0x09;

// Identify CNS values.
inline constexpr uint8_t kCnsNamespace = 0x00;
inline constexpr uint8_t kCnsController = 0x01;
inline constexpr uint8_t kCnsActiveNamespaces = 0x02;
inline constexpr uint8_t kCnsNamespaceDescriptors = 0x03;
inline constexpr uint8_t kCnsCommandSetController = 0x06;

// Feature identifiers.
inline constexpr uint8_t kFeatArbitration = 0x01;
inline constexpr uint8_t kFeatPowerManagement = 0x02;
inline constexpr uint8_t kFeatTemperatureThreshold = 0x04;
inline constexpr uint8_t kFeatErrorRecovery = 0x05;
inline constexpr uint8_t kFeatVolatileWriteCache = 0x06;
inline constexpr uint8_t kFeatNumberOfQueues = 0x07;
inline constexpr uint8_t kFeatInterruptCoalescing = 0x08;
inline constexpr uint8_t kFeatInterruptVectorConfig = 0x09;
inline constexpr uint8_t kFeatWriteAtomicity = 0x0A;
inline constexpr uint8_t kFeatAsyncEventConfig = 0x0B;
inline constexpr uint8_t kFeatTimestamp = 0x0E;

// Log pages.
inline constexpr uint8_t kLogError = 0x01;
inline constexpr uint8_t kLogSmart = 0x02;
inline constexpr uint8_t kLogFirmwareSlot = 0x03;

// The status field of a completion (dword 3 bits 31:17): status code in bits
// 7:0, status code type in bits 10:8, do-not-retry in bit 14.
constexpr uint16_t NvmeStatus(uint8_t sct, uint8_t sc) {
  return static_cast<uint16_t>((sct & 0x7) << 8 | sc);
}
inline constexpr uint16_t kDoNotRetry = 1u << 14;
constexpr uint8_t StatusCodeType(uint16_t status) {
  return (status >> 8) & 0x7;
}
constexpr uint8_t StatusCode(uint16_t status) {
  return status & 0xFF;
}

// Generic command status (type 0).
inline constexpr uint16_t kSuccess = NvmeStatus(0, 0x00);
inline constexpr uint16_t kInvalidOpcode = NvmeStatus(0, 0x01);
inline constexpr uint16_t kInvalidField = NvmeStatus(0, 0x02);
inline constexpr uint16_t kDataTransferError = NvmeStatus(0, 0x04);
inline constexpr uint16_t kInternalError = NvmeStatus(0, 0x06);
inline constexpr uint16_t kAbortRequested = NvmeStatus(0, 0x07);
inline constexpr uint16_t kAbortedSqDeletion = NvmeStatus(0, 0x08);
inline constexpr uint16_t kInvalidNamespace = NvmeStatus(0, 0x0B);
inline constexpr uint16_t kCommandSequenceError = NvmeStatus(0, 0x0C);
inline constexpr uint16_t kPrpOffsetInvalid = NvmeStatus(0, 0x13);
inline constexpr uint16_t kLbaOutOfRange = NvmeStatus(0, 0x80);
// Command specific status (type 1).
inline constexpr uint16_t kCompletionQueueInvalid = NvmeStatus(1, 0x00);
inline constexpr uint16_t kInvalidQueueId = NvmeStatus(1, 0x01);
inline constexpr uint16_t kInvalidQueueSize = NvmeStatus(1, 0x02);
inline constexpr uint16_t kAsyncEventLimitExceeded = NvmeStatus(1, 0x05);
inline constexpr uint16_t kInvalidInterruptVector = NvmeStatus(1, 0x08);
inline constexpr uint16_t kInvalidLogPage = NvmeStatus(1, 0x09);
inline constexpr uint16_t kInvalidQueueDeletion = NvmeStatus(1, 0x0C);
inline constexpr uint16_t kFeatureNotSaveable = NvmeStatus(1, 0x0D);
inline constexpr uint16_t kFeatureNotChangeable = NvmeStatus(1, 0x0E);
// Media and data integrity errors (type 2).
inline constexpr uint16_t kUnrecoveredReadError = NvmeStatus(2, 0x81);

struct SubmissionEntry {
  uint8_t opcode;
  uint8_t flags;  // fused operation, PSDT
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
static_assert(sizeof(SubmissionEntry) == 64);

struct CompletionEntry {
  uint32_t dw0;
  uint32_t dw1;
  uint16_t sq_head;
  uint16_t sq_id;
  uint16_t cid;
  uint16_t status;  // bit 0 phase tag, bits 15:1 the status field
};
static_assert(sizeof(CompletionEntry) == 16);

}  // namespace sim::nvme

#endif  // TOLVA_SIM_NVME_SSD_NVME_DEFS_H_

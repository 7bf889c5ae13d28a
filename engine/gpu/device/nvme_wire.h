// The NVMe submission and completion entries as the device code reads and
// writes them, and the status values it completes commands with.

#ifndef TOLVA_ENGINE_GPU_DEVICE_NVME_WIRE_H_
#define TOLVA_ENGINE_GPU_DEVICE_NVME_WIRE_H_

#include <cstdint>

namespace tolva::device {

struct Sqe {
  uint8_t opcode;
  uint8_t flags;
  uint16_t cid;
  uint32_t nsid;
  uint64_t reserved;
  uint64_t mptr;
  uint64_t prp1;
  uint64_t prp2;
  uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
};
static_assert(sizeof(Sqe) == 64);

struct Cqe {
  uint32_t dw0;
  uint32_t dw1;
  uint16_t sq_head;
  uint16_t sq_id;
  uint16_t cid;
  uint16_t status;  // bit 0 phase, bits 1-15 the status field
};
static_assert(sizeof(Cqe) == 16);

constexpr uint8_t kOpFlush = 0x00;
constexpr uint8_t kOpWrite = 0x01;
constexpr uint8_t kOpRead = 0x02;
constexpr uint8_t kOpDatasetManagement = 0x09;

// Status field values (SCT << 8 | SC); the DNR bit is added where a retry
// cannot help.
constexpr uint16_t kStatusSuccess = 0x000;
constexpr uint16_t kStatusInvalidOpcode = 0x001;
constexpr uint16_t kStatusInvalidField = 0x002;
constexpr uint16_t kStatusDataTransferError = 0x004;
constexpr uint16_t kStatusInternalError = 0x006;
constexpr uint16_t kStatusInvalidNamespace = 0x00B;
constexpr uint16_t kStatusLbaOutOfRange = 0x080;
constexpr uint16_t kStatusWriteFault = 0x280;
constexpr uint16_t kStatusUnrecoveredRead = 0x281;
constexpr uint16_t kStatusReadOnlyRange = 0x282;
constexpr uint16_t kStatusDoNotRetry = 0x4000;

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_NVME_WIRE_H_

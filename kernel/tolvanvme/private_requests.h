// SRB_IO_CONTROL requests ("NvmeMini", "PROTOCOL", "FIRMWARE", "SCSIDISK")
// and the pass-through dispatch of the virtual NVMe controller driver.

#ifndef TOLVA_KERNEL_TOLVANVME_PRIVATE_REQUESTS_H_
#define TOLVA_KERNEL_TOLVANVME_PRIVATE_REQUESTS_H_

#include "kernel/tolvanvme/srbext.h"

namespace tolvanvme {

constexpr uint32_t kNvmeMiniDeviceType = 0xE123;
constexpr uint32_t NvmeMiniCode(uint32_t function) {
  return kNvmeMiniDeviceType << 16 | function << 2;
}
enum NvmeMiniCode : uint32_t {
  NVMEMINI_RESTART_ADAPTER = 0xE1232004,
  NVMEMINI_QUERY_PD_INFO = 0xE1232008,
  NVMEMINI_INTERNAL_CMD = 0xE1232010,
  NVMEMINI_DEALLOCATE_ALL = 0xE1232014,
  NVMEMINI_SECURITY_SEND = 0xE1232020,
  NVMEMINI_SECURITY_RECEIVE = 0xE1232024,
  NVMEMINI_SET_BOUND_ID = 0xE1232028,
  NVMEMINI_DISABLE_CONTROLLER = 0xE123202C,
  NVMEMINI_WRITE_CACHE_ON = 0xE1232030,
  NVMEMINI_WRITE_CACHE_OFF = 0xE1232034,
  NVMEMINI_INTERNAL_IO = 0xE1232038,
};

constexpr uint32_t kIoControlHeader = sizeof(SRB_IO_CONTROL);
constexpr uint32_t kQueryRecordBytes = 384;

struct InternalIoRequest {
  uint32_t drive_index;
  uint32_t drive_id;
  uint32_t op;  // 0 read, 1 write, 2 flush
  uint32_t reserved;
  uint64_t buffer;
  uint64_t offset;
  uint64_t length;
};
static_assert(sizeof(InternalIoRequest) == 40);

struct SecurityRequest {
  uint32_t reserved;
  uint8_t secp;
  uint8_t reserved5;
  uint16_t spsp;
  uint32_t length;
  uint8_t data[1];
};
constexpr uint32_t kSecurityHeader = 12;
constexpr uint32_t kSecurityMaxData = 4096;

// Offsets in the pass-through record of the virtual NVMe controller driver.
constexpr uint32_t kPtIrp = 0;
constexpr uint32_t kPtWrite = 464;
constexpr uint32_t kPtStatus = 465;
constexpr uint32_t kPtOffset = 466;
constexpr uint32_t kPtPageCount = 474;
constexpr uint32_t kPtPages = 478;

uint8_t io_control_check(Srbext* ctx);
uint8_t io_control_dispatch(Srbext* ctx);

// Installed in the driver object for IRP_MJ_INTERNAL_DEVICE_CONTROL and
// IRP_MJ_DEVICE_CONTROL; the routines Storport had are kept here.
extern PDRIVER_DISPATCH saved_internal_control;
extern PDRIVER_DISPATCH saved_device_control;
NTSTATUS pass_through_dispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS device_control_dispatch(PDEVICE_OBJECT device, PIRP irp);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_PRIVATE_REQUESTS_H_

// Internal reads, writes and flushes of a physical NVMe drive: forwarded to
// the drive's NVMe miniport as its private "NvmeMini" request, in the
// requester's context so that the miniport locks the requester's own buffer.

#include <cstring>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/vnvme/virt_nvme_device.h"
#include "wdk/storport.h"

namespace vnvme {
namespace {

constexpr uint32_t kInternalCmd = 0xE1232010;  // op 2: flush
constexpr uint32_t kInternalIo = 0xE1232038;   // op 0 read, 1 write
constexpr uint32_t kRequestBytes = 40;
constexpr uint32_t kTimeoutSeconds = 30;

// Sends one request to the miniport's adapter object and waits for it.
NTSTATUS SendToMiniport(PDEVICE_OBJECT adapter, uint8_t* buffer, ULONG bytes) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_MINIPORT, adapter, buffer, bytes, buffer,
                                           bytes, FALSE, &done, &status);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // Completed at once or later, the status block is filled at completion.
  IoCallDriver(adapter, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return status.Status;
}

}  // namespace

NTSTATUS ForwardInternalIo(const Call& c) {
  uint32_t kernel_id, type;
  memcpy(&kernel_id, c.payload.data() + 4, 4);
  memcpy(&type, c.payload.data() + 8, 4);
  if (type > 2) return STATUS_INVALID_PARAMETER;
  PciNvmeRecord drive{};
  // A block drive or an id without a device has no miniport behind it.
  if (tolva_query_pci_nvme_by_id(static_cast<int32_t>(kernel_id), &drive) != 0 ||
      !drive.adapter_fdo)
    return STATUS_NO_SUCH_DEVICE;
  uint8_t buffer[sizeof(SRB_IO_CONTROL) + kRequestBytes] = {};
  SRB_IO_CONTROL header{};
  header.HeaderLength = sizeof(header);
  memcpy(header.Signature, "NvmeMini", 8);
  header.Timeout = kTimeoutSeconds;
  header.ControlCode = type == 2 ? kInternalCmd : kInternalIo;
  header.Length = kRequestBytes;
  memcpy(buffer, &header, sizeof(header));
  // The header's buffer, offset and length pass as they came: the buffer is
  // the requester's address, which the miniport locks itself.
  memcpy(buffer + sizeof(header), c.payload.data(), kRequestBytes);
  NTSTATUS status =
      SendToMiniport(reinterpret_cast<PDEVICE_OBJECT>(drive.adapter_fdo), buffer, sizeof(buffer));
  tolva_release_pci_nvme(&drive);
  return status;
}

}  // namespace vnvme

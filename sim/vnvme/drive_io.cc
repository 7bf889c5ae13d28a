// Internal reads, writes and flushes of a physical NVMe drive, and its
// security sends and receives: forwarded to the drive's NVMe miniport as its
// private "NvmeMini" requests. Internal I/O goes in the requester's context
// so that the miniport locks the requester's own buffer; security data
// travel inside the request.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/machine/machine.h"
#include "sim/vnvme/drive_queue.h"
#include "sim/vnvme/virt_nvme_device.h"
#include "wdk/storport.h"

namespace vnvme {
namespace {

constexpr uint32_t kInternalCmd = 0xE1232010;  // op 2: flush
constexpr uint32_t kInternalIo = 0xE1232038;   // op 0 read, 1 write
constexpr uint32_t kRequestBytes = 40;
constexpr uint32_t kTimeoutSeconds = 30;
constexpr uint32_t kRestartAdapter = 0xE1232004;
constexpr uint32_t kDisableController = 0xE123202C;
constexpr uint32_t kSecuritySend = 0xE1232020;
constexpr uint32_t kSecurityReceive = 0xE1232024;
// The engine's record: 12 header bytes, a send's data, 4 zero bytes. The
// miniport's has the same header before its data.
constexpr uint32_t kSecurityRequestBytes = 16;
constexpr uint32_t kSecurityHeaderBytes = 12;
constexpr uint32_t kMostSecurityBytes = 4096;
constexpr std::chrono::milliseconds kDriveQueueWait{2000};
// What a failed request of the miniport answers (STATUS_IO_DEVICE_ERROR).
constexpr NTSTATUS kIoDeviceError = static_cast<NTSTATUS>(0xC0000185);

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

// Sends one request to the miniport of the registered drive `kernel_id`;
// nullopt when the id names no drive with a miniport behind it (a block or
// fake drive, or no drive).
std::optional<NTSTATUS> SendToDrive(uint32_t kernel_id, uint8_t* buffer, ULONG bytes) {
  PciNvmeRecord drive{};
  if (tolva_query_pci_nvme_by_id(static_cast<int32_t>(kernel_id), &drive) != 0 ||
      !drive.adapter_fdo)
    return std::nullopt;
  NTSTATUS status =
      SendToMiniport(reinterpret_cast<PDEVICE_OBJECT>(drive.adapter_fdo), buffer, bytes);
  tolva_release_pci_nvme(&drive);
  return status;
}

SRB_IO_CONTROL NvmeMiniHeader(uint32_t code, uint32_t length) {
  SRB_IO_CONTROL header{};
  header.HeaderLength = sizeof(header);
  memcpy(header.Signature, "NvmeMini", 8);
  header.Timeout = kTimeoutSeconds;
  header.ControlCode = code;
  header.Length = length;
  return header;
}

// One line per security request in the machine's security log, beside the
// drives' own lines.
void LogSecurity(bool send, uint32_t kernel_id, const Call& c, NTSTATUS status) {
  char line[160];
  uint16_t com_id;
  memcpy(&com_id, c.payload.data() + 6, 2);
  std::snprintf(line, sizeof(line),
                "vnvme: security %s drive %u protocol %u comid 0x%04X: %zu-byte request, %u-byte "
                "answer room, status 0x%08X\n",
                send ? "send" : "receive", kernel_id, c.payload[4], com_id, c.payload.size(),
                c.out_size, static_cast<uint32_t>(status));
  std::ofstream(sim::Machine::Current().folder() / "security.log", std::ios::app) << line;
}

}  // namespace

NTSTATUS ForwardSecurity(Call& c, bool send) {
  if (c.payload.size() < kSecurityRequestBytes) return STATUS_INVALID_PARAMETER;
  uint32_t kernel_id, length;
  memcpy(&kernel_id, c.payload.data(), 4);
  memcpy(&length, c.payload.data() + 8, 4);
  // A send carries exactly its data; a receive carries none and names its
  // room by the output buffer.
  if (send ? c.payload.size() != uint64_t{kSecurityRequestBytes} + length
           : c.payload.size() != kSecurityRequestBytes || length != 0)
    return STATUS_INVALID_PARAMETER;
  const uint32_t data_bytes = send ? length : c.out_size;
  if (data_bytes > kMostSecurityBytes) return STATUS_INVALID_PARAMETER;
  const uint32_t request_bytes = kSecurityHeaderBytes + data_bytes;
  std::vector<uint8_t> buffer(sizeof(SRB_IO_CONTROL) + request_bytes, 0);
  SRB_IO_CONTROL header = NvmeMiniHeader(send ? kSecuritySend : kSecurityReceive, request_bytes);
  memcpy(buffer.data(), &header, sizeof(header));
  uint8_t* request = buffer.data() + sizeof(header);
  memcpy(request, c.payload.data(), 8);  // drive id, protocol, ComID
  memcpy(request + 8, &data_bytes, 4);
  if (send) memcpy(request + kSecurityHeaderBytes, c.payload.data() + kSecurityHeaderBytes, length);
  std::optional<NTSTATUS> sent =
      SendToDrive(kernel_id, buffer.data(), static_cast<ULONG>(buffer.size()));
  if (!sent) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = *sent;
  LogSecurity(send, kernel_id, c, status);
  if (!NT_SUCCESS(status) || send) return status;
  memcpy(c.out, request + kSecurityHeaderBytes, data_bytes);
  c.answered = data_bytes;
  return status;
}

NTSTATUS ForwardInternalIo(const Call& c) {
  uint32_t kernel_id, type;
  memcpy(&kernel_id, c.payload.data() + 4, 4);
  memcpy(&type, c.payload.data() + 8, 4);
  if (type > 2) return STATUS_INVALID_PARAMETER;
  // A flush of a drive bound to a group goes on the drive's own queue and
  // ends through the miniport's relay; a drive not bound, or a relay that
  // did not come, leaves it to the miniport.
  if (type == 2) {
    if (std::optional<uint16_t> status = FlushThroughDriveQueue(kernel_id, kDriveQueueWait))
      return *status == 0 ? STATUS_SUCCESS : kIoDeviceError;
  }
  uint8_t buffer[sizeof(SRB_IO_CONTROL) + kRequestBytes] = {};
  SRB_IO_CONTROL header = NvmeMiniHeader(type == 2 ? kInternalCmd : kInternalIo, kRequestBytes);
  memcpy(buffer, &header, sizeof(header));
  // The header's buffer, offset and length pass as they came: the buffer is
  // the requester's address, which the miniport locks itself.
  memcpy(buffer + sizeof(header), c.payload.data(), kRequestBytes);
  // A block drive or an id without a device has no miniport behind it.
  return SendToDrive(kernel_id, buffer, sizeof(buffer)).value_or(STATUS_NO_SUCH_DEVICE);
}

// The drive's miniport restarts its adapter (bound to `drive_group`) or
// disables its controller. A restart makes every queue of the drive anew,
// empty and at position 0, which is what the engine counts on when it clears
// the drive's rings and its kernels start those queues afresh. A drive
// without a miniport (a block or fake drive) has nothing to restart.
NTSTATUS ForwardDriveControl(uint32_t kernel_id, bool restart, uint32_t drive_group) {
  const uint32_t payload = restart ? 4 : 0;
  uint8_t buffer[sizeof(SRB_IO_CONTROL) + 4] = {};
  SRB_IO_CONTROL header = NvmeMiniHeader(restart ? kRestartAdapter : kDisableController, payload);
  memcpy(buffer, &header, sizeof(header));
  memcpy(buffer + sizeof(header), &drive_group, 4);
  std::optional<NTSTATUS> sent =
      SendToDrive(kernel_id, buffer, static_cast<ULONG>(sizeof(header) + payload));
  if (!sent) return STATUS_SUCCESS;
  // The reset bound the drive to the group (or the disable ended its queue).
  if (restart && NT_SUCCESS(*sent)) {
    BindDriveQueue(kernel_id, drive_group);
  } else {
    UnbindDriveQueue(kernel_id);
  }
  return *sent;
}

}  // namespace vnvme

// Storport's side of the storage property requests on an adapter's device
// object. The protocol-specific properties (NVMe identify, log and feature
// data) are the miniport's to serve: Storport hands the caller's query to it
// as an SRB_IO_CONTROL request with the "PROTOCOL" signature and the control
// code of the request, and builds the caller's protocol data descriptor from
// what the miniport wrote in place. The adapter's NUMA node Storport answers
// itself.
//
// The request block the miniport sees:
//   0   SRB_IO_CONTROL (28 bytes), Length = the caller's buffer size
//   28  the caller's STORAGE_PROPERTY_QUERY / STORAGE_PROPERTY_SET
//   36  its STORAGE_PROTOCOL_SPECIFIC_DATA; the protocol data lies at
//       36 + ProtocolDataOffset
// The caller's answer is STORAGE_PROTOCOL_DATA_DESCRIPTOR: Version and Size,
// then the protocol-specific block and data as the miniport left them.

#include <cstring>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/storport_port.h"

namespace sim::storport {
namespace {

constexpr uint32_t kQueryProperty = 0x2D1400;  // IOCTL_STORAGE_QUERY_PROPERTY
constexpr uint32_t kSetProperty = 0x2D93FC;    // IOCTL_STORAGE_SET_PROPERTY

constexpr uint32_t kDeviceNumaProperty = 46;
constexpr uint32_t kAdapterProtocolSpecificProperty = 49;
constexpr uint32_t kDeviceProtocolSpecificProperty = 50;
constexpr uint32_t kStandardQuery = 0;  // also PropertyStandardSet
constexpr uint32_t kNumaNodeUnknown = 0xFFFFFFFF;

constexpr uint32_t kPropertyHeader = 8;  // PropertyId, QueryType / SetType
constexpr uint32_t kProtocolSpecificBytes = 40;
constexpr uint32_t kDescriptorBytes = kPropertyHeader + kProtocolSpecificBytes;
// Fields of STORAGE_PROTOCOL_SPECIFIC_DATA, from its start.
constexpr uint32_t kDataOffsetField = 16;
constexpr uint32_t kDataLengthField = 20;

constexpr uint32_t kIoControlHeader = sizeof(SRB_IO_CONTROL);
constexpr uint32_t kReturnCodeField = 20;
constexpr uint32_t kProtocolTimeoutSeconds = 30;

constexpr NTSTATUS kStatusDeviceBusy = static_cast<NTSTATUS>(0x80000011);
constexpr NTSTATUS kStatusIoDeviceError = static_cast<NTSTATUS>(0xC0000185);

uint32_t U32(const uint8_t* b) {
  uint32_t v;
  memcpy(&v, b, 4);
  return v;
}

void PutU32(uint8_t* b, uint32_t v) {
  memcpy(b, &v, 4);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// What the caller sees of a miniport's SRB status.
NTSTATUS StatusOfSrb(uint8_t srb_status) {
  switch (srb_status & 0x3F) {
    case SRB_STATUS_SUCCESS:
      return STATUS_SUCCESS;
    case SRB_STATUS_INVALID_REQUEST:
      return STATUS_INVALID_DEVICE_REQUEST;
    case SRB_STATUS_BAD_SRB_BLOCK_LENGTH:
    case SRB_STATUS_INVALID_PARAMETER:
    case SRB_STATUS_DATA_OVERRUN:
      return STATUS_INVALID_PARAMETER;
    case SRB_STATUS_BUSY:
      return kStatusDeviceBusy;
    case SRB_STATUS_NO_DEVICE:
      return STATUS_NO_SUCH_DEVICE;
    case SRB_STATUS_INSUFFICIENT_RESOURCES:
      return STATUS_INSUFFICIENT_RESOURCES;
    default:
      return kStatusIoDeviceError;
  }
}

NTSTATUS AnswerNumaNode(Adapter* a, PIRP irp, uint8_t* buffer, ULONG out) {
  if (out < 12) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  auto device = Machine::Current().FindDevice(a->instance_id);
  uint32_t node = device && device->numa_node >= 0 ? static_cast<uint32_t>(device->numa_node)
                                                   : kNumaNodeUnknown;
  PutU32(buffer, 12);  // Version
  PutU32(buffer + 4, 12);
  PutU32(buffer + 8, node);
  return Complete(irp, STATUS_SUCCESS, 12);
}

// Hands a protocol-specific query or set to the miniport; the IRP completes
// when the miniport completes the request.
NTSTATUS ProtocolRequest(Adapter* a, PIRP irp, uint32_t code, ULONG in, ULONG out) {
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (in < kDescriptorBytes) return Complete(irp, STATUS_INVALID_PARAMETER);
  if (out < kDescriptorBytes) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  uint32_t bytes = std::max(in, out);
  const uint8_t* protocol = buffer + kPropertyHeader;
  uint64_t data_offset = U32(protocol + kDataOffsetField);
  uint64_t data_end = kPropertyHeader + data_offset + U32(protocol + kDataLengthField);
  if (data_offset < kProtocolSpecificBytes || data_end > bytes) {
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }

  std::vector<uint8_t> request(kIoControlHeader + bytes, 0);
  SRB_IO_CONTROL header{};
  header.HeaderLength = kIoControlHeader;
  memcpy(header.Signature, "PROTOCOL", 8);
  header.Timeout = kProtocolTimeoutSeconds;
  header.ControlCode = code;
  header.Length = bytes;
  memcpy(request.data(), &header, sizeof(header));
  memcpy(request.data() + kIoControlHeader, buffer, in);

  IoMarkIrpPending(irp);
  bool sent = SubmitIoControl(
      a, request, [irp, buffer, bytes, out](uint8_t srb_status, std::span<const uint8_t> answer) {
        NTSTATUS status = StatusOfSrb(srb_status);
        // A miniport that reports success but no answer has served nothing.
        if (NT_SUCCESS(status) && U32(answer.data() + kReturnCodeField) != 0) {
          status = kStatusIoDeviceError;
        }
        if (!NT_SUCCESS(status)) {
          Complete(irp, status);
          return;
        }
        const uint8_t* answered = answer.data() + kIoControlHeader + kPropertyHeader;
        memcpy(buffer + kPropertyHeader, answered, bytes - kPropertyHeader);
        PutU32(buffer, kDescriptorBytes);  // Version
        PutU32(buffer + 4, kDescriptorBytes);
        uint64_t end = kPropertyHeader + uint64_t{U32(answered + kDataOffsetField)} +
                       U32(answered + kDataLengthField);
        Complete(irp, STATUS_SUCCESS, std::min<uint64_t>(end, out));
      });
  if (!sent) Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  return STATUS_PENDING;
}

}  // namespace

bool IsStorageRequest(uint32_t code) {
  return code == kQueryProperty || code == kSetProperty;
}

NTSTATUS DispatchStorageRequest(Adapter* a, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (!buffer || in < kPropertyHeader) return Complete(irp, STATUS_INVALID_PARAMETER);
  uint32_t property = U32(buffer), type = U32(buffer + 4);
  if (type != kStandardQuery) return Complete(irp, STATUS_NOT_SUPPORTED);
  if (property == kAdapterProtocolSpecificProperty || property == kDeviceProtocolSpecificProperty) {
    return ProtocolRequest(a, irp, code, in, out);
  }
  if (property == kDeviceNumaProperty && code == kQueryProperty) {
    return AnswerNumaNode(a, irp, buffer, out);
  }
  return Complete(irp, STATUS_NOT_SUPPORTED);
}

}  // namespace sim::storport

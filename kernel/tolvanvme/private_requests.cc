/*
 * Requests are handled in two stages: device_control_dispatch sees the IRP before Storport does,
 * and io_control_dispatch later handles it as an Srbext, choosing a handler by signature and
 * control code. A handler returns an SRB status to finish at once, or 0 when a command or work
 * item has been started for the request; log and feature answers are then written by on_complete
 * callbacks. Internal I/O ties the stages together through a ticket for the locked data buffer,
 * which the first stage places in the request. pass_through_dispatch is a separate path that hands
 * page records to pass_through_io.
 */
#include "kernel/tolvanvme/private_requests.h"

#include <cstdio>
#include <cstring>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/adapter.h"
#include "kernel/tolvanvme/admin.h"
#include "kernel/tolvanvme/controller.h"
#include "kernel/tolvanvme/locked_buffers.h"
#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/nvme_commands.h"
#include "kernel/tolvanvme/prp.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/queue_users.h"
#include "kernel/tolvanvme/registers.h"
#include "kernel/tolvanvme/registration.h"
#include "kernel/tolvanvme/split_transfers.h"

namespace tolvanvme {

// Both pointers are called without a null check, so they must be filled in before the dispatch
// routines below are installed.
PDRIVER_DISPATCH saved_internal_control = nullptr;
PDRIVER_DISPATCH saved_device_control = nullptr;

namespace {

constexpr ULONG kLogTag = Tag("LOGP");
constexpr uint32_t kProtocolControl = 0x2D1400;  // IOCTL_STORAGE_QUERY_PROPERTY
constexpr uint32_t kFirmwareControl = 0x1B0780;  // IOCTL_SCSI_MINIPORT_FIRMWARE

SRB_IO_CONTROL* Header(Srbext* ctx) {
  return static_cast<SRB_IO_CONTROL*>(ctx->data_buffer);
}
uint8_t* Payload(Srbext* ctx) {
  return static_cast<uint8_t*>(ctx->data_buffer) + kIoControlHeader;
}
// io_control_check must have passed first: with fewer bytes than the header, this unsigned
// difference would wrap to a huge length.
uint32_t PayloadBytes(Srbext* ctx) {
  return ctx->data_length - kIoControlHeader;
}

// All 8 bytes are compared and no terminator is expected, so s must have at least 8 characters.
bool Signature(Srbext* ctx, const char* s) {
  return memcmp(Header(ctx)->Signature, s, 8) == 0;
}

// Request fields need not be aligned for a direct load, hence the copy.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Clears the flag only if it is 1 and tells whether it was, so a second release changes nothing.
bool ReleaseBusy(TolvaNvmeHbaExt* a) {
  return InterlockedCompareExchange(&a->busy, 0, 1) == 1;
}

// ---- NvmeMini ----

uint8_t Restart(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  // The flag marks the adapter as in use until the restart ends. Each refusal after this line
  // gives it back, while the queued path returns 0 with the flag, the pause and CTRL_RESETTING
  // still in place for restart_worker.
  if (InterlockedCompareExchange(&a->busy, 1, 0) != 0) return SRB_STATUS_BUSY;
  uint32_t id = U32(Payload(ctx));
  uint8_t answer = 0;
  if (id == 0xFFFFFFFF || id > 3) {
    answer = SRB_STATUS_INVALID_PARAMETER;
  } else {
    // The id is stored before the state checks, so a restart refused just below still changes
    // bound_dg.
    InterlockedExchange(&a->bound_dg, static_cast<LONG>(id));
    if (Removing(a) || !DevicePresent(a)) {
      answer = SRB_STATUS_ERROR;
    } else if (a->restart_work_item || AdapterStateOf(a) == ADAPTER_RESTARTING) {
      answer = SRB_STATUS_ABORTED;
    }
  }
  if (answer) {
    ReleaseBusy(a);
    return answer;
  }
  // The adapter is paused before its state changes, which keeps Storport from sending new requests
  // while the controller is being reset.
  StorPortPause(a, 0xFFFFFFFF);
  SetCtrlState(a, CTRL_RESETTING);
  poll_step(a);
  PVOID item = nullptr;
  if (StorPortInitializeWorkItem(a, &item) == STOR_STATUS_SUCCESS && item) {
    // A restart that began since the check above keeps its own item.
    if (InterlockedCompareExchangePointer(&a->restart_work_item, item, nullptr) != nullptr) {
      StorPortFreeWorkItem(a, item);
      StorPortResume(a);
      ReleaseBusy(a);
      return SRB_STATUS_ABORTED;
    }
    if (StorPortQueueWorkItem(a, restart_worker, item, ctx) == STOR_STATUS_SUCCESS) return 0;
    // Queueing failed, so the item is unpublished before it is freed; a pointer left here would
    // make every later restart answer SRB_STATUS_ABORTED.
    InterlockedExchangePointer(&a->restart_work_item, nullptr);
    StorPortFreeWorkItem(a, item);
  }
  SetCtrlState(a, CTRL_READY);
  StorPortResume(a);
  ReleaseBusy(a);
  return SRB_STATUS_ERROR;
}

// Unlike Restart, this finishes within the call, so the busy flag is released on every path once
// it is taken.
uint8_t Disable(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  if (InterlockedCompareExchange(&a->busy, 1, 0) != 0) return SRB_STATUS_BUSY;
  uint8_t answer = SRB_STATUS_ERROR;
  if (!Removing(a) && DevicePresent(a))
    answer = NT_SUCCESS(private_disable(a)) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
  ReleaseBusy(a);
  return answer;
}

uint8_t Flush(Srbext* ctx) {
  BuildFlush(&ctx->sqe, ctx->adapter->nsid);
  return submit_internal(ctx);
}

// Sends the entry already built in ctx->sqe, provided the controller is present, ready and has
// both admin queue base addresses programmed. If one of these is missing, nothing is sent and the
// request ends as aborted.
uint8_t AdminOnRequest(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  if (!DevicePresent(a) || (ReadReg32(a, kRegCsts) & kCstsRdy) == 0 || ReadReg64(a, kRegAsq) == 0 ||
      ReadReg64(a, kRegAcq) == 0) {
    return SRB_STATUS_ABORTED;
  }
  return submit_admin(ctx);
}

// The payload holds the protocol at byte 4, a little-endian protocol-specific value at bytes 6 and
// 7 (0x01, 0x02 gives 0x0201), the length at byte 8 and the data from byte 12. The PRPs point
// straight at the caller's buffer, so no copy follows on completion.
uint8_t Security(Srbext* ctx, bool send) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  if (!AdapterReady(a)) return SRB_STATUS_ERROR;
  if ((a->id_ctrl[kIdOacs] & 1) == 0) return SRB_STATUS_INVALID_REQUEST;
  if (!a->internal_queue) return SRB_STATUS_INTERNAL_ERROR;
  uint8_t* p = Payload(ctx);
  uint32_t length = U32(p + 8);
  // The cap is tested first, so the sum cannot wrap: it is at most 12 + 4096 = 4108 bytes.
  if (length > kSecurityMaxData || PayloadBytes(ctx) < kSecurityHeader + length)
    return SRB_STATUS_INVALID_PARAMETER;
  BuildSecurity(&ctx->sqe, send, a->nsid, p[4], static_cast<uint16_t>(p[6] | p[7] << 8), length);
  if (length && !prp_from_buffer(ctx, p + kSecurityHeader, length))
    return SRB_STATUS_INSUFFICIENT_RESOURCES;
  return AdminOnRequest(ctx);
}

uint8_t WriteCache(Srbext* ctx, bool on) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  if (AdapterStateOf(a) != ADAPTER_READY || IsBusy(a) || !DevicePresent(a) ||
      (ReadReg32(a, kRegCsts) & kCstsRdy) == 0 || ReadReg64(a, kRegAsq) == 0 ||
      ReadReg64(a, kRegAcq) == 0) {
    return SRB_STATUS_ERROR;
  }
  // A request for an id other than the bound one, or a drive without a volatile write cache,
  // succeeds without any command being sent.
  if (static_cast<LONG>(U32(Payload(ctx))) != a->bound_dg || (a->id_ctrl[kIdVwc] & 1) == 0)
    return SRB_STATUS_SUCCESS;
  BuildSetVolatileWriteCache(&ctx->sqe, on);
  return AdminOnRequest(ctx);
}

// Payload bytes each code needs.
uint32_t NeededPayload(uint32_t code) {
  switch (code) {
    case NVMEMINI_RESTART_ADAPTER:
    case NVMEMINI_SET_BOUND_ID:
    case NVMEMINI_WRITE_CACHE_ON:
    case NVMEMINI_WRITE_CACHE_OFF:
      return 4;
    case NVMEMINI_QUERY_PD_INFO:
      return kQueryRecordBytes;
    case NVMEMINI_INTERNAL_CMD:
    case NVMEMINI_INTERNAL_IO:
      return sizeof(InternalIoRequest);
    // Only the fixed part is required here; Security checks the data length that this part names.
    case NVMEMINI_SECURITY_SEND:
    case NVMEMINI_SECURITY_RECEIVE:
      return kSecurityHeader;
    // Codes without input need nothing, and unknown codes pass this test only to be refused by the
    // switch in NvmeMini.
    default:
      return 0;
  }
}

uint8_t NvmeMini(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  uint32_t code = Header(ctx)->ControlCode;
  if (PayloadBytes(ctx) < NeededPayload(code)) return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
  switch (code) {
    case NVMEMINI_RESTART_ADAPTER:
      return Restart(ctx);
    case NVMEMINI_QUERY_PD_INFO: {
      PciNvmeRecord record;
      build_record(a, &record);
      memcpy(Payload(ctx), &record, kQueryRecordBytes);
      return SRB_STATUS_SUCCESS;
    }
    case NVMEMINI_SET_BOUND_ID: {
      uint32_t id = U32(Payload(ctx));
      if (id == 0xFFFFFFFF || id > 3) return SRB_STATUS_INVALID_PARAMETER;
      InterlockedExchange(&a->bound_dg, static_cast<LONG>(id));
      return SRB_STATUS_SUCCESS;
    }
    case NVMEMINI_DISABLE_CONTROLLER:
      return Disable(ctx);
    case NVMEMINI_INTERNAL_CMD:
    case NVMEMINI_INTERNAL_IO: {
      InternalIoRequest r;
      // The request is copied out because the payload starts at byte 28, which does not suit its
      // 64-bit fields.
      memcpy(&r, Payload(ctx), sizeof(r));
      // Only INTERNAL_CMD may flush; op 2 under INTERNAL_IO reaches the next test and fails.
      if (code == NVMEMINI_INTERNAL_CMD && r.op == 2) return Flush(ctx);
      if (r.op > 1) return SRB_STATUS_ERROR;
      return internal_io(ctx, r);
    }
    case NVMEMINI_DEALLOCATE_ALL:
      return deallocate_all(ctx);
    case NVMEMINI_SECURITY_SEND:
      return Security(ctx, true);
    case NVMEMINI_SECURITY_RECEIVE:
      return Security(ctx, false);
    case NVMEMINI_WRITE_CACHE_ON:
      return WriteCache(ctx, true);
    case NVMEMINI_WRITE_CACHE_OFF:
      return WriteCache(ctx, false);
    default:
      return SRB_STATUS_INVALID_REQUEST;
  }
}

// ---- PROTOCOL ----

constexpr uint32_t kProtoSpecific = 36;  // STORAGE_PROTOCOL_SPECIFIC_DATA in the buffer
constexpr uint32_t kProtoDataOffset = 52;
constexpr uint32_t kProtoDataLength = 56;
constexpr uint32_t kProtoFixedReturn = 60;
constexpr uint32_t kProtoHeaderEnd = 64;

// The protocol data area when it lies inside the transfer and holds `need`.
uint8_t* ProtocolArea(Srbext* ctx, uint32_t need) {
  auto* base = static_cast<uint8_t*>(ctx->data_buffer);
  uint32_t offset = U32(base + kProtoDataOffset);
  // The offset counts from byte 36, not from the start of the buffer, and the 64-bit sum cannot
  // wrap. With offset 40 the area starts at 76 and a full page ends at 4172, which just fits a
  // 4172-byte transfer.
  uint64_t start = uint64_t{kProtoSpecific} + offset;
  // An offset below 28 would place the data over the request's own fields, which end at byte 64.
  if (offset < kProtoHeaderEnd - kProtoSpecific || start + need > ctx->data_length) return nullptr;
  return base + start;
}

// Runs when the log command ends and copies as much of the page as the caller has room for: a
// 560-byte transfer with its data at byte 64 gets 496 bytes. A start beyond the end leaves no room
// and copies nothing.
void ProtocolLogDone(Srbext* ctx) {
  auto* base = static_cast<uint8_t*>(ctx->data_buffer);
  SRB_IO_CONTROL* h = Header(ctx);
  if (ctx->srb_status != SRB_STATUS_SUCCESS) {
    h->ReturnCode = 1;
    return;
  }
  uint32_t offset = U32(base + kProtoDataOffset);
  uint64_t start = uint64_t{kProtoSpecific} + offset;
  uint64_t room = ctx->data_length > start ? ctx->data_length - start : 0;
  memcpy(base + start, ctx->attached, room < kPage ? room : kPage);
  h->ReturnCode = 0;
}

void ProtocolFeatureDone(Srbext* ctx) {
  SRB_IO_CONTROL* h = Header(ctx);
  if (ctx->srb_status != SRB_STATUS_SUCCESS) {
    h->ReturnCode = 1;
    return;
  }
  // The feature value arrives in dword 0 of the completion entry, so no data buffer or PRP is
  // involved; it lands in bytes 60 to 63.
  memcpy(static_cast<uint8_t*>(ctx->data_buffer) + kProtoFixedReturn, &ctx->cqe.dw0, 4);
  h->ReturnCode = 0;
}

uint8_t Protocol(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  SRB_IO_CONTROL* h = Header(ctx);
  // Paths that set no code of their own, such as an unsupported type or data_type, leave this 2
  // for the caller.
  h->ReturnCode = 2;
  if (ctx->data_length < kProtoHeaderEnd) {
    h->ReturnCode = 4;
    return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
  }
  auto* base = static_cast<uint8_t*>(ctx->data_buffer);
  uint32_t type = U32(base + 36), data_type = U32(base + 40), value = U32(base + 44),
           sub_value = U32(base + 48);
  if (type != 3) return SRB_STATUS_INVALID_REQUEST;
  if (data_type == 1) {
    if (value != 0 && value != 1) {
      h->ReturnCode = 8;
      return SRB_STATUS_INVALID_REQUEST;
    }
    uint8_t* area = ctx->data_length < 4172 ? nullptr : ProtocolArea(ctx, kPage);
    if (!area) {
      h->ReturnCode = 4;
      return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
    }
    if (value == 1) {
      memcpy(area, a->id_ctrl, kPage);
    } else {
      // Namespaces count from 1, so sub_value 1 reads id_ns[0] and 0 is refused. Like the
      // controller data above, the answer comes from the adapter extension without a command.
      if (sub_value < 1 || sub_value > a->ns_count) {
        h->ReturnCode = 19;
        return SRB_STATUS_INVALID_PARAMETER;
      }
      memcpy(area, a->id_ns[sub_value - 1], kPage);
    }
    h->ReturnCode = 0;
    return SRB_STATUS_SUCCESS;
  }
  if (data_type == 2) {
    if (value != 2) {
      h->ReturnCode = 8;
      return SRB_STATUS_INVALID_REQUEST;
    }
    // One byte of room is enough here, because ProtocolLogDone trims the copy to what fits.
    if (ctx->data_length < 560 || !ProtocolArea(ctx, 1)) {
      h->ReturnCode = 4;
      return SRB_STATUS_INVALID_PARAMETER;
    }
    PVOID log = nullptr;
    if (StorPortAllocatePool(a, kPage, kLogTag, &log) != STOR_STATUS_SUCCESS || !log) {
      h->ReturnCode = 1;
      return SRB_STATUS_ERROR;
    }
    memset(log, 0, kPage);
    // The drive fills the page after this function has returned, so the page is attached to ctx
    // and is not freed on the paths below.
    ctx->attached = log;
    ctx->attached_kind = kAttachedStorPool;
    ctx->on_complete = ProtocolLogDone;
    BuildGetLogPage(&ctx->sqe, 2, a->nsid, a->id_ctrl[kIdLpa] & 1, a->vs);
    uint8_t status =
        prp_from_buffer(ctx, log, kPage) ? AdminOnRequest(ctx) : SRB_STATUS_INSUFFICIENT_RESOURCES;
    // A command that was not accepted brings no log to copy, so the callback is dropped before the
    // status goes back.
    if (status) {
      ctx->on_complete = nullptr;
      h->ReturnCode = 1;
    }
    return status;
  }
  if (data_type == 3) {
    // The low byte names the feature and bits 10:8 select which of its values to read: 0x0106 asks
    // for feature 0x06 with selector 1.
    if (sub_value != 0 || (value & 0xFF) != kFeatVolatileWriteCache) {
      h->ReturnCode = 8;
      return SRB_STATUS_INVALID_REQUEST;
    }
    if (ctx->data_length < 80) {
      h->ReturnCode = 4;
      return SRB_STATUS_INVALID_PARAMETER;
    }
    ctx->on_complete = ProtocolFeatureDone;
    BuildGetFeatures(&ctx->sqe, kFeatVolatileWriteCache, (value >> 8) & 0x7);
    uint8_t status = AdminOnRequest(ctx);
    if (status) {
      ctx->on_complete = nullptr;
      h->ReturnCode = 1;
    }
    return status;
  }
  return SRB_STATUS_INVALID_REQUEST;
}

// ---- FIRMWARE ----

constexpr uint32_t kFwFunction = 36;
constexpr uint32_t kFwDataOffset = 44;
constexpr uint32_t kFwDataLength = 48;
constexpr uint32_t kFwBlockEnd = 52;

uint8_t Firmware(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  SRB_IO_CONTROL* h = Header(ctx);
  auto* base = static_cast<uint8_t*>(ctx->data_buffer);
  if (ctx->data_length < kFwBlockEnd) {
    h->ReturnCode = 5;
    return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
  }
  uint32_t function = U32(base + kFwFunction), offset = U32(base + kFwDataOffset),
           length = U32(base + kFwDataLength);
  // The offset counts from the start of the buffer and must lie past the request block, or the
  // answer would overwrite it. The 64-bit sum keeps a large offset from wrapping into range.
  auto data_fits = [&](uint32_t need) {
    return length >= need && uint64_t{offset} + need <= ctx->data_length && offset >= kFwBlockEnd;
  };
  switch (function) {
    case 1: {
      // The answer is a 24-byte header and one 24-byte slot. A caller that offers less gets 48
      // written into its length field, so it can learn how much to bring.
      if (length < 48) {
        h->ReturnCode = 5;
        memcpy(base + kFwDataLength, "\x30\0\0\0", 4);
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
      }
      if (!data_fits(48)) {
        h->ReturnCode = 5;
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
      }
      uint8_t* info = base + offset;
      uint32_t version = 2, size = 24, max_size = 4096;
      memcpy(info, &version, 4);
      memcpy(info + 4, &size, 4);
      info[8] = 1;      // UpgradeSupport
      info[9] = 1;      // SlotCount
      info[10] = 0;     // ActiveSlot
      info[11] = 0xFF;  // PendingActivateSlot
      uint32_t alignment = 1;
      memcpy(info + 16, &alignment, 4);
      memcpy(info + 20, &max_size, 4);
      uint8_t* slot = info + 24;
      slot[0] = 0;  // SlotNumber
      slot[1] = 0;  // ReadOnly
      char revision[17] = {};
      // A counter of 42 gives "000000042". The longest int takes 11 characters, so the text fits,
      // and the zeros left in the array pad the 16 bytes copied below.
      snprintf(revision, sizeof(revision), "%09d", static_cast<int>(a->fw_revision_counter));
      memset(slot + 8, 0, 16);
      memcpy(slot + 8, revision, 16);
      h->ReturnCode = 0;
      return SRB_STATUS_SUCCESS;
    }
    case 2:
    case 3:
      // No image ever reaches the drive, so download and activate report
      // that updates are not supported rather than a success.
      h->ReturnCode = 3;
      return SRB_STATUS_INVALID_REQUEST;
    default:
      h->ReturnCode = 2;
      return SRB_STATUS_INVALID_REQUEST;
  }
}

}  // namespace

// A nonzero result means refuse. The handlers read the header without checks of their own and rely
// on this having passed.
uint8_t io_control_check(Srbext* ctx) {
  if (!ctx->data_buffer || ctx->data_length < kIoControlHeader) return SRB_STATUS_INVALID_PARAMETER;
  return 0;
}

uint8_t io_control_dispatch(Srbext* ctx) {
  if (io_control_check(ctx)) return SRB_STATUS_INVALID_PARAMETER;
  uint32_t code = Header(ctx)->ControlCode;
  if (Signature(ctx, "SCSIDISK") && (code >> 16) == 0x1B) return SRB_STATUS_INVALID_REQUEST;
  // The upper 16 bits of a control code are its device type: 0xE1232004 >> 16 is 0xE123.
  if (Signature(ctx, "NvmeMini") && (code >> 16) == kNvmeMiniDeviceType) return NvmeMini(ctx);
  if (Signature(ctx, "PROTOCOL") && code == kProtocolControl) return Protocol(ctx);
  if (Signature(ctx, "FIRMWARE") && code == kFirmwareControl) return Firmware(ctx);
  return SRB_STATUS_INVALID_REQUEST;
}

namespace {

// For IRPs not yet marked pending: the returned status must match the one stored in the IRP. It
// comes from the argument because the IRP may be gone once it is completed.
NTSTATUS RefuseControl(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// For IRPs already marked pending: the dispatch routine must then return STATUS_PENDING, and the
// sender finds the real outcome in IoStatus.
NTSTATUS FailPassThrough(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_PENDING;
}

// The record fits what its sender passed: header, page count and every page
// address, and it names the IRP it came with.
bool RecordFits(PIRP irp, const uint8_t* record, ULONG length) {
  // The length test comes before any read and also keeps the subtraction below from wrapping. A
  // record with 2 pages needs 478 + 16 = 494 bytes.
  if (!record || length < kPtPages) return false;
  PIRP named;
  memcpy(&named, record + kPtIrp, sizeof(named));
  uint32_t pages;
  memcpy(&pages, record + kPtPageCount, 4);
  return named == irp && uint64_t{pages} * 8 <= length - kPtPages;
}

}  // namespace

NTSTATUS pass_through_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PVOID sender = irp->Tail.Overlay.DriverContext[0];
  // Internal control IRPs that do not carry the virtual controller's device object belong to
  // Storport and go on unchanged.
  if (!sender || sender != GetVirtNvmeDevObj()) return saved_internal_control(device, irp);
  // Marked before any path can complete the IRP; from here on each return is STATUS_PENDING.
  IoMarkIrpPending(irp);
  auto* a = static_cast<TolvaNvmeHbaExt*>(GetTolvaNvmeHbaExt(device));
  if (!a) return FailPassThrough(irp, STATUS_DEVICE_REMOVED);
  if (!AdapterReady(a)) return FailPassThrough(irp, STATUS_INVALID_DEVICE_STATE);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
  auto* record = static_cast<uint8_t*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL || length < 8 ||
      !RecordFits(irp, record, length)) {
    return FailPassThrough(irp, STATUS_INTERNAL_ERROR);
  }
  pass_through_io(a, record);
  return STATUS_PENDING;
}

NTSTATUS device_control_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  // The length is tested before the signature is read at byte 4. Whatever is not an NvmeMini
  // request goes on to Storport as it came.
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SCSI_MINIPORT || !buffer ||
      in < kIoControlHeader || memcmp(buffer + 4, "NvmeMini", 8) != 0) {
    return saved_device_control(device, irp);
  }
  // Private requests come only from the virtual NVMe controller driver.
  if (irp->RequestorMode != KernelMode || !GetVirtNvmeDevObj())
    return RefuseControl(irp, STATUS_ACCESS_DENIED);
  uint32_t code = U32(buffer + 16);
  if (code == NVMEMINI_INTERNAL_IO || code == NVMEMINI_INTERNAL_CMD) {
    // A request that ends early would leave its sender's own bytes in the
    // field the miniport takes its buffer's MDL from, once its answer makes
    // the buffer long enough to reach the miniport as a whole request.
    if (in < kIoControlHeader + sizeof(InternalIoRequest))
      return RefuseControl(irp, STATUS_INVALID_PARAMETER);
    // The buffer is the requester's: locked here, in its context at
    // PASSIVE_LEVEL; its ticket travels in the request's first 8 bytes, which
    // only this routine writes.
    InternalIoRequest r;
    memcpy(&r, buffer + kIoControlHeader, sizeof(r));
    PMDL mdl = nullptr;
    // A flush carries no data and gets ticket 0. So does a read or write with a zero or too large
    // length, or one sent above PASSIVE_LEVEL, and it still goes on to the miniport.
    bool data = r.op == 0 || r.op == 1;
    if (data && r.length > 0 && r.length <= kMaxInternalIoBytes &&
        KeGetCurrentIrql() == PASSIVE_LEVEL) {
      mdl = MapUserVaToSystemVa(reinterpret_cast<PVOID>(r.buffer), static_cast<uint32_t>(r.length));
    }
    uint64_t ticket = mdl ? hold_locked_buffer(mdl) : 0;
    // No ticket means nobody else knows of the MDL, so it has to be unlocked here.
    if (mdl && !ticket) {
      UnMapUserVaMdl(mdl);
      return RefuseControl(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // This replaces drive_index and drive_id, and it is done for ticket 0 as well, so the sender's
    // own bytes cannot pass for a ticket.
    memcpy(buffer + kIoControlHeader, &ticket, 8);
    NTSTATUS status = saved_device_control(device, irp);
    // A request answered at once may have been refused by Storport before the
    // miniport took its buffer: then the buffer is still held, and unlocked.
    if (ticket && status != STATUS_PENDING) {
      // Taking the ticket decides who unlocks: a null result means the buffer was already taken,
      // and it must not be unlocked a second time.
      if (PMDL left = take_locked_buffer(ticket)) UnMapUserVaMdl(left);
    }
    return status;
  }
  return saved_device_control(device, irp);
}

}  // namespace tolvanvme

/*
 * Takes an SRB through Storport's two stages. build_io prepares the SRB extension, takes over a
 * locked buffer and rejects what cannot be served; start_io then picks the handler by function.
 * The extension carries the request between the stages. In both, status 0 means the request goes
 * on, and any other status is completed on the spot through complete_request.
 */
#include "kernel/tolvanvme/request_path.h"

#include <cstring>

#include "kernel/tolvanvme/adapter.h"
#include "kernel/tolvanvme/locked_buffers.h"
#include "kernel/tolvanvme/private_requests.h"
#include "kernel/tolvanvme/registers.h"

namespace tolvanvme {
namespace {

// Looks at the adapter only, not at the controller or its registers, so a request that passes can
// still find the controller disabled when it is submitted.
bool ServesRequests(TolvaNvmeHbaExt* a) {
  return AdapterStateOf(a) == ADAPTER_READY && !IsBusy(a);
}

uint8_t BuildCheck(TolvaNvmeHbaExt* a, Srbext* ctx) {
  switch (ctx->srb_function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      // The test disk answers at path 0, target 0, LUN 0 only. The first mismatch decides the
      // status: target 1 with LUN 5 gives INVALID_TARGET_ID.
      if (!a->test_lu) return SRB_STATUS_INVALID_REQUEST;
      if (ctx->path != 0) return SRB_STATUS_INVALID_PATH_ID;
      if (ctx->target != 0) return SRB_STATUS_INVALID_TARGET_ID;
      if (ctx->lun != 0) return SRB_STATUS_INVALID_LUN;
      return 0;
    case SRB_FUNCTION_IO_CONTROL:
      return io_control_check(ctx);
    // WMI passes this check but has no handler in start_io, whose default case completes it as an
    // invalid request.
    case SRB_FUNCTION_WMI:
    case SRB_FUNCTION_PNP:
      return 0;
    default:
      return SRB_STATUS_INVALID_REQUEST;
  }
}

uint8_t LogicalUnitPnp(Srbext* ctx, STOR_PNP_ACTION action) {
  if (action != StorQueryCapabilities) return SRB_STATUS_INVALID_REQUEST;
  if (ctx->data_length < 8 || !ctx->data_buffer) return SRB_STATUS_DATA_OVERRUN;
  // The buffer length picks the structure: 8 to 23 bytes get the basic form, 24 or more the
  // extended one.
  if (ctx->data_length < 24) {
    auto* c = static_cast<STOR_DEVICE_CAPABILITIES*>(ctx->data_buffer);
    c->Version = 1;
    c->DeviceD1 = c->DeviceD2 = c->LockSupported = c->EjectSupported = 0;
    c->DockDevice = c->UniqueID = c->SilentInstall = c->NoDisplayInUI = 0;
    c->Removable = 1;
    c->SurpriseRemovalOK = 1;
    return SRB_STATUS_SUCCESS;
  }
  auto* c = static_cast<STOR_DEVICE_CAPABILITIES_EX*>(ctx->data_buffer);
  c->Version = 1;
  c->Size = 24;
  c->Address = 0;
  c->UINumber = 0xFFFFFFFF;
  c->DeviceD1 = c->DeviceD2 = c->LockSupported = c->EjectSupported = 0;
  c->DockDevice = c->UniqueID = c->SilentInstall = c->NoDisplayInUIReserved = 0;
  c->Removable = 1;
  c->NoDisplayInUI = 1;
  return SRB_STATUS_SUCCESS;
}

uint8_t Pnp(TolvaNvmeHbaExt* a, Srbext* ctx) {
  STOR_PNP_ACTION action;
  ULONG flags;
  if (!SrbPnp(ctx->srb, &action, &flags)) return SRB_STATUS_INVALID_REQUEST;
  // The flag separates actions on the adapter itself from queries about the logical unit.
  if (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) return adapter_pnp(a, action);
  return LogicalUnitPnp(ctx, action);
}

// The requester's buffer that the device-control routine locked is named by
// the ticket the request carries; from here on the request releases it when
// it completes. A ticket that names no held buffer gives none.
void TakeLockedBuffer(Srbext* ctx) {
  // The whole request must fit before the header or ticket is read; one byte short of the 40-byte
  // request and the buffer is left alone.
  if (ctx->srb_function != SRB_FUNCTION_IO_CONTROL || !ctx->data_buffer ||
      ctx->data_length < kIoControlHeader + sizeof(InternalIoRequest)) {
    return;
  }
  auto* h = static_cast<SRB_IO_CONTROL*>(ctx->data_buffer);
  if (memcmp(h->Signature, "NvmeMini", 8) != 0) return;
  // Other codes keep their own data in these 8 bytes, such as the protocol fields of a security
  // send, so they must not be read as a ticket or cleared.
  if (h->ControlCode != NVMEMINI_INTERNAL_IO && h->ControlCode != NVMEMINI_INTERNAL_CMD) return;
  uint8_t* field = static_cast<uint8_t*>(ctx->data_buffer) + kIoControlHeader;
  uint64_t ticket;
  memcpy(&ticket, field, 8);
  memset(field, 0, 8);
  ctx->user_mdl = take_locked_buffer(ticket);
}

}  // namespace

Srbext* SrbextOf(PVOID srb) {
  if (IsExtendedSrb(srb))
    return static_cast<Srbext*>(static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->MiniportContext);
  return static_cast<Srbext*>(static_cast<PSCSI_REQUEST_BLOCK>(srb)->SrbExtension);
}

BOOLEAN build_io(PVOID device_extension, PSCSI_REQUEST_BLOCK srb) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  Srbext* ctx = SrbextOf(srb);
  init_srbext(ctx, srb, a, nullptr);
  // Needs the fields init_srbext has just set, and comes before the checks so that a refused
  // request also releases its buffer on completion.
  TakeLockedBuffer(ctx);
  uint8_t status = SRB_STATUS_INTERNAL_ERROR;
  // PnP reaches the adapter also while it is not ready (stop, removal).
  if (ServesRequests(a) || ctx->srb_function == SRB_FUNCTION_PNP) status = BuildCheck(a, ctx);
  if (status == 0) return TRUE;
  complete_request(ctx, status);
  return FALSE;
}

BOOLEAN start_io(PVOID device_extension, PSCSI_REQUEST_BLOCK srb) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  Srbext* ctx = SrbextOf(srb);
  uint8_t status = SRB_STATUS_INTERNAL_ERROR;
  if (ctx->srb_function == SRB_FUNCTION_PNP) {
    status = Pnp(a, ctx);
  } else if (ServesRequests(a)) {
    switch (ctx->srb_function) {
      case SRB_FUNCTION_EXECUTE_SCSI:
        status = a->test_lu ? scsi_command(ctx) : SRB_STATUS_INVALID_REQUEST;
        break;
      case SRB_FUNCTION_IO_CONTROL:
        status = io_control_dispatch(ctx);
        break;
      default:
        status = SRB_STATUS_INVALID_REQUEST;
        break;
    }
  }
  // After a 0 the handler's side owns the completion, so ctx is not touched here again.
  if (status != 0) complete_request(ctx, status);
  return TRUE;
}

}  // namespace tolvanvme

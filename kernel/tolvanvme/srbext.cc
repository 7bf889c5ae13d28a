/*
 * Gives the driver one view of a request, whether it came as a classic SRB, as an extended SRB or,
 * for commands the driver makes itself, with no SRB at all. init_srbext decodes the SRB into the
 * context, and the small accessors write status and length back in the matching layout.
 * complete_request ends the request: it runs the owner's callback, releases what the context
 * holds, fills in SCSI status and sense, and hands the SRB back to Storport. The last function
 * turns an NVMe completion status into the SRB status used for that.
 */
#include "kernel/tolvanvme/srbext.h"

#include <cstring>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/messages.h"

namespace tolvanvme {
namespace {

constexpr uint32_t kFirstExDataOffset = 128;

PSTORAGE_REQUEST_BLOCK Ex(PVOID srb) {
  return static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
}
PSCSI_REQUEST_BLOCK Classic(PVOID srb) {
  return static_cast<PSCSI_REQUEST_BLOCK>(srb);
}

// The extended-data entry at index i when it lies wholly inside the SRB.
SRBEX_DATA* ExData(PSTORAGE_REQUEST_BLOCK s, ULONG i, ULONG min_size) {
  ULONG offset = s->SrbExDataOffset[i];
  // The offset is compared with the length before it is subtracted, so the unsigned subtraction
  // cannot wrap. min_size must cover at least an SRBEX_DATA, as its type and length are read next.
  if (offset < kFirstExDataOffset || offset > s->SrbLength || s->SrbLength - offset < min_size)
    return nullptr;
  auto* d = reinterpret_cast<SRBEX_DATA*>(reinterpret_cast<uint8_t*>(s) + offset);
  // The entry's own length must fit as well. The variable CDB form is let through here because
  // CdbEntry checks its CDB length.
  if (s->SrbLength - offset < sizeof(SRBEX_DATA) + d->Length && d->Type != SrbExDataTypeScsiCdbVar)
    return nullptr;
  return d;
}

// The first SCSI-CDB entry that lies inside the SRB.
SRBEX_DATA* CdbEntry(PSTORAGE_REQUEST_BLOCK s) {
  for (ULONG i = 0; i < s->NumSrbExData; ++i) {
    // Asked for twice: first with the bare header, enough to read the type, then with the full
    // size of that type. An entry that fails is skipped and the search goes on.
    SRBEX_DATA* d = ExData(s, i, sizeof(SRBEX_DATA));
    if (!d) continue;
    if (d->Type == SrbExDataTypeScsiCdb16 && ExData(s, i, sizeof(SRBEX_DATA_SCSI_CDB16))) return d;
    if (d->Type == SrbExDataTypeScsiCdb32 && ExData(s, i, sizeof(SRBEX_DATA_SCSI_CDB32))) return d;
    if (d->Type == SrbExDataTypeScsiCdbVar && ExData(s, i, sizeof(SRBEX_DATA_SCSI_CDB_VAR))) {
      auto* v = reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(d);
      ULONG offset = s->SrbExDataOffset[i];
      // The CDB follows the fixed part, so its stated length must fit in what is left of the SRB
      // from there.
      if (s->SrbLength - offset - offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) >= v->CdbLength) return d;
    }
  }
  return nullptr;
}

// Expects an entry from CdbEntry, so the default case is the variable form. The returned pointer
// leads into the SRB; nothing is copied.
void CdbOf(SRBEX_DATA* d, uint8_t** cdb, uint32_t* length) {
  switch (d->Type) {
    case SrbExDataTypeScsiCdb16: {
      auto* c = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(d);
      *cdb = c->Cdb;
      *length = c->CdbLength;
      return;
    }
    case SrbExDataTypeScsiCdb32: {
      auto* c = reinterpret_cast<SRBEX_DATA_SCSI_CDB32*>(d);
      *cdb = c->Cdb;
      *length = c->CdbLength;
      return;
    }
    default: {
      auto* c = reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(d);
      *cdb = c->Cdb;
      *length = c->CdbLength;
    }
  }
}

// SCSI status and sense buffer of a request.
void ScsiFields(Srbext* ctx, uint8_t** scsi_status, uint8_t** sense, uint32_t* sense_length) {
  *scsi_status = nullptr;
  *sense = nullptr;
  *sense_length = 0;
  if (IsExtendedSrb(ctx->srb)) {
    auto* d = static_cast<SRBEX_DATA*>(ctx->cdb_exdata);
    // No CDB entry was found, so the three results stay null or 0 and complete_request writes no
    // SCSI status or sense.
    if (!d) return;
    // The three CDB forms share ScsiStatus and SenseInfoBufferLength at the
    // same offsets; the buffer pointer differs.
    auto* c16 = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(d);
    *scsi_status = &c16->ScsiStatus;
    *sense_length = c16->SenseInfoBufferLength;
    *sense =
        static_cast<uint8_t*>(d->Type == SrbExDataTypeScsiCdbVar
                                  ? reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(d)->SenseInfoBuffer
                              : d->Type == SrbExDataTypeScsiCdb32
                                  ? reinterpret_cast<SRBEX_DATA_SCSI_CDB32*>(d)->SenseInfoBuffer
                                  : c16->SenseInfoBuffer);
    return;
  }
  PSCSI_REQUEST_BLOCK s = Classic(ctx->srb);
  *scsi_status = &s->ScsiStatus;
  *sense = static_cast<uint8_t*>(s->SenseInfoBuffer);
  *sense_length = s->SenseInfoBufferLength;
}

// The kind records which allocator the memory came from, as each has its own way of freeing.
// Clearing both fields makes a second call do nothing.
void ReleaseAttached(Srbext* ctx) {
  if (!ctx->attached) return;
  if (ctx->attached_kind == kAttachedPool) {
    ExFreePool(ctx->attached);
  } else if (ctx->attached_kind == kAttachedStorPool) {
    StorPortFreePool(ctx->adapter, ctx->attached);
  }
  ctx->attached = nullptr;
  ctx->attached_kind = kAttachedNone;
}

}  // namespace

bool IsExtendedSrb(PVOID srb) {
  // Both layouts keep Function at the same offset, so it can be read through the classic type
  // before the form is known.
  return Classic(srb)->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
}

void SetSrbStatus(PVOID srb, uint8_t status) {
  if (IsExtendedSrb(srb)) {
    Ex(srb)->SrbStatus = status;
  } else {
    Classic(srb)->SrbStatus = status;
  }
}

uint8_t GetSrbStatus(PVOID srb) {
  return IsExtendedSrb(srb) ? Ex(srb)->SrbStatus : Classic(srb)->SrbStatus;
}

void SetDataTransferLength(PVOID srb, uint32_t length) {
  if (IsExtendedSrb(srb)) {
    Ex(srb)->DataTransferLength = length;
  } else {
    Classic(srb)->DataTransferLength = length;
  }
}

// Returns false, with the outputs untouched, when an extended SRB holds no PnP entry. A classic
// SRB is read as a PnP request without a check, so the caller must know its function first.
bool SrbPnp(PVOID srb, STOR_PNP_ACTION* action, ULONG* flags) {
  if (IsExtendedSrb(srb)) {
    PSTORAGE_REQUEST_BLOCK s = Ex(srb);
    for (ULONG i = 0; i < s->NumSrbExData; ++i) {
      SRBEX_DATA* d = ExData(s, i, sizeof(SRBEX_DATA_PNP));
      if (d && d->Type == SrbExDataTypePnP) {
        auto* p = reinterpret_cast<SRBEX_DATA_PNP*>(d);
        *action = p->PnPAction;
        *flags = p->SrbPnPFlags;
        return true;
      }
    }
    return false;
  }
  auto* p = static_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
  *action = p->PnPAction;
  *flags = p->SrbPnPFlags;
  return true;
}

void init_srbext(Srbext* ctx, PVOID srb, TolvaNvmeHbaExt* adapter, CompletionRoutine on_complete) {
  memset(ctx, 0, sizeof(*ctx));
  ctx->srb = srb;
  ctx->adapter = adapter;
  ctx->on_complete = on_complete;
  // With no SRB there is no address or tag, and all ones marks each as unset.
  if (!srb) {
    ctx->port = 0xFFFF;
    ctx->path = ctx->target = ctx->lun = 0xFF;
    ctx->tag = 0xFFFFFFFF;
    return;
  }
  if (IsExtendedSrb(srb)) {
    PSTORAGE_REQUEST_BLOCK s = Ex(srb);
    ctx->srb_function = s->SrbFunction;
    ctx->data_buffer = s->DataBuffer;
    ctx->data_length = s->DataTransferLength;
    ctx->tag = s->RequestTag;
    ctx->port = 0xFFFF;
    // The address stays all ones unless a valid BTL8 address is found inside the SRB.
    ctx->path = ctx->target = ctx->lun = 0xFF;
    if (s->AddressOffset >= kFirstExDataOffset && s->AddressOffset <= s->SrbLength &&
        s->SrbLength - s->AddressOffset >= sizeof(STOR_ADDR_BTL8)) {
      auto* a = reinterpret_cast<STOR_ADDR_BTL8*>(reinterpret_cast<uint8_t*>(s) + s->AddressOffset);
      if (a->Type == STOR_ADDRESS_TYPE_BTL8) {
        ctx->port = a->Port;
        ctx->path = a->Path;
        ctx->target = a->Target;
        ctx->lun = a->Lun;
      }
    }
    if (s->SrbFunction == SRB_FUNCTION_EXECUTE_SCSI) {
      if (SRBEX_DATA* d = CdbEntry(s)) {
        uint8_t* cdb;
        uint32_t length;
        CdbOf(d, &cdb, &length);
        // Kept even when the CDB length is 0: the command is then refused, but its status and
        // sense can still be written through this entry.
        ctx->cdb_exdata = d;
        if (length != 0) {
          ctx->cdb = cdb;
          ctx->cdb_length = length;
        }
      }
    }
    return;
  }
  PSCSI_REQUEST_BLOCK s = Classic(srb);
  ctx->srb_function = s->Function;
  ctx->data_buffer = s->DataBuffer;
  ctx->data_length = s->DataTransferLength;
  ctx->tag = s->QueueTag;
  ctx->path = s->PathId;
  ctx->target = s->TargetId;
  ctx->lun = s->Lun;
  ctx->port = 0xFFFF;
  // An empty CDB becomes a null pointer, as on the extended path, so users have a single case to
  // test.
  ctx->cdb = s->CdbLength ? s->Cdb : nullptr;
  ctx->cdb_length = s->CdbLength;
}

// With pool_owned set, complete_request frees the context and the caller must not use it after
// completion. Otherwise the caller waits for the completed flag and calls free_pool_srbext.
Srbext* alloc_pool_srbext(TolvaNvmeHbaExt* adapter, CompletionRoutine on_complete,
                          bool pool_owned) {
  auto* ctx =
      static_cast<Srbext*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Srbext), kSrbextTag));
  if (!ctx) return nullptr;
  init_srbext(ctx, nullptr, adapter, on_complete);
  ctx->pool_owned = pool_owned;
  return ctx;
}

void free_pool_srbext(Srbext* ctx) {
  ExFreePoolWithTag(ctx, kSrbextTag);
}

void complete_request(Srbext* ctx, uint8_t srb_status) {
  ctx->srb_status = srb_status;
  LONGLONG frequency = 0, now = 0;
  StorPortQueryPerformanceCounter(ctx->adapter, &frequency, &now);
  ctx->complete_time = now;
  // The callback comes before anything is released, because it may still need the attached memory,
  // as a bounced read does when it copies its data back.
  if (ctx->on_complete) ctx->on_complete(ctx);
  ReleaseAttached(ctx);
  // The user's pages stay mapped until here. A master gets here only after its last piece has
  // settled, so no sub-command still uses them.
  if (ctx->user_mdl) {
    UnMapUserVaMdl(static_cast<PMDL>(ctx->user_mdl));
    ctx->user_mdl = nullptr;
  }
  // A list the context does not own is left alone.
  if (ctx->prp_list_owned && ctx->prp_list) {
    StorPortFreePool(ctx->adapter, ctx->prp_list);
    ctx->prp_list = nullptr;
    ctx->prp_list_owned = 0;
  }
  PVOID srb = ctx->srb;
  if (srb) {
    uint8_t status = srb_status;
    uint8_t* scsi_status;
    uint8_t* sense;
    uint32_t sense_length;
    // Must run while the SRB is still ours, since the pointers lead into it and its sense buffer.
    ScsiFields(ctx, &scsi_status, &sense, &sense_length);
    if (status == SRB_STATUS_SUCCESS) {
      if (scsi_status) *scsi_status = SCSISTAT_GOOD;
    } else if (status == SRB_STATUS_ERROR) {
      if (sense && sense_length) {
        // Builds fixed-format sense as far as the buffer reaches, checking each offset against its
        // length. Code 0x20 says the operation code is not valid.
        memset(sense, 0, sense_length);
        sense[0] = 0x70;
        if (sense_length > 2) sense[2] = 0x05;  // ILLEGAL REQUEST
        if (sense_length > 7) sense[7] = static_cast<uint8_t>(sense_length - 7);
        if (sense_length > 12) sense[12] = 0x20;
        if (scsi_status) *scsi_status = SCSISTAT_CHECK_CONDITION;
        // Tells the port driver that the sense data is filled in: 0x04 becomes 0x84. It is added
        // only when there was a buffer to fill.
        status |= SRB_STATUS_AUTOSENSE_VALID;
      } else if (scsi_status) {
        *scsi_status = 0x04;
      }
    } else if (status == SRB_STATUS_BUSY) {
      if (scsi_status) *scsi_status = SCSISTAT_BUSY;
    }
    // Keeps an autosense flag already present in the SRB's status, which a plain store would drop.
    SetSrbStatus(srb,
                 static_cast<uint8_t>(status | (GetSrbStatus(srb) & SRB_STATUS_AUTOSENSE_VALID)));
  }
  // The flag last: a synchronous waiter may free the context once it is set.
  bool pool_owned = ctx->pool_owned;
  __atomic_store_n(&ctx->completed, 1, __ATOMIC_RELEASE);
  // After this the SRB belongs to Storport again, so status, sense and length must be in place
  // before it.
  if (srb) StorPortNotification(RequestComplete, ctx->adapter, srb);
  if (pool_owned) free_pool_srbext(ctx);
}

// Takes the status with the phase bit still in bit 0, so the code starts at bit 1 and its type at
// bit 9. 0x0004 is generic code 2 and gives an invalid parameter; 0x0300 is type 1, code 0x80, and
// gives a plain error.
uint8_t srb_status_from_nvme(uint16_t status) {
  uint32_t sc = (status >> 1) & 0xFF;
  uint32_t sct = (status >> 9) & 0x7;
  if (sc == 0 && sct == 0) return SRB_STATUS_SUCCESS;
  // The switch below knows only generic codes (type 0). The same number means something else in
  // another type, so the other types are settled here.
  if (sct == 1 || sct == 2) return SRB_STATUS_ERROR;
  if (sct >= 3) return SRB_STATUS_INTERNAL_ERROR;
  switch (sc) {
    case 0x01:
      return SRB_STATUS_INVALID_REQUEST;
    case 0x02:
    case 0x03:
      return SRB_STATUS_INVALID_PARAMETER;
    case 0x05:
      return SRB_STATUS_NOT_POWERED;
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x1B:
      return SRB_STATUS_ABORTED;
    // A sanitize or format in progress ends by itself, so busy lets the host try again later.
    case 0x1D:
    case 0x84:
      return SRB_STATUS_BUSY;
    case 0x82:
      return SRB_STATUS_INVALID_LUN;
    case 0x04:
    case 0x06:
    case 0x1C:
    case 0x1E:
    case 0x70:
    case 0x71:
    case 0x80:
    case 0x81:
    case 0x83:
      return SRB_STATUS_INTERNAL_ERROR;
    default:
      // Reached only by codes without a case above, so a new case takes precedence over this
      // range.
      if (sc >= 0x0B && sc <= 0x1A) return SRB_STATUS_INTERNAL_ERROR;
      return SRB_STATUS_ERROR;
  }
}

}  // namespace tolvanvme

// The test disk (test mode only): the first 128 MiB of the namespace in use,
// served to Windows at path 0, target 0, LUN 0.

#include <cstring>

#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/nvme_commands.h"
#include "kernel/tolvanvme/prp.h"
#include "kernel/tolvanvme/queue_users.h"
#include "kernel/tolvanvme/registers.h"
#include "kernel/tolvanvme/request_path.h"

namespace tolvanvme {
namespace {

constexpr uint32_t kVpdBytes = 240;  // the largest page, 0x83, is 237 bytes
constexpr ULONG kVpdTag = Tag("vpd1");

// Reads n bytes as a big-endian number, the order SCSI uses in its CDBs: the bytes 12 34 with n =
// 2 give 0x1234. n may be at most 8, or the first bytes are shifted out.
uint64_t Be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Fills the field from its last byte back to its first, so a value wider than n bytes keeps its
// low part only.
void PutBe(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The size of a read, write or verify CDB, from its operation code's group.
uint32_t CdbSize(uint8_t opcode) {
  // The top three bits of the operation code are its group: 0x28 gives 1 and 10 bytes, 0x88 gives
  // 4 and 16, 0xA8 gives 5 and 12.
  switch (opcode >> 5) {
    case 0:
      return 6;
    case 1:
    case 2:
      return 10;
    case 4:
      return 16;
    default:
      return 12;
  }
}

// Decoded by the operation code; a CDB shorter than that command's is refused.
bool BlockRange(Srbext* ctx, uint64_t* lba, uint64_t* count) {
  const uint8_t* cdb = ctx->cdb;
  uint32_t size = CdbSize(cdb[0]);
  // Checked before any field is read, since the offsets below reach up to byte 13 of the CDB.
  if (ctx->cdb_length < size) return false;
  switch (size) {
    // The short form has a 21-bit LBA and a one-byte count in which 0 stands for 256 blocks. In
    // the longer forms a count of 0 really means none.
    case 6:
      *lba = (cdb[1] & 0x1F) << 16 | cdb[2] << 8 | cdb[3];
      *count = cdb[4] ? cdb[4] : 256;
      break;
    case 10:
      *lba = Be(cdb + 2, 4);
      *count = Be(cdb + 7, 2);
      break;
    case 12:
      *lba = Be(cdb + 2, 4);
      *count = Be(cdb + 6, 4);
      break;
    default:
      *lba = Be(cdb + 2, 8);
      *count = Be(cdb + 10, 4);
      break;
  }
  return true;
}

// Turns a read or write CDB into one NVMe command over the request's own pages. The checks come
// first, so a refused request has built nothing. At the end the caller gets whatever
// submit_internal returns.
uint8_t ReadWrite(Srbext* ctx, bool write) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  uint64_t lba = 0, count = 0;
  if (!BlockRange(ctx, &lba, &count)) return SRB_STATUS_INVALID_REQUEST;
  // A transfer of no blocks is done at once: the controller would read its
  // 0 as 65536 blocks.
  if (count == 0) return SRB_STATUS_SUCCESS;
  if (count * a->block_size / kPage > a->max_pages) return SRB_STATUS_DATA_OVERRUN;
  if (lba + count - 1 >= a->test_capacity_blocks) return SRB_STATUS_DATA_OVERRUN;
  // The count comes from the CDB and the buffer size from the SRB, and the two need not agree.
  // Without this check the PRPs could run past the data the request carries.
  if (count * a->block_size > ctx->data_length) return SRB_STATUS_DATA_OVERRUN;
  PVOID mdl = nullptr;
  if (StorPortGetOriginalMdl(a, ctx->srb, &mdl) != STOR_STATUS_SUCCESS || !mdl)
    return SRB_STATUS_ERROR;
  BuildReadWrite(&ctx->sqe, write, a->nsid, lba, static_cast<uint32_t>(count));
  uint32_t bytes = static_cast<uint32_t>(count * a->block_size);
  // The data may start part way into the range the MDL describes, so its distance from the MDL's
  // first byte is passed along. Only addresses are subtracted; no mapping is needed.
  uint32_t offset =
      static_cast<uint32_t>(static_cast<uint8_t*>(ctx->data_buffer) -
                            static_cast<uint8_t*>(MmGetMdlVirtualAddress(static_cast<PMDL>(mdl))));
  if (!prp_from_mdl(ctx, static_cast<PMDL>(mdl), offset, bytes))
    return SRB_STATUS_INSUFFICIENT_RESOURCES;
  return submit_internal(ctx);
}

// Answers from saved identity data and constants, without a command to the controller. Without the
// EVPD bit it returns the standard 36 bytes, otherwise the vital product data page named in CDB
// byte 2.
uint8_t Inquiry(Srbext* ctx) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  auto* out = static_cast<uint8_t*>(ctx->data_buffer);
  const uint8_t* cdb = ctx->cdb;
  bool evpd = cdb[1] & 1;
  uint8_t page = cdb[2];
  if (!evpd) {
    if (page != 0) {
      Report("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n");
      return SRB_STATUS_INVALID_REQUEST;
    }
    // The 31 in byte 4 counts the bytes that follow it: 36 - 5.
    uint8_t data[36] = {0x00, 0x00, 0x06, 0x02, 31, 0, 0, 0x42};
    memcpy(data + 8, "Tolva", 5);
    memcpy(data + 16, "TolvaNvme", 9);
    memcpy(data + 32, "0100", 4);
    // The whole buffer is cleared first, so bytes beyond the 36 do not go back with their old
    // contents.
    memset(out, 0, ctx->data_length);
    memcpy(out, data, ctx->data_length < 36 ? ctx->data_length : 36);
    SetDataTransferLength(ctx->srb, ctx->data_length < 36 ? ctx->data_length : 36);
    StorPortSetDeviceQueueDepth(a, 0, 0, 0, 256);
    return SRB_STATUS_SUCCESS;
  }
  PVOID pool = nullptr;
  if (StorPortAllocatePool(a, kVpdBytes, kVpdTag, &pool) != STOR_STATUS_SUCCESS || !pool)
    return SRB_STATUS_INSUFFICIENT_RESOURCES;
  // The page is built at full size in a zeroed scratch buffer and cut to the request's length only
  // when copied, so the cases below need no length checks of their own.
  auto* vpd = static_cast<uint8_t*>(pool);
  memset(vpd, 0, kVpdBytes);
  uint32_t size = 0;
  switch (page) {
    case 0x00: {
      // Byte 3 is the number of page codes after it, here 5. A page added to this switch must be
      // added to this list and to that count, or the host will not know to ask for it.
      const uint8_t p[] = {0x00, 0x00, 0x00, 0x05, 0x00, 0x80, 0x83, 0xB0, 0xB1};
      memcpy(vpd, p, sizeof(p));
      size = sizeof(p);
      break;
    }
    case 0x80:
      vpd[1] = 0x80;
      // 0x14 is the 20 serial bytes, which with the 4-byte header make 24.
      vpd[3] = 0x14;
      memcpy(vpd + 4, a->saved_identity.serial, 20);
      size = 24;
      break;
    case 0x83: {
      vpd[1] = 0x83;
      vpd[3] = 0xE9;
      // The length is bounded because the field may be full with no terminator. With the cap of
      // 222 the text ends at 13 + 222 = 235, inside the 237 bytes sent, and the length byte, at
      // most 227, cannot overflow.
      size_t nqn = strnlen(a->saved_identity.nqn, kNqnBytes);
      if (nqn > 222) nqn = 222;
      vpd[4] = 0x02;
      vpd[5] = 0x01;
      vpd[7] = static_cast<uint8_t>(5 + nqn);
      memcpy(vpd + 8, "Tolva", 5);
      memcpy(vpd + 13, a->saved_identity.nqn, nqn);
      size = 237;
      break;
    }
    case 0xB0: {
      // The transfer limit in blocks: 1 MiB with 512-byte blocks gives 2048. A block size of 0
      // skips the division and reports 0.
      uint32_t m = a->block_size ? a->max_bytes / a->block_size : 0;
      vpd[1] = 0xB0;
      vpd[3] = 0x3C;
      PutBe(vpd + 6, m & 0xFFFF, 2);
      PutBe(vpd + 8, m, 4);
      PutBe(vpd + 12, m, 4);
      size = 64;
      break;
    }
    case 0xB1:
      vpd[1] = 0xB1;
      vpd[3] = 0x3C;
      // A rotation rate of 1 means a medium that does not rotate, which is how the host recognises
      // a solid-state disk.
      vpd[5] = 0x01;
      size = 64;
      break;
    default:
      break;
  }
  // A size still 0 marks a page the switch does not know: nothing is copied and the request is
  // refused, but the scratch buffer is freed on both paths.
  if (size) memcpy(out, vpd, ctx->data_length < size ? ctx->data_length : size);
  StorPortFreePool(a, pool);
  return size ? SRB_STATUS_SUCCESS : SRB_STATUS_INVALID_REQUEST;
}

// Reports the last block's address, not the number of blocks: 128 MiB in 512-byte blocks is 262144
// blocks and is reported as 262143.
uint8_t ReadCapacity(Srbext* ctx, bool sixteen) {
  TolvaNvmeHbaExt* a = ctx->adapter;
  auto* out = static_cast<uint8_t*>(ctx->data_buffer);
  uint64_t c = a->test_capacity_blocks;
  if (sixteen) {
    if (ctx->data_length < 32) return SRB_STATUS_DATA_OVERRUN;
    memset(out, 0, 32);
    PutBe(out, c - 1, 8);
    PutBe(out + 8, a->block_size, 4);
    SetDataTransferLength(ctx->srb, 32);
    return SRB_STATUS_SUCCESS;
  }
  if (ctx->data_length < 8) {
    SetDataTransferLength(ctx->srb, 8);
    return SRB_STATUS_DATA_OVERRUN;
  }
  memset(out, 0, ctx->data_length);
  if (ctx->data_length < 12) {
    // Four bytes cannot hold a larger last address. All ones tells the host to ask again with the
    // 16-byte command.
    PutBe(out, c >= (uint64_t{1} << 32) ? 0xFFFFFFFF : c - 1, 4);
    PutBe(out + 4, a->block_size, 4);
    SetDataTransferLength(ctx->srb, 8);
  } else {
    PutBe(out, c - 1, 8);
    PutBe(out + 8, a->block_size, 4);
    SetDataTransferLength(ctx->srb, 12);
  }
  return SRB_STATUS_SUCCESS;
}

uint8_t ModeSense(Srbext* ctx, bool ten) {
  auto* out = static_cast<uint8_t*>(ctx->data_buffer);
  uint32_t room = ctx->data_length;
  memset(out, 0, room);
  uint32_t header = ten ? 8 : 4;
  if (room < header) return SRB_STATUS_SUCCESS;
  // The length field does not count itself, so it starts at 8 - 2 = 6 or 4 - 1 = 3 and grows by 12
  // a page. All three pages in the short form give 39, for 40 bytes transferred.
  uint32_t length = ten ? 6 : 3;
  uint8_t page = ctx->cdb[2] & 0x3F;
  const uint8_t caching[12] = {0x88, 0x0A, 0x01};
  const uint8_t control[12] = {0x0A, 0x0A};
  const uint8_t exceptions[12] = {0x1C, 0x0A, 0x00, 0x05};
  const uint8_t* pages[3] = {};
  int n = 0;
  if (page == 0x08 || page == 0x3F) pages[n++] = caching;
  if (page == 0x0A || page == 0x3F) pages[n++] = control;
  if (page == 0x1C || page == 0x3F) pages[n++] = exceptions;
  uint32_t at = header;
  // Stops at the first page that does not fit whole, so the length and the transfer size cover
  // copied pages only. An unknown page code leaves the header alone.
  for (int i = 0; i < n && at + 12 <= room; ++i, at += 12) {
    memcpy(out + at, pages[i], 12);
    length += 12;
  }
  if (ten) {
    PutBe(out, length, 2);
  } else {
    out[0] = static_cast<uint8_t>(length);
  }
  SetDataTransferLength(ctx->srb, at);
  return SRB_STATUS_SUCCESS;
}

// Compares the range with the disk's size and sends nothing to the controller. A range that ends
// exactly at the last block passes.
uint8_t Verify(Srbext* ctx) {
  uint64_t lba = 0, count = 0;
  if (!BlockRange(ctx, &lba, &count)) return SRB_STATUS_INVALID_REQUEST;
  return lba + count > ctx->adapter->test_capacity_blocks ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
}

}  // namespace

uint8_t scsi_command(Srbext* ctx) {
  // init_srbext leaves cdb null when the SRB has no usable CDB or one of length 0.
  if (!ctx->cdb) return SRB_STATUS_INVALID_REQUEST;
  switch (ctx->cdb[0]) {
    case 0x00:
    case 0x04:
      return SRB_STATUS_SUCCESS;
    case 0x03: {
      auto* out = static_cast<uint8_t*>(ctx->data_buffer);
      bool descriptor = ctx->cdb[1] & 1;
      // Returns the smallest of the sense format's size, the CDB's allocation length and the
      // buffer. A fixed-format request allowing 252 bytes in a buffer that large gets 18, with a
      // sense key of 0, meaning nothing to report.
      uint32_t n = descriptor ? 9 : 18;
      if (n > ctx->cdb[4]) n = ctx->cdb[4];
      if (n > ctx->data_length) n = ctx->data_length;
      memset(out, 0, ctx->data_length);
      if (n) out[0] = descriptor ? 0x72 : 0x70;
      SetDataTransferLength(ctx->srb, n);
      return SRB_STATUS_SUCCESS;
    }
    case 0x12:
      return Inquiry(ctx);
    case 0x08:
    case 0x28:
    case 0xA8:
    case 0x88:
      return ReadWrite(ctx, false);
    case 0x0A:
    case 0x2A:
    case 0xAA:
    case 0x8A:
      return ReadWrite(ctx, true);
    case 0x1A:
      return ModeSense(ctx, false);
    case 0x5A:
      return ModeSense(ctx, true);
    case 0x25:
      return ReadCapacity(ctx, false);
    case 0x9E:
      return ReadCapacity(ctx, true);
    case 0x2F:
    case 0xAF:
    case 0x8F:
      return Verify(ctx);
    case 0x35:
    case 0x91:
      // The flush names only the namespace, so it covers all of it whatever range the CDB gives.
      BuildFlush(&ctx->sqe, ctx->adapter->nsid);
      return submit_internal(ctx);
    default:
      return SRB_STATUS_INVALID_REQUEST;
  }
}

}  // namespace tolvanvme

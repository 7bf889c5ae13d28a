/*
 * Fills NVMe submission entries field by field, without touching hardware or checking arguments.
 * Each builder starts from Clear, directly or through SetFeature, so unset fields are zero. Counts
 * are passed as real numbers and stored zero-based, so callers must pass at least 1.
 */
#include "kernel/tolvanvme/nvme_commands.h"

#include <cstring>

namespace tolvanvme {
namespace {

void Clear(NvmeSqe* e, uint8_t opc, uint32_t nsid) {
  memset(e, 0, sizeof(*e));
  e->opc = opc;
  e->cid = kPlaceholderCid;
  e->nsid = nsid;
}

void SetFeature(NvmeSqe* e, uint8_t fid, uint32_t cdw11) {
  Clear(e, kAdminSetFeatures, 0);
  e->cdw10 = fid;
  e->cdw11 = cdw11;
}

}  // namespace

void BuildIdentify(NvmeSqe* e, uint32_t cns, uint32_t nsid) {
  Clear(e, kAdminIdentify, nsid);
  e->cdw10 = cns & 0xFF;  // CNTID 0
}

void BuildGetLogPage(NvmeSqe* e, uint8_t log_id, uint32_t nsid, bool lpa_ns, uint32_t vs) {
  Clear(e, kAdminGetLogPage, lpa_ns ? nsid : 0xFFFFFFFF);
  // Zero-based dword counts: 15 reads the 64-byte error entry and 127 the 512-byte health or
  // firmware log; other logs get a single dword.
  uint32_t dwords_minus_one = log_id == 1 ? 15 : (log_id == 2 || log_id == 3) ? 127 : 0;
  bool from_1_3 = vs >= 0x00010300;
  e->cdw10 = log_id | (from_1_3 ? (dwords_minus_one << 16) : ((dwords_minus_one & 0xFFF) << 16));
  e->cdw11 = 0;
}

void BuildGetFeatures(NvmeSqe* e, uint8_t fid, uint32_t select) {
  Clear(e, kAdminGetFeatures, 0);
  e->cdw10 = fid | ((select & 0x7) << 8);
}

void BuildSetArbitration(NvmeSqe* e) {
  // Burst 7 means no limit; the zero-based weights are 32, 64 and 128 for low, medium and high
  // priority.
  SetFeature(e, kFeatArbitration, 7u | 31u << 8 | 63u << 16 | 127u << 24);
}

void BuildSetPowerManagement(NvmeSqe* e, uint32_t power_state) {
  SetFeature(e, kFeatPowerManagement, power_state & 0x1F);
}

void BuildSetVolatileWriteCache(NvmeSqe* e, bool enable) {
  SetFeature(e, kFeatVolatileWriteCache, enable ? 1 : 0);
}

void BuildSetNumberOfQueues(NvmeSqe* e, uint32_t queues) {
  // The same count goes in both halves: 65 queues give 0x00400040.
  uint32_t n = (queues - 1) & 0xFFFF;
  SetFeature(e, kFeatNumberOfQueues, n << 16 | n);
}

void BuildSetInterruptCoalescing(NvmeSqe* e, uint8_t threshold, uint8_t time) {
  SetFeature(e, kFeatInterruptCoalescing, uint32_t{threshold} | uint32_t{time} << 8);
}

void BuildSetTimestamp(NvmeSqe* e) {
  SetFeature(e, kFeatTimestamp, 0);
}

void BuildCreateIoCq(NvmeSqe* e, uint16_t qid, uint16_t depth, uint32_t kind, uint64_t ring_pa) {
  Clear(e, kAdminCreateCq, 0);
  e->prp1 = ring_pa;
  e->cdw10 = qid | uint32_t(depth - 1) << 16;
  // Bit 0 marks a contiguous ring and bit 1 enables interrupts, so kinds from 3 up have none: kind
  // 1 gives 0x00010003.
  e->cdw11 = 0x1 | (kind < 3 ? 0x2 : 0) | (kind << 16);
}

void BuildCreateIoSq(NvmeSqe* e, uint16_t qid, uint16_t depth, uint64_t ring_pa) {
  Clear(e, kAdminCreateSq, 0);
  e->prp1 = ring_pa;
  e->cdw10 = qid | uint32_t(depth - 1) << 16;
  // Contiguous and high priority, paired with the completion queue of the same number, which must
  // be created first.
  e->cdw11 = 0x1 | (0x1 << 1) | uint32_t{qid} << 16;
}

void BuildSecurity(NvmeSqe* e, bool send, uint32_t nsid, uint8_t secp, uint16_t spsp,
                   uint32_t length) {
  Clear(e, send ? kAdminSecuritySend : kAdminSecurityReceive, nsid);
  e->cdw10 = uint32_t{secp} << 24 | uint32_t{spsp} << 8;
  e->cdw11 = length;
}

void BuildReadWrite(NvmeSqe* e, bool write, uint32_t nsid, uint64_t lba, uint32_t blocks) {
  Clear(e, write ? kIoWrite : kIoRead, nsid);
  e->cdw10 = static_cast<uint32_t>(lba);
  e->cdw11 = static_cast<uint32_t>(lba >> 32);
  // A count of 0 would wrap to 0xFFFF, which means 65536 blocks.
  e->cdw12 = (blocks - 1) & 0xFFFF;
}

void BuildFlush(NvmeSqe* e, uint32_t nsid) {
  Clear(e, kIoFlush, nsid);
}

void BuildDeallocate(NvmeSqe* e, uint32_t nsid, uint32_t ranges) {
  Clear(e, kIoDatasetManagement, nsid);
  e->cdw10 = (ranges - 1) & 0xFF;
  e->cdw11 = 0x4;  // attribute: deallocate
}

}  // namespace tolvanvme

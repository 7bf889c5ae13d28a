// Builders of the 64-byte submission entries the miniport sends. Each clears
// the entry, puts a placeholder command identifier (submission replaces it)
// and fills the fields of its command; data pointers are filled afterwards
// by a PRP builder.

#ifndef TOLVA_KERNEL_TOLVANVME_NVME_COMMANDS_H_
#define TOLVA_KERNEL_TOLVANVME_NVME_COMMANDS_H_

#include <cstdint>

#include "kernel/tolvanvme/nvme_defs.h"

namespace tolvanvme {

constexpr uint16_t kPlaceholderCid = 0xFFFF;

void BuildIdentify(NvmeSqe* e, uint32_t cns, uint32_t nsid);
// `lpa_ns` is identify byte 261 bit 0; `vs` the controller's version.
void BuildGetLogPage(NvmeSqe* e, uint8_t log_id, uint32_t nsid, bool lpa_ns, uint32_t vs);
void BuildGetFeatures(NvmeSqe* e, uint8_t fid, uint32_t select);
void BuildSetArbitration(NvmeSqe* e);
void BuildSetPowerManagement(NvmeSqe* e, uint32_t power_state);
void BuildSetVolatileWriteCache(NvmeSqe* e, bool enable);
void BuildSetNumberOfQueues(NvmeSqe* e, uint32_t queues);
void BuildSetInterruptCoalescing(NvmeSqe* e, uint8_t threshold, uint8_t time);
void BuildSetTimestamp(NvmeSqe* e);
// `kind` is the queue kind (also the interrupt vector).
void BuildCreateIoCq(NvmeSqe* e, uint16_t qid, uint16_t depth, uint32_t kind, uint64_t ring_pa);
void BuildCreateIoSq(NvmeSqe* e, uint16_t qid, uint16_t depth, uint64_t ring_pa);
void BuildSecurity(NvmeSqe* e, bool send, uint32_t nsid, uint8_t secp, uint16_t spsp,
                   uint32_t length);
void BuildReadWrite(NvmeSqe* e, bool write, uint32_t nsid, uint64_t lba, uint32_t blocks);
void BuildFlush(NvmeSqe* e, uint32_t nsid);
void BuildDeallocate(NvmeSqe* e, uint32_t nsid, uint32_t ranges);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_NVME_COMMANDS_H_

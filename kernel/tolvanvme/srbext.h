// The request context of every command the miniport sends: Storport's
// per-SRB extension, or a pool context for the miniport's own commands; how
// it is filled from an SRB and how a request completes.

#ifndef TOLVA_KERNEL_TOLVANVME_SRBEXT_H_
#define TOLVA_KERNEL_TOLVANVME_SRBEXT_H_

#include <cstdint>

#include "kernel/tolvanvme/hba_ext.h"
#include "kernel/tolvanvme/nvme_defs.h"

namespace tolvanvme {

struct Srbext;
typedef void (*CompletionRoutine)(Srbext* ctx);

// What `attached` holds and how it is released.
enum AttachedKind : uint8_t {
  kAttachedNone = 0,
  kAttachedPool = 1,
  kAttachedStorPool = 2,
  kAttachedOther = 3
};

struct Srbext {
  PVOID srb;
  TolvaNvmeHbaExt* adapter;
  uint8_t srb_status;
  volatile uint8_t completed;
  uint8_t prp_list_owned;
  uint8_t pool_owned;
  NvmeSqe sqe;
  NvmeCqe cqe;

  void* data_va;
  uint64_t prp1;
  uint64_t* prp_list;
  uint64_t prp2;
  uint32_t prp_pages;

  CompletionRoutine on_complete;
  void* attached;
  AttachedKind attached_kind;

  volatile LONG pending_subcmds;
  uint8_t agg_status;
  volatile LONG unsubmitted;
  Srbext* master;

  uint32_t srb_function;
  uint8_t* cdb;
  uint32_t cdb_length;
  void* cdb_exdata;  // the extended SRB's CDB entry (SCSI status and sense)
  void* data_buffer;
  uint32_t data_length;
  uint32_t tag;
  uint16_t port;
  uint8_t path;
  uint8_t target;
  uint8_t lun;

  NvmeQueuePair* queue;
  uint32_t sq_index;
  void* sq_slot;
  LONGLONG submit_time;
  LONGLONG complete_time;

  // Used by the request kinds that need them.
  void* user_mdl;      // locked user buffer of an internal I/O master
  void* pass_through;  // the outside driver's record of a pass-through master
};

constexpr ULONG kSrbextTag = 0x58425354;  // "TSBX"

void init_srbext(Srbext* ctx, PVOID srb, TolvaNvmeHbaExt* adapter, CompletionRoutine on_complete);
void complete_request(Srbext* ctx, uint8_t srb_status);
// A zeroed context from non-paged pool, initialised without an SRB and freed
// at its completion when `pool_owned`.
Srbext* alloc_pool_srbext(TolvaNvmeHbaExt* adapter, CompletionRoutine on_complete, bool pool_owned);
void free_pool_srbext(Srbext* ctx);

// Status is the upper half of completion dword 3.
uint8_t srb_status_from_nvme(uint16_t status);

// Extended or classic SRB accessors.
bool IsExtendedSrb(PVOID srb);
void SetSrbStatus(PVOID srb, uint8_t status);
uint8_t GetSrbStatus(PVOID srb);
void SetDataTransferLength(PVOID srb, uint32_t length);
// The PnP action and flags of an SRB of function PNP.
bool SrbPnp(PVOID srb, STOR_PNP_ACTION* action, ULONG* flags);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_SRBEXT_H_

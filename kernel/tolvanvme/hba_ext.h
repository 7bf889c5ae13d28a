// The adapter context: Storport's per-adapter device extension, with the
// adapter's and the controller's states. A state several paths share is only
// ever changed with an interlocked exchange or a compare-and-swap.

#ifndef TOLVA_KERNEL_TOLVANVME_HBA_EXT_H_
#define TOLVA_KERNEL_TOLVANVME_HBA_EXT_H_

#include <cstdint>

#include "kernel/tolvanvme/nvme_defs.h"
#include "wdk/storport.h"

namespace tolvanvme {

struct NvmeQueuePair;

enum AdapterState : LONG {
  ADAPTER_IDLE = 0,
  ADAPTER_INITIALIZING = 1,
  ADAPTER_REMOVED = 2,
  ADAPTER_STOPPED = 3,
  ADAPTER_RESTARTING = 4,
  ADAPTER_READY = 5,
  ADAPTER_REMOVING = 6,
  ADAPTER_SURPRISE_REMOVED = 7,
};

enum CtrlState : LONG {
  CTRL_INITIALIZING = 1,
  CTRL_DISABLED = 2,
  CTRL_RESETTING = 3,
  CTRL_REMOVED = 5,
  CTRL_READY = 16,
};

constexpr int kMaxIoQueues = 65;
constexpr uint32_t kNqnBytes = 223;

struct SavedIdentity {
  char nqn[kNqnBytes];
  char model[40];
  char serial[20];
  char firmware[8];
};

struct TolvaNvmeHbaExt {
  // Identify data first: the extension is page-aligned DMA memory, so each
  // 4096-byte buffer is one page the controller can write.
  uint8_t id_ctrl[4096];
  uint8_t id_cmdset[4096];
  uint8_t id_ns[2][4096];
  uint8_t dma_scratch[4096];  // timestamp and other small admin payloads

  TolvaNvmeHbaExt* self;

  // Registry parameters.
  uint8_t int_coalescing_entries;
  uint8_t int_coalescing_time;
  uint8_t test_lu;

  // PCI.
  uint8_t pci_config[256];
  uint16_t vendor_id;
  uint16_t device_id;
  uint8_t pcie_cap[44];
  uint8_t msix_cap[12];
  ACCESS_RANGE access_ranges[3];
  ULONG access_range_count;
  PPORT_CONFIGURATION_INFORMATION config_info;

  // System.
  uint32_t cpu_count;
  GROUP_AFFINITY* message_targets;
  uint32_t message_target_count;
  uint32_t numa_node;
  PDEVICE_OBJECT adapter_fdo;

  // Controller (bring-up).
  volatile uint8_t* regs;
  uint64_t bar_pa;
  uint32_t bar_len;
  volatile uint8_t* db_page;
  uint64_t db_page_pa;
  uint32_t vs;
  uint64_t cap;
  uint32_t ready_timeout_us;
  uint32_t aq_timeout_us;
  uint32_t poll_step_us;
  uint16_t aq_depth;
  uint16_t io_depth;
  uint32_t db_stride;
  uint32_t max_pages;
  uint32_t max_bytes;
  uint32_t io_queue_count;
  uint32_t queue_pairs_created;
  uint32_t gpu_queue_count;
  uint32_t ns_count;
  uint32_t nsid;
  uint32_t lba_shift;
  uint32_t block_size;
  uint64_t test_capacity_blocks;
  SavedIdentity saved_identity;
  volatile LONG fw_revision_counter;

  // Queues.
  NvmeQueuePair* aq;
  NvmeQueuePair* io_queues[kMaxIoQueues];
  NvmeQueuePair* virtual_queue;
  NvmeQueuePair* internal_queue;

  // States.
  volatile LONG adapter_state;
  volatile LONG ctrl_state;
  volatile LONG busy;
  volatile LONG timed_out;
  volatile LONG queue_users;  // the request paths inside the queues (queue_users.h)
  uint8_t registered;

  // Drive.
  int32_t pd_qp_id;
  volatile LONG bound_dg;

  // Restart.
  STOR_DPC restart_dpc;
  PVOID volatile restart_work_item;
};

inline LONG AdapterStateOf(const TolvaNvmeHbaExt* a) {
  return __atomic_load_n(&a->adapter_state, __ATOMIC_SEQ_CST);
}
inline LONG CtrlStateOf(const TolvaNvmeHbaExt* a) {
  return __atomic_load_n(&a->ctrl_state, __ATOMIC_SEQ_CST);
}
inline void SetAdapterState(TolvaNvmeHbaExt* a, AdapterState s) {
  InterlockedExchange(&a->adapter_state, s);
}
inline void SetCtrlState(TolvaNvmeHbaExt* a, CtrlState s) {
  InterlockedExchange(&a->ctrl_state, s);
}
inline bool IsBusy(const TolvaNvmeHbaExt* a) {
  return __atomic_load_n(&a->busy, __ATOMIC_SEQ_CST) != 0;
}
inline bool Removing(const TolvaNvmeHbaExt* a) {
  LONG s = AdapterStateOf(a);
  return s == ADAPTER_REMOVING || s == ADAPTER_SURPRISE_REMOVED;
}

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_HBA_EXT_H_

// Controller bring-up: register window, CAP and VS, the enable handshake,
// the admin queue, identify, features and the I/O queues; shutdown at
// removal and disable on request.

#ifndef TOLVA_KERNEL_TOLVANVME_CONTROLLER_H_
#define TOLVA_KERNEL_TOLVANVME_CONTROLLER_H_

#include "kernel/tolvanvme/hba_ext.h"

namespace tolvanvme {

constexpr uint32_t kDefaultMaxPages = 32;
constexpr uint32_t kDefaultMaxBytes = 0x20000;
constexpr uint32_t kTestDiskBytes = 0x8000000;

// Fills the controller fields' initial values (before CAP is read).
void init_controller_fields(TolvaNvmeHbaExt* a);
// CAP-derived values: ready time-out, depths (the I/O depth a power of two)
// and doorbell stride.
void apply_cap(TolvaNvmeHbaExt* a, uint64_t cap);

NTSTATUS controller_init(TolvaNvmeHbaExt* a);
NTSTATUS identify(TolvaNvmeHbaExt* a, bool poll);
NTSTATUS set_features(TolvaNvmeHbaExt* a);
NTSTATUS create_io_path(TolvaNvmeHbaExt* a, int32_t pd_qp_id);
NTSTATUS create_admin_queue(TolvaNvmeHbaExt* a);
NTSTATUS reset(TolvaNvmeHbaExt* a);
NTSTATUS disable(TolvaNvmeHbaExt* a);
NTSTATUS enable(TolvaNvmeHbaExt* a);
NTSTATUS shutdown(TolvaNvmeHbaExt* a);
NTSTATUS program_aq_registers(TolvaNvmeHbaExt* a);
// The private disable request's work; 0 when the controller is disabled.
NTSTATUS private_disable(TolvaNvmeHbaExt* a);

// Takes the commands away from the controller before an abort sweep
// completes them: disables it, then ends each command still outstanding on
// the internal and admin queues with `srb_status`. A controller that is
// present but refuses to be disabled keeps its commands.
uint32_t quiesce_and_abort(TolvaNvmeHbaExt* a, uint8_t srb_status);

// One poll step: stalls poll_step_us unless the DPC watchdog is near its
// limit; returns the stalled microseconds.
uint32_t poll_step(TolvaNvmeHbaExt* a);
bool dpc_watchdog_near(TolvaNvmeHbaExt* a);

// Doorbell addresses of queue `qid` with the controller's stride.
volatile ULONG* sq_doorbell(TolvaNvmeHbaExt* a, uint32_t qid);
volatile ULONG* cq_doorbell(TolvaNvmeHbaExt* a, uint32_t qid);

// The NQN of an identify controller block, with the standard fallback.
void controller_nqn(const uint8_t* id_ctrl, uint32_t vs, char out[256]);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_CONTROLLER_H_

// Doorbell forwarding of the drives whose doorbell registers the submitters
// do not write themselves. The drive registry starts and stops it per drive
// (DblFw_AddPd, DblFw_RemovePd); DblFw_DoForward makes one pass over all.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_DOORBELL_FORWARDING_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_DOORBELL_FORWARDING_H_

#include <cstdint>

namespace tolvadrv {

// Queue indexes of one shadow doorbell page (a tail and a head of 4 bytes each).
constexpr uint32_t kShadowQueues = 512;

// Where one drive's doorbell values come from and go to.
struct ForwardedDrive {
  uint8_t* shadow_page;  // the drive's shadow doorbell page
  uint8_t* doorbells;    // the drive's doorbell registers
  uint16_t db_stride;    // bytes between two doorbell registers
  uint32_t last_queue;   // queues 1 to last_queue are forwarded; below kShadowQueues
};

// Every slot free, as at load.
void InitDoorbellForwarding();

// Claims the slot of drive `id` (0 to 31) and forwards its doorbells from
// now on. False, with nothing changed, when the slot is already claimed.
bool StartForwarding(uint32_t id, const ForwardedDrive& drive);

// Stops forwarding for drive `id`: waits for a pass in progress, forwards
// what was written since, and frees the slot. On return no pass touches the
// drive's doorbells any more. A slot that is not active is left as it is,
// with a message.
void StopForwarding(uint32_t id);

// Stops the system when the guard word of a slot that holds a drive changed.
void CheckForwardingGuards();

}  // namespace tolvadrv

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_DOORBELL_FORWARDING_H_

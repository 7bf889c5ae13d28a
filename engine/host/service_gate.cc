/*
 * Tests the flags in a fixed order and returns at the first one that applies, so a pending reboot
 * is reported even while the service is inactive, and OK is what remains.
 */
#include "engine/host/service_gate.h"

namespace tolva {

Status ServiceGate::Guard() const {
  if (mcdm_switch_pending_)
    return Status(StatusCode::kUnavailable,
                  "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system "
                  "to active service.");
  if (hags_switch_pending_)
    return Status(StatusCode::kUnavailable,
                  "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, "
                  "Please reboot system to active service.");
  if (!service_active_) return Status(StatusCode::kUnavailable, "Service not activated");
  return Status();
}

}  // namespace tolva

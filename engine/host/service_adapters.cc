/*
 * Passes reports and queries on to the service's objects, testing the target pointer first:
 * without one, reports are dropped, no check counts as running and the GPU event calls give -5.
 * LED descriptors are converted to the form the LED manager takes.
 */
#include "engine/host/service_adapters.h"

#include "engine/gpu/gpu_device.h"
#include "engine/host/event_db.h"
#include "engine/notifier/resource_update_notifier.h"

namespace tolva {

void ServiceDriveReporter::record_event(uint64_t code,
                                        const std::map<std::string, std::string>& keys) {
  if (events_) events_->InsertEvent(code, keys);
}

void ServiceDriveReporter::mark_pd_changed() {
  if (notifier_) notifier_->Notify({tvapi::TOLVA_PD});
}

// Without a manager, policy and position stay unwritten, so callers must look at the result first.
bool ServiceGroupChecks::running_check(int32_t dg_id, uint8_t* policy, uint64_t* position) {
  return manager_ && manager_->RunningCheck(dg_id, policy, position);
}

void ServiceGroupChecks::clear_cc_error(int32_t dg_id) {
  if (manager_) manager_->ClearCCError(dg_id);
}

int GpuCheckEvents::fetch_event_list(uint32_t* count, const uint64_t** events) {
  if (gpu_ == nullptr) return -5;
  return gpu_->fetch_event_list(count, events);
}

int GpuCheckEvents::clear_event_list(uint32_t count) {
  if (gpu_ == nullptr) return -5;
  return gpu_->clear_event_list(count);
}

PhysicalDriveSummary SlotLeds::Summary(const LedDescriptor& led) {
  PhysicalDriveSummary d;
  d.slot_key = led.slot_bdf;
  d.device_key = led.dev_bdf;
  d.text = led.dev_path;
  d.state = led.state;
  // Any nonzero value counts as set, so 2 gives true.
  d.hot_spare = led.hotspare != 0;
  d.locating = led.locating != 0;
  return d;
}

}  // namespace tolva

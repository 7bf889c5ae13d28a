#include "engine/host/service_adapters.h"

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

PhysicalDriveSummary SlotLeds::Summary(const LedDescriptor& led) {
  PhysicalDriveSummary d;
  d.slot_key = led.slot_bdf;
  d.device_key = led.dev_bdf;
  d.text = led.dev_path;
  d.state = led.state;
  d.hot_spare = led.hotspare != 0;
  d.locating = led.locating != 0;
  return d;
}

}  // namespace tolva

#include "engine/api/service_views.h"

#include "engine/host/service_state.h"

namespace tolva {

ServiceGate& ServiceViews::gate() {
  return service_.state_->gate;
}

EngineIdentity ServiceViews::identity() const {
  return service_.state_->identity();
}

bool ServiceViews::service_active() const {
  return service_.state_->gate.service_active();
}

bool ServiceViews::reboot_pending() const {
  return service_.state_->gate.reboot_pending();
}

const std::shared_ptr<TolvaHandle>& ServiceViews::kernel() const {
  return service_.state_->kernel;
}

TolvaEventDB* ServiceViews::event_db() {
  return service_.state_->event_db.get();
}

const std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>>& ServiceViews::physical_drives()
    const {
  return service_.state_->physical_drives;
}

const std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>& ServiceViews::drive_groups() const {
  return service_.state_->drive_groups;
}

const HotsparePool& ServiceViews::hotspare_pool() const {
  return service_.state_->hotspares;
}

const uint8_t* ServiceViews::ipc_page() const {
  return service_.state_->ipc_page;
}

}  // namespace tolva

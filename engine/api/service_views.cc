#include "engine/api/service_views.h"

#include "engine/host/service_state.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/volumes.h"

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

TolvaConfig& ServiceViews::config() {
  return *service_.state_->config;
}

PhysicalDriveTable& ServiceViews::physical_drives() {
  return service_.state_->physical_drives;
}

HotsparePool& ServiceViews::hotspares() {
  return service_.state_->hotspares;
}

DriveOs& ServiceViews::drive_os() {
  return *service_.state_->drive_context.os;
}

DriveContext ServiceViews::drive_context() {
  return service_.state_->drive_context;
}

void ServiceViews::save_config() {
  service_.SaveConfig();
}

void ServiceViews::notify_changed() {
  service_.state_->notifier->Notify(
      {tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC});
}

std::set<std::string> ServiceViews::system_drive_ids() {
  return get_system_drive_ids();
}

bool ServiceViews::holds_drive(const std::string& guid) {
  return service_.state_->physical_drives.count(guid) != 0;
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

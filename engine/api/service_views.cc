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

std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>& ServiceViews::drive_groups() {
  return service_.state_->drive_groups;
}

TolvaConfig& ServiceViews::config() {
  return *service_.state_->config;
}

void ServiceViews::SaveConfigAndNotify() {
  service_.SaveConfigAndNotify();
}

VirtualDriveService::PairingMap& ServiceViews::cache_owners() {
  return service_.state_->caches_by_cache_drive;
}

VirtualDriveService::PairingMap& ServiceViews::caches() {
  return service_.state_->caches_by_data_drive;
}

void ServiceViews::SetArrivalActions(int32_t dg_id, int32_t vd_id, bool write_back, bool clean) {
  service_.state_->arrival_actions[{dg_id, vd_id}] = {write_back, clean};
}

void ServiceViews::ClearCleanOnArrival(int32_t dg_id, int32_t vd_id) {
  auto& actions = service_.state_->arrival_actions;
  auto it = actions.find({dg_id, vd_id});
  if (it != actions.end()) it->second.clean = false;
}

void ServiceViews::ClearArrivalActions(int32_t dg_id, int32_t vd_id) {
  service_.state_->arrival_actions.erase({dg_id, vd_id});
}

bool ServiceViews::write_back_on_arrival(int32_t dg_id, int32_t vd_id) const {
  auto& actions = service_.state_->arrival_actions;
  auto it = actions.find({dg_id, vd_id});
  return it != actions.end() && it->second.write_back;
}

bool ServiceViews::clean_on_arrival(int32_t dg_id, int32_t vd_id) const {
  auto& actions = service_.state_->arrival_actions;
  auto it = actions.find({dg_id, vd_id});
  return it != actions.end() && it->second.clean;
}

}  // namespace tolva

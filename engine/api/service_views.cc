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

}  // namespace tolva

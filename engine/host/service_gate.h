// What a control operation passes before its own steps: the service mutex,
// which serialises the operations against each other and against the
// service's start, stop and worker, and the activation guard, which refuses
// work while the service is not active or waits for a reboot.

#ifndef TOLVA_ENGINE_HOST_SERVICE_GATE_H_
#define TOLVA_ENGINE_HOST_SERVICE_GATE_H_

#include <atomic>
#include <mutex>

#include "engine/host/status.h"

namespace tolva {

class ServiceGate {
 public:
  ServiceGate() = default;
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

  // Not recursive, so an operation built on another one calls that one's
  // variant without locking while it holds the mutex.
  std::mutex& mutex() { return mutex_; }

  // 14 with the first refusal that applies (a switch of the GPU driver model,
  // then of GPU scheduling, waiting for a reboot; then an inactive service),
  // or OK when the service may work.
  Status Guard() const;

  // The flags are also read without the mutex (status calls), hence atomic.
  bool service_active() const { return service_active_; }
  // A switch of the GPU driver model or of its scheduling waits for a reboot.
  bool reboot_pending() const { return mcdm_switch_pending_ || hags_switch_pending_; }

  void set_service_active(bool active) { service_active_ = active; }
  // The GPU was switched to the compute driver model (MCDM); the service
  // stays refused until the machine restarts.
  void MarkMcdmSwitchPending() { mcdm_switch_pending_ = true; }
  // Hardware-accelerated GPU scheduling was switched on; likewise.
  void MarkHagsSwitchPending() { hags_switch_pending_ = true; }

 private:
  std::mutex mutex_;
  std::atomic<bool> mcdm_switch_pending_{false};
  std::atomic<bool> hags_switch_pending_{false};
  std::atomic<bool> service_active_{false};
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVICE_GATE_H_

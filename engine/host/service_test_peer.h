// Test access to a TolvaService's worker and runtime model: the worker's
// passes run one at a time in the test's own thread, and drives built by the
// test join the service's drive table.

#ifndef TOLVA_ENGINE_HOST_SERVICE_TEST_PEER_H_
#define TOLVA_ENGINE_HOST_SERVICE_TEST_PEER_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/host/event_db.h"
#include "engine/host/service_state.h"
#include "engine/host/tolva_service.h"
#include "engine/raid/drive_environment.h"
#include "engine/raid/physical_drive.h"

namespace tolva {

class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(TolvaService& service) : service_(service) {}

  // Ends the worker thread, so that the test runs the passes itself.
  void EndWorker() { service_.EndWorkerThread(); }
  bool WorkerRunning() const { return service_.state_->worker_thread.joinable(); }
  void Pass() { service_.WorkerPass(); }
  uint64_t cycles() const { return service_.state_->worker_cycles; }
  void set_cycles(uint64_t cycles) { service_.state_->worker_cycles = cycles; }
  int64_t last_sweep() const { return service_.state_->worker_last_sweep; }

  std::mutex& mutex() { return service_.state_->gate.mutex(); }
  // The whole state, for scenarios that build drive groups as the control
  // operations do (hold the mutex while changing it).
  TolvaService::State& state() { return *service_.state_; }
  void SaveConfigAndNotify() { service_.SaveConfigAndNotify(); }
  void KickGpuThread() { service_.KickGpuThread(false); }
  void set_event_db(std::shared_ptr<TolvaEventDB> db) {
    std::lock_guard lock(mutex());
    service_.state_->event_db = std::move(db);
  }
  uint8_t* ipc_page() { return service_.state_->ipc_page; }

  // What a drive of this service is built with.
  DriveContext drive_context(std::shared_ptr<DriveReporter> reporter) {
    DriveContext context;
    context.kernel_channel = service_.state_->kernel;
    context.dma_space = service_.state_->dma_space;
    context.gpu_device = service_.state_->gpu_device;
    context.ipc_page = service_.state_->ipc_page;
    context.reporter = std::move(reporter);
    context.clock = service_.state_->clock;
    return context;
  }
  void AddDrive(const std::shared_ptr<TolvaPhysicalDrive>& drive) {
    std::lock_guard lock(mutex());
    service_.state_->physical_drives[drive->guid()] = drive;
  }
  void DropDrives() {
    std::lock_guard lock(mutex());
    service_.state_->physical_drives.clear();
  }

 private:
  TolvaService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVICE_TEST_PEER_H_

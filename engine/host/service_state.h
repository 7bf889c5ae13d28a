// The state of one TolvaService, shared by its start and stop, the GPU
// thread, the worker thread, the device-event handlers and (through
// ServiceViews) the control operations. Changed only under the gate's mutex
// unless noted. Only the service and its views include this header.

#ifndef TOLVA_ENGINE_HOST_SERVICE_STATE_H_
#define TOLVA_ENGINE_HOST_SERVICE_STATE_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/engine_identity.h"
#include "engine/host/service_gate.h"
#include "engine/host/shutdown_cleaner.h"
#include "engine/host/tolva_service.h"
#include "engine/platform/clock.h"

namespace tolva {

class CCManager;
class DMASpace;
class GPUDevice;
class TolvaDriveGroup;
class TolvaEventDB;
class TolvaLedManager;
class TolvaPhysicalDrive;
class TolvaVirtualDrive;

// The GPU IPC page as the DMA space describes it.
struct IpcPageEntry {
  uint64_t host_address = 0;
  uint64_t device_address = 0;
  uint64_t length = 0;
};

struct TolvaService::State {
  State(std::shared_ptr<TolvaHandle> kernel, std::shared_ptr<TolvaConfig> config,
        std::shared_ptr<ResourceUpdateNotifier> notifier, int32_t cpu_count, Clock* clock)
      : kernel(std::move(kernel)),
        config(std::move(config)),
        notifier(std::move(notifier)),
        clock(clock),
        cpu_count(cpu_count) {}

  ServiceGate gate;         // the service mutex and the activation flags
  ShutdownCleaner cleaner;  // undo steps of Init, run by Stop
  std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>> physical_drives;  // by guid
  std::map<int32_t, std::shared_ptr<TolvaDriveGroup>> drive_groups;            // by id
  std::shared_ptr<TolvaLedManager> led_manager;
  const std::shared_ptr<TolvaHandle> kernel;
  const std::shared_ptr<TolvaConfig> config;
  const std::shared_ptr<ResourceUpdateNotifier> notifier;
  Clock* const clock;
  std::shared_ptr<GPUDevice> gpu_device;
  std::shared_ptr<DMASpace> dma_space;
  const int32_t cpu_count;   // at most 128
  int32_t queue_count = 65;  // lowered by the GPU thread to the members' smallest
  IpcPageEntry ipc_entry;
  uint8_t* ipc_page = nullptr;  // 4096 bytes, host view
  std::thread gpu_thread;
  bool gpu_thread_running = false;
  std::mutex gpu_thread_mutex;
  std::condition_variable gpu_thread_request;
  std::condition_variable gpu_thread_ack;
  std::thread worker_thread;
  bool worker_running = false;
  uint64_t worker_cycles = 0;
  std::vector<std::shared_ptr<TolvaPhysicalDrive>> pending_doorbell_setup;
  std::vector<std::shared_ptr<TolvaPhysicalDrive>> pending_doorbell_clear;
  // Key: drive-group id << 16 | virtual-drive id.
  std::map<int32_t, TolvaVirtualDrive*> caches_by_cache_drive;
  std::map<int32_t, TolvaVirtualDrive*> caches_by_data_drive;
  std::shared_ptr<TolvaEventDB> event_db;
  std::shared_ptr<CCManager> cc_manager;

  // The identity Version answers, copied after each save; its own small
  // lock, never held long, so Version does not wait for the service mutex.
  EngineIdentity identity() const {
    std::lock_guard lock(identity_mutex);
    return published_identity;
  }
  mutable std::mutex identity_mutex;
  EngineIdentity published_identity;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVICE_STATE_H_

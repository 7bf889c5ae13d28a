// The state of one TolvaService, shared by its start and stop, the GPU
// thread, the worker thread, the device-event handlers and (through
// ServiceViews) the control operations. Changed only under the gate's mutex
// unless noted. Only the service and its views include this header.

#ifndef TOLVA_ENGINE_HOST_SERVICE_STATE_H_
#define TOLVA_ENGINE_HOST_SERVICE_STATE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_thread.h"
#include "engine/host/engine_identity.h"
#include "engine/host/service_adapters.h"
#include "engine/host/service_gate.h"
#include "engine/host/shutdown_cleaner.h"
#include "engine/host/tolva_service.h"
#include "engine/platform/clock.h"
#include "engine/raid/drive_environment.h"
#include "engine/raid/drive_group_context.h"
#include "engine/raid/hotspare_pool.h"

namespace tolva {

class CCManager;
class DMASpace;
class TolvaDriveGroup;
class TolvaEventDB;
class TolvaPhysicalDrive;
class TolvaVirtualDrive;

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
  HotsparePool hotspares;
  std::shared_ptr<DriveLeds> led_manager = std::make_shared<NoSlotLeds>();
  const std::shared_ptr<TolvaHandle> kernel;
  const std::shared_ptr<TolvaConfig> config;
  const std::shared_ptr<ResourceUpdateNotifier> notifier;
  Clock* const clock;
  std::shared_ptr<GPUDevice> gpu_device;
  std::shared_ptr<DMASpace> dma_space;
  const int32_t cpu_count;      // at most 128
  BufferEntry ipc_entry;        // the DMA space's IPC page
  uint8_t* ipc_page = nullptr;  // 4096 bytes, host view
  // The GPU thread with its hand-shake, launch parameters and pending
  // destroy list (filled only under the service mutex); it reads the RAID
  // model through `gpu_model`.
  std::unique_ptr<GpuThreadModel> gpu_model;
  std::unique_ptr<GpuThread> gpu_thread;
  std::thread worker_thread;
  std::atomic<bool> worker_running{false};  // read by the worker without the mutex
  std::mutex worker_wake_mutex;             // ends the worker's pause early
  std::condition_variable worker_wake;
  uint64_t worker_cycles = 0;     // the worker's own
  int64_t worker_last_sweep = 0;  // steady seconds, the worker's own
  std::vector<std::shared_ptr<TolvaPhysicalDrive>> pending_doorbell_setup;
  std::vector<std::shared_ptr<TolvaPhysicalDrive>> pending_doorbell_clear;
  // Key: drive-group id << 16 | virtual-drive id.
  std::map<int32_t, TolvaVirtualDrive*> caches_by_cache_drive;
  std::map<int32_t, TolvaVirtualDrive*> caches_by_data_drive;
  std::shared_ptr<TolvaEventDB> event_db;
  std::shared_ptr<CCManager> cc_manager;
  // What the drives and drive groups of this run are built with; filled by
  // Init once the GPU and the DMA space are up.
  DriveContext drive_context;
  DriveGroupContext group_context;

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

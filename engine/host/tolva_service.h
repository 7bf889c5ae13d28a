// The engine's central object: one per server run, held by shared
// ownership (the public and private facades keep weak references). It owns
// the runtime drives, drive groups and virtual drives and the handles of the
// configuration, event database, consistency-check manager, GPU device and
// DMA space; `Init` brings the configuration back up and `Stop` takes it
// down again.
//
// Its state (service_state.h) is private. The control operations
// (engine/api) reach it only through ServiceViews, which gives each API area
// the narrow view that area declares; the common prologue runs on its gate.
// This header stays small: the facades and the server run include it.

#ifndef TOLVA_ENGINE_HOST_TOLVA_SERVICE_H_
#define TOLVA_ENGINE_HOST_TOLVA_SERVICE_H_

#include <cstdint>
#include <memory>
#include <mutex>

class TolvaHandle;

namespace tvapi {
class DriveGroupConfig;
class PhysicalDriveConfig;
}  // namespace tvapi

namespace tolva {

class Clock;
class ResourceUpdateNotifier;
class ServiceGpuModel;
class ServiceViews;
class TolvaConfig;

class TolvaService {
 public:
  // `config` and `notifier` may be empty only for a service that is never
  // started. `clock` tells the time and takes the pauses of Init; nullptr is
  // the system's.
  TolvaService(std::shared_ptr<TolvaHandle> kernel, std::shared_ptr<TolvaConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, int32_t cpu_count,
               Clock* clock = nullptr);
  TolvaService(const TolvaService&) = delete;
  TolvaService& operator=(const TolvaService&) = delete;
  // Runs what is left on the service clean-up list, newest first.
  ~TolvaService();

  // Brings the service up under the service mutex. 0 and active, or a
  // negative errno-style result with every step that succeeded undone.
  // -103 when already active.
  int Init();
  // True when the service may stop now (always while it is not active).
  bool PrepareShutdown();
  // Stops everything Init started; nothing when not active or after a GPU
  // assertion.
  void Stop();

  // Puts another page in place of the GPU IPC page that PrepareShutdown and
  // Stop read to refuse after a GPU assertion (tests). Init maps the real one.
  void AttachIpcPage(uint8_t* page);

 private:
  friend class ServiceGpuModel;
  friend class ServiceViews;
  struct State;

  // Init's steps after the guard and before activation; the undo of each is
  // on the service clean-up list.
  int InitSteps();
  // The GPU steps of Init: device, DMA space, device tables, IPC page.
  int InitGpu();
  // The contexts the runtime drives and drive groups are built with.
  void PrepareRaidContexts();
  // The configured drives, restored in parallel; each one entered in the
  // drive table. The last failing result in configuration order, or 0.
  int RestorePhysicalDrives();
  int RestorePhysicalDrive(const tvapi::PhysicalDriveConfig& record, std::mutex& restore_mutex);
  // Every configured drive group rebuilt, started and entered in the map
  // with its virtual drives; stops at the first group that fails.
  int RestoreDriveGroups();
  int RestoreDriveGroup(const tvapi::DriveGroupConfig& record);
  // The undo of one restored group: its virtual drives and the group
  // stopped in the kernel, the group dropped; nothing when it is gone.
  void StopRestoredGroup(int32_t dg_id);
  // Pairs each virtual drive that uses a stripe cache with its cache drive.
  void PairCaches();
  // Takes every drive out of the drive table and releases each on a thread
  // of its own.
  void ReleasePhysicalDrives();
  // Starts the GPU thread over the IPC page.
  void StartGpuThread();
  // Asks the GPU thread to relaunch the kernels (or, with `shutdown`, to
  // stop them and end) and waits for it; nothing when it does not run.
  void KickGpuThread(bool shutdown);
  // Clears the worker run flag and joins the worker without the mutex.
  void StopWorkerThread(std::unique_lock<std::mutex>& lock);
  // Shuts the GPU thread down and joins it.
  void EndGpuThread();
  // Saves the configuration (file, then every member drive's copy) and marks
  // drives, groups, virtual drives and the consistency check as changed.
  // Requires the service mutex.
  void SaveConfigAndNotify();
  // The configuration save alone, with the drives' copies.
  int SaveConfig();
  // Copies the configuration's identity where Version reads it without the
  // service mutex. Requires the service mutex (or no other user yet).
  void PublishIdentity();
  // True after a GPU assertion (or a diagnostic stop) in the IPC page.
  bool GpuAsserted() const;

  const std::unique_ptr<State> state_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_TOLVA_SERVICE_H_

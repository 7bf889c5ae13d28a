// The engine's central object, one per server run and owned through shared
// pointers (the public and private facades hold weak ones). It owns the
// runtime drives, drive groups and virtual drives, and holds handles to the
// configuration, the event database, the consistency-check manager, the GPU
// device and the DMA space; `Init` restores the configuration and `Stop`
// tears it down.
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
#include <string>

class TolvaHandle;

namespace tvapi {
class DriveGroupConfig;
class PhysicalDriveConfig;
}  // namespace tvapi

namespace tolva {

class Clock;
class ConfigSnapshot;
class ResourceUpdateNotifier;
class ServiceGpuModel;
class ServiceViews;
class TolvaConfig;
class TolvaDriveGroup;
class TolvaPhysicalDrive;
class TolvaVirtualDrive;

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

  // Device events (service_device_events.cc). Each takes the service mutex
  // for its whole work and does nothing while the service is not active.
  // A drive event of the kernel library: its KernelEventType and the
  // drive's NQN (trailing blanks are dropped here).
  void HandleKernelDriveEvent(uint32_t type, const std::string& nqn);
  // A disk interface arrived or went away (its interface path).
  void handle_disk_added(const std::string& path);
  void handle_disk_removed(const std::string& path);
  // An NVMe disk of Windows' own driver arrived: its controller moves to the
  // product's driver when a configured drive carries this NQN.
  void handle_nvme_subsys_added(const std::string& nqn);

 private:
  friend class ServiceGpuModel;
  friend class ServiceViews;
  friend class ServiceTestPeer;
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
  // The save of a control operation's change. When the file could not be
  // written the configuration is put back as `before` holds it (the file
  // still does) and the result is negative: the operation then undoes its
  // change and answers failure. A drive whose copy failed does not count:
  // the file holds the change, and the start-up check judges that drive.
  int SaveConfigOrRestore(const ConfigSnapshot& before);
  // Copies the configuration's identity where Version reads it without the
  // service mutex. Requires the service mutex (or no other user yet).
  void PublishIdentity();
  // True after a GPU assertion (or a diagnostic stop) in the IPC page.
  bool GpuAsserted() const;

  // The worker thread (service_worker.cc): one pass a second until its run
  // flag is cleared.
  void StartWorkerThread();
  // Clears the run flag and joins the worker; the caller does not hold the
  // service mutex.
  void EndWorkerThread();
  void WorkerLoop();
  // One pass, a second after the one before: a sweep when the service mutex
  // is free (or has been busy for more than 3 seconds since the last sweep),
  // the diagnostic report, the cycle count.
  void WorkerPass();
  // The duties of one sweep, each run to its end; they require the service
  // mutex and return true when they changed something the GPU kernels see.
  void Sweep();
  bool HandleGpuReportedFailures();
  bool TrackBackgroundProgress();
  bool AutoReplaceFailedDrive();
  bool StepConsistencyCheck();
  bool PollDriveHealth();
  bool CheckInternalIoFailures();
  // Writes one diagnostic report after a GPU assertion; runs without the
  // service mutex.
  void CreateDiagnosticReport();
  // Writes the runtime drive's or group's fields back into its record.
  void UpdateDriveRecord(const TolvaPhysicalDrive& drive);
  void UpdateGroupRecord(const TolvaDriveGroup& group);
  TolvaDriveGroup* FindDriveGroup(int32_t dg_id) const;

  // Hot plug (service_device_events.cc), under the service mutex. True when
  // a drive-group member came or went (the kernels must be relaunched).
  bool handle_pd_added(const std::string& guid, bool from_kernel);
  bool handle_pd_removed(const std::string& guid);
  // The first-arrival actions of a virtual drive's disk `disk_name`.
  void RunPendingDiskActions(TolvaVirtualDrive& vd, const std::string& disk_name);

  const std::unique_ptr<State> state_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_TOLVA_SERVICE_H_

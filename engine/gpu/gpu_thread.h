// The GPU thread: it waits until a kick asks for a new version of the IPC
// page, publishes the staged drive-group records, prepares queues and
// drives, and runs the kernels (LaunchRaidKernels) until the next kick.
// `Kick` is the one way the rest of the engine asks for that.
//
// What the thread needs of the RAID model comes through `GpuThreadModel`,
// which the engine host implements over its drive groups and drives. The
// thread never takes the service mutex; kickers hold it while they wait, so
// the model is not changed under the thread.

#ifndef TOLVA_ENGINE_GPU_GPU_THREAD_H_
#define TOLVA_ENGINE_GPU_GPU_THREAD_H_

#include <cstdint>
#include <memory>
#include <set>
#include <thread>

#include "engine/gpu/gpu_thread_state.h"
#include "engine/gpu/monitor.h"
#include "engine/platform/kernel_requests.h"

namespace tolva {

class DMASpace;
class GPUDevice;

class GpuThreadModel {
 public:
  virtual ~GpuThreadModel() = default;
  // Before a launch, for every drive group in id order: its staging record
  // and configuration record refreshed, and `*min_queue_count` lowered to
  // the I/O queue count of each online or rebuilding member of an online
  // group; then the configuration saved and the change announced.
  virtual void RefreshDriveGroups(int32_t* min_queue_count) = 0;
  // A drive group whose record becomes active with this launch: reset in the
  // kernel and its virtual queues set up, adding the records written to
  // `changed`. An id without a drive group is skipped; none is created.
  virtual void ActivateDriveGroup(int32_t dg_id, std::set<uint32_t>* changed) = 0;
  // The drives waiting for the next launch, each on a thread of its own
  // (disable, doorbell set-up, reset, then its queue pairs under one shared
  // lock), adding their records to `changed`; the list is emptied.
  virtual void PrepareDrives(std::set<uint32_t>* changed) = 0;
  // The kernels have exited: every group's write cache flushed, doorbell
  // forwarding cleared for the drives listed for it (the list emptied).
  virtual void AfterKernelsExit() = 0;
  // After an acknowledged restart kick: virtual drives brought in line with
  // their groups' states and stripe caches set up again. Lookups by id skip
  // ids without an object and create none.
  virtual void AfterRestart() = 0;
};

class GpuThread {
 public:
  GpuThread(std::shared_ptr<GPUDevice> gpu, std::shared_ptr<DMASpace> dma, KernelChannel channel,
            GpuThreadModel* model, Clock* clock = Clock::Default());
  // Ends a parked thread and joins; a running thread must have been shut
  // down with Kick(true) first.
  ~GpuThread();
  GpuThread(const GpuThread&) = delete;
  GpuThread& operator=(const GpuThread&) = delete;

  // The IPC page and the launch parameters; before Start.
  GpuThreadState& state() { return state_; }

  // Sets the running flag and starts the thread.
  void Start();
  // KickGpuThread: raises the requested version, wakes the thread and waits
  // until the kernels run again (restart) or the thread ended (shutdown).
  // Returns at once when the thread is not running, and with a warning when
  // it has parked after a GPU assertion.
  void Kick(bool shutdown);
  // Joins the thread after a shutdown kick.
  void Join();

  bool kernels_stopped() const { return state_.kernels_stopped; }

 private:
  void Run();
  // One preparation and launch for a new requested version.
  void PrepareAndLaunch(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  KernelChannel channel_;
  GpuThreadModel* model_;
  Clock* const clock_;
  LockedClock locked_clock_;
  GpuThreadState state_;
  std::thread thread_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_GPU_THREAD_H_

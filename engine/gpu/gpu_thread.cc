/*
 * Runs one host thread that turns a raised version number on the IPC page into a fresh launch of
 * the GPU kernels. Kick raises the requested version under the state mutex and sleeps until the
 * acknowledgement count moves. Run, once woken, sees the two versions differ and calls
 * PrepareAndLaunch, which makes the staged records live, evens the versions and blocks in
 * LaunchRaidKernels.
 */
#include "engine/gpu/gpu_thread.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "engine/gpu/dma_space.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/ipc_page.h"
#include "engine/gpu/kernel_launch.h"

namespace tolva {

GpuThread::GpuThread(std::shared_ptr<GPUDevice> gpu, std::shared_ptr<DMASpace> dma,
                     KernelChannel channel, GpuThreadModel* model, Clock* clock)
    : gpu_(std::move(gpu)),
      dma_(std::move(dma)),
      channel_(std::move(channel)),
      model_(model),
      clock_(clock) {}

GpuThread::~GpuThread() {
  state_.release_parked = true;
  if (thread_.joinable()) thread_.join();
}

void GpuThread::Start() {
  std::lock_guard lock(state_.mutex);
  state_.running = true;
  state_.kernels_stopped = true;
  thread_ = std::thread([this] { Run(); });
}

void GpuThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void GpuThread::Run() {
  spdlog::info("gpu thread: started");
  gpu_->select_device();
  std::unique_lock lock(state_.mutex);
  uint8_t* page = state_.ipc_page;
  for (;;) {
    // Tested before the versions because a shutdown kick raises the requested version too; in the
    // other order the thread would launch once more. The acknowledgement here is the one that
    // kicker waits for.
    if (!state_.running || state_.parked) {
      state_.Acknowledge();
      spdlog::info("gpu thread: exited");
      return;
    }
    uint64_t requested = ipc::Load<uint64_t>(page, ipc::kRequestedVersion);
    uint64_t running = ipc::Load<uint64_t>(page, ipc::kRunningVersion);
    if (requested == running) {
      spdlog::debug("gpu thread: ipc version {}={}, waiting...", requested, running);
      gpu_->flush_unmap_queue();
      state_.wake.wait(lock);
      continue;
    }
    spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel", running, requested);
    PrepareAndLaunch(lock);
  }
}

void GpuThread::PrepareAndLaunch(std::unique_lock<std::mutex>& lock) {
  uint8_t* page = state_.ipc_page;
  model_->RefreshDriveGroups(&state_.min_queue_count);

  std::vector<int32_t> activated;
  // Compared before the copy below: afterwards both sets are equal and no group would count as
  // newly activated.
  for (int dg = 0; dg < ipc::kDriveGroups; ++dg)
    if (!ipc::LiveRecordActive(page, dg) && ipc::StagingRecordActive(page, dg))
      activated.push_back(dg);
  // 4 records of 288 bytes are 1152 bytes, so bytes 1160 to 2311 land on 8 to 1159 without
  // overlap.
  std::memcpy(page + ipc::kLiveRecords, page + ipc::kStagingRecords,
              ipc::kDriveGroups * ipc::kRecordSize);
  ipc::Store<uint64_t>(page, ipc::kRunningVersion,
                       ipc::Load<uint64_t>(page, ipc::kRequestedVersion));

  std::set<uint32_t> changed;
  for (int32_t dg : activated) model_->ActivateDriveGroup(dg, &changed);
  model_->PrepareDrives(&changed);

  state_.kernels_stopped = false;
  spdlog::info("gpu thread: launch gpu kernel");
  LaunchArgs args{*gpu_, *dma_, state_, lock, *clock_, locked_clock_, changed};
  LaunchRaidKernels(args);
  // When parked, the steps for exited kernels are skipped and kernels_stopped stays false; Run
  // then leaves through its exit branch.
  if (state_.parked) return;
  spdlog::info("gpu thread: gpu kernel exited");
  state_.kernels_stopped = true;
  model_->AfterKernelsExit();
  gpu_->flush_unmap_queue();
}

void GpuThread::Kick(bool shutdown) {
  std::unique_lock lock(state_.mutex);
  if (!state_.running) return;
  if (state_.parked) {
    spdlog::warn("kick gpu thread: the GPU thread is parked after a GPU assertion");
    return;
  }
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) state_.running = false;
  uint8_t* page = state_.ipc_page;
  ipc::Store<uint64_t>(page, ipc::kRequestedVersion,
                       ipc::Load<uint64_t>(page, ipc::kRequestedVersion) + 1);
  // Read before the wait gives up the mutex: with 7 seen, the wait ends at 8 or beyond, and a
  // spurious wake-up at 7 goes back to sleep.
  uint64_t seen = state_.ack_sequence;
  state_.wake.notify_all();
  state_.ack.wait(lock, [&] { return state_.ack_sequence != seen; });
  if (state_.parked) {
    spdlog::warn("kick gpu thread: the GPU thread parked after a GPU assertion");
    return;
  }
  for (int32_t dg : state_.pending_destroy) ioctl_dg_destroy(channel_, static_cast<uint32_t>(dg));
  state_.pending_destroy.clear();
  if (!shutdown) model_->AfterRestart();
  spdlog::debug("kick gpu thread End");
}

}  // namespace tolva

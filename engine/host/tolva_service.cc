#include "engine/host/tolva_service.h"

#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/gpu/device_tables.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_thread.h"
#include "engine/gpu/ipc_page.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/service_gpu_model.h"
#include "engine/host/service_state.h"
#include "engine/host/settings.h"
#include "engine/host/task_group.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/os_exec.h"
#include "engine/platform/registry.h"

namespace tolva {
namespace {

// The engine drives one GPU: CUDA device 0.
constexpr int kGpuOrdinal = 0;

}  // namespace

TolvaService::TolvaService(std::shared_ptr<TolvaHandle> kernel, std::shared_ptr<TolvaConfig> config,
                           std::shared_ptr<ResourceUpdateNotifier> notifier, int32_t cpu_count,
                           Clock* clock)
    : state_(std::make_unique<State>(std::move(kernel), std::move(config), std::move(notifier),
                                     cpu_count, clock != nullptr ? clock : Clock::Default())) {
  PublishIdentity();
}

TolvaService::~TolvaService() {
  // Before any member goes: the undo steps release members.
  state_->cleaner.RunAll();
}

int TolvaService::Init() {
  // The undo list runs before the mutex is released.
  std::lock_guard lock(state_->gate.mutex());
  ShutdownCleaner undo;
  undo.Add([this] { state_->cleaner.RunAll(); });
  if (state_->gate.service_active()) {
    undo.Dismiss();
    return -103;
  }
  int result = InitSteps();
  if (result != 0) return result;
  undo.Dismiss();
  state_->gate.set_service_active(true);
  return 0;
}

int TolvaService::InitSteps() {
  state_->event_db = TolvaEventDB::Instance();
  if (!state_->event_db) {
    spdlog::error("Failed to initialize event DB");
    return -22;
  }
  state_->cleaner.Add([this] { state_->event_db.reset(); });

  // A switch of the GPU's driver model (with "tcc") or of its scheduling
  // needs a reboot before the service may become active. With "tcc" the
  // scheduling is not looked at.
  TolvaServerConfig settings;
  if (settings.GetBool("tcc")) {
    bool reboot = false;
    if (!check_driver_model(kGpuOrdinal, &reboot, is_windows_build_26100_or_later)) return -22;
    if (reboot) state_->gate.MarkMcdmSwitchPending();
  } else if (settings.GetBool("hags")) {
    bool reboot = false;
    check_hw_sched_mode(&reboot);
    if (reboot) state_->gate.MarkHagsSwitchPending();
  }
  if (state_->gate.reboot_pending()) return -22;

  if (int result = InitGpu(); result != 0) return result;

  state_->clock->Sleep(std::chrono::seconds(1));

  SaveConfigAndNotify();

  StartGpuThread();
  StartWorkerThread();
  // Joins a worker that Stop has not joined (a service destroyed while
  // active); runs without the service mutex or after Stop's join.
  state_->cleaner.Add([this] { EndWorkerThread(); });
  if (!state_->drive_groups.empty()) KickGpuThread(false);
  return 0;
}

int TolvaService::InitGpu() {
  State& s = *state_;
  s.gpu_device = GPUDevice::Create(s.kernel, kGpuOrdinal);
  if (!s.gpu_device) {
    spdlog::error("Failed to get GPU device");
    return -22;
  }
  s.cleaner.Add([&s] { s.gpu_device.reset(); });

  s.dma_space = create_dma_space(s.kernel, s.gpu_device);
  if (!s.dma_space) {
    spdlog::error("Failed to setup host DMA memory");
    return -12;
  }
  s.cleaner.Add([&s] {
    s.ipc_page = nullptr;  // mapped by the DMA space
    s.ipc_entry = {};
    s.dma_space.reset();
  });

  if (upload_dma_tables(s.dma_space->pool_record(), s.dma_space->offset_table(),
                        s.dma_space->bar1_values()) != 0) {
    spdlog::error("Failed to init GPU device resources");
    return -12;
  }
  s.cleaner.Add([] { free_dma_tables(); });

  // No drive group reports background progress yet (0xFFFF at 2760); the
  // rest of the page starts zero.
  s.ipc_entry = s.dma_space->get_ipc_page();
  s.ipc_page = reinterpret_cast<uint8_t*>(s.ipc_entry.host);
  std::memset(s.ipc_page, 0, ipc::kReportedDriveGroup);
  std::memset(s.ipc_page + ipc::kReportedDriveGroup + 2, 0,
              ipc::kPageSize - ipc::kReportedDriveGroup - 2);
  ipc::Store<uint16_t>(s.ipc_page, ipc::kReportedDriveGroup, 0xFFFF);
  return 0;
}

void TolvaService::StartGpuThread() {
  State& s = *state_;
  s.gpu_model = std::make_unique<ServiceGpuModel>(*this);
  s.gpu_thread =
      std::make_unique<GpuThread>(s.gpu_device, s.dma_space, s.kernel, s.gpu_model.get());
  GpuThreadState& thread = s.gpu_thread->state();
  thread.ipc_page = s.ipc_page;
  thread.ipc_entry = s.ipc_entry;
  thread.cpu_count = s.cpu_count;
  ipc::Store<uint32_t>(s.ipc_page, ipc::kAssertWord, 0);
  ipc::Store<uint8_t>(s.ipc_page, ipc::kStopByte, 0);
  s.gpu_thread->Start();
  // Runs before the tables, the DMA space and the device are released; ends
  // a thread that Stop has not ended (a service destroyed while active).
  s.cleaner.Add([this] {
    EndGpuThread();
    state_->gpu_model.reset();
  });
}

void TolvaService::EndGpuThread() {
  if (!state_->gpu_thread) return;
  state_->gpu_thread->Kick(true);
  // Destroying the thread joins it, also one parked after a GPU assertion,
  // which no kick ends.
  state_->gpu_thread.reset();
}

void TolvaService::KickGpuThread(bool shutdown) {
  if (state_->gpu_thread) state_->gpu_thread->Kick(shutdown);
}

void TolvaService::AttachIpcPage(uint8_t* page) {
  std::lock_guard lock(state_->gate.mutex());
  state_->ipc_page = page;
}

bool TolvaService::GpuAsserted() const {
  if (state_->ipc_page == nullptr) return false;
  return ipc::AssertedOrStopped(state_->ipc_page);
}

bool TolvaService::PrepareShutdown() {
  std::lock_guard lock(state_->gate.mutex());
  if (!state_->gate.service_active()) return true;
  if (GpuAsserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  return true;
}

void TolvaService::Stop() {
  std::unique_lock lock(state_->gate.mutex());
  if (!state_->gate.service_active()) return;
  if (GpuAsserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return;
  }

  // The worker needs the mutex for its duties: release it while joining.
  lock.unlock();
  EndWorkerThread();
  lock.lock();

  // The GPU thread stops the kernels and ends; it never takes the mutex.
  EndGpuThread();

  SaveConfigAndNotify();

  state_->drive_groups.clear();
  // Each drive's teardown runs on a thread of its own.
  TaskGroup releases;
  for (auto& [guid, drive] : state_->physical_drives)
    releases.Run([drive = std::move(drive)]() mutable {
      drive.reset();
      return 0;
    });
  state_->physical_drives.clear();
  releases.WaitAll();

  state_->gate.set_service_active(false);
  state_->cleaner.RunAll();
}

void TolvaService::SaveConfigAndNotify() {
  state_->config->Save();
  PublishIdentity();
  state_->notifier->Notify({tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC});
}

void TolvaService::PublishIdentity() {
  if (!state_->config) return;
  EngineIdentity identity{state_->config->message().uuid_low(),
                          state_->config->message().uuid_high()};
  std::lock_guard lock(state_->identity_mutex);
  state_->published_identity = identity;
}

}  // namespace tolva

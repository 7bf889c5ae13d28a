#include "engine/host/tolva_service.h"

#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/gpu/device_tables.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_thread.h"
#include "engine/gpu/ipc_page.h"
#include "engine/host/cc_manager.h"
#include "engine/host/config_records.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/service_adapters.h"
#include "engine/host/service_gpu_model.h"
#include "engine/host/service_state.h"
#include "engine/host/settings.h"
#include "engine/host/task_group.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/disk_attributes.h"
#include "engine/platform/led_manager.h"
#include "engine/platform/os_exec.h"
#include "engine/platform/registry.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/physical_drive.h"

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
  state_->led_manager = std::make_shared<SlotLeds>(get_led_manager(state_->kernel));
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
  State& s = *state_;
  s.event_db = TolvaEventDB::Instance();
  if (!s.event_db) {
    spdlog::error("Failed to initialize event DB");
    return -22;
  }
  s.cleaner.Add([&s] { s.event_db.reset(); });
  s.cc_manager =
      CCManager::Instance(s.config, s.notifier,
                          std::make_shared<ServiceDriveReporter>(s.event_db, s.notifier), s.clock);
  if (!s.cc_manager) {
    spdlog::error("Failed to initialize CC manager");
    return -22;
  }
  s.cleaner.Add([&s] { s.cc_manager.reset(); });

  // A switch of the GPU's driver model (with "tcc") or of its scheduling
  // needs a reboot before the service may become active. With "tcc" the
  // scheduling is not looked at.
  TolvaServerConfig settings;
  if (settings.GetBool("tcc")) {
    bool reboot = false;
    if (!check_driver_model(kGpuOrdinal, &reboot, is_windows_build_26100_or_later)) return -22;
    if (reboot) s.gate.MarkMcdmSwitchPending();
  } else if (settings.GetBool("hags")) {
    bool reboot = false;
    check_hw_sched_mode(&reboot);
    if (reboot) s.gate.MarkHagsSwitchPending();
  }
  if (s.gate.reboot_pending()) return -22;

  if (int result = InitGpu(); result != 0) return result;
  PrepareRaidContexts();
  // The LED files are read anew while the stored configuration came from
  // them (or there is none); only they may carry an enable command. A stored
  // configuration of an administrator's edit is applied without it. Stop
  // lets the manager go, which returns every slot to normal.
  if (auto leds = std::dynamic_pointer_cast<SlotLeds>(s.led_manager)) {
    TolvaLedManager& manager = leds->manager();
    const tvapi::TolvaConfig& stored = s.config->message();
    if (!stored.has_led_conf() || stored.led_conf().auto_import()) {
      tvapi::LedConfig loaded;
      if (manager.load_led_config(&loaded) == 0) {
        manager.apply_led_config(loaded, /*trusted=*/true);
        s.config->SetLedConfig(loaded);
      }
    } else {
      manager.apply_led_config(stored.led_conf(), /*trusted=*/false);
    }
    s.cleaner.Add([] { release_led_manager(); });
  }

  // Drives that were just handed to the product's driver need a moment.
  s.clock->Sleep(std::chrono::seconds(1));

  if (int result = RestorePhysicalDrives(); result < 0) return result;
  if (int result = RestoreDriveGroups(); result < 0) return result;
  PairCaches();
  SaveConfigAndNotify();
  s.hotspares.load_hotspares(s.config->message().hotspares(), s.physical_drives);

  StartGpuThread();
  StartWorkerThread();
  // Joins a worker that Stop has not joined (a service destroyed while
  // active); runs without the service mutex or after Stop's join.
  s.cleaner.Add([this] { EndWorkerThread(); });
  if (!s.drive_groups.empty()) KickGpuThread(false);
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
  for (auto& [dg_id, group] : state_->drive_groups)
    for (auto& [vd_id, vd] : group->virtual_drives())
      if (group->check_vd(vd_id) < 0) {
        spdlog::warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return false;
      }
  return true;
}

void TolvaService::Stop() {
  State& s = *state_;
  std::unique_lock lock(s.gate.mutex());
  if (!s.gate.service_active()) return;
  if (GpuAsserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    // Everything else stays as it is, but no thread of the service may
    // outlive it: both end here.
    StopWorkerThread(lock);
    EndGpuThread();
    return;
  }

  // Windows lets go of the disks before their drives go away.
  for (auto& [dg_id, group] : s.drive_groups)
    for (auto& [vd_id, vd] : group->virtual_drives()) {
      std::string path = vd.get_disk_path();
      if (!path.empty() && path != "N/A") set_disk_attributes(path, true);
    }

  StopWorkerThread(lock);

  for (auto& [key, data] : s.caches_by_cache_drive)
    if (data->remove_stripe_cache(true) < 0)
      spdlog::warn("Failed to remove cache of DG{}/VD{}", data->dg_id(), data->vd_id());

  // The GPU thread stops the kernels and ends; it never takes the mutex.
  EndGpuThread();
  // A member the kernels gave up since the worker's last sweep holds data
  // that missed writes: saved as online it would serve them stale after the
  // next start.
  HandleGpuReportedFailures();

  for (auto& [dg_id, group] : s.drive_groups) {
    for (auto& [vd_id, vd] : group->virtual_drives()) group->stop_vd(vd_id);
    group->stop();
  }
  for (auto& [dg_id, group] : s.drive_groups) {
    // A group closed cleanly needs no resynchronisation at the next start.
    if (!(group->flags() & tvapi::DGF_INCONSISTENT)) group->clear_dirty();
    s.config->UpdateDriveGroup(GroupUpdateOf(*group));
  }
  // Positions reached since the last sub-task change live in the manager.
  if (s.cc_manager) s.cc_manager->SaveCurrentTask();
  SaveConfig();
  s.notifier->Notify({tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC});

  s.caches_by_cache_drive.clear();
  s.caches_by_data_drive.clear();
  s.drive_groups.clear();
  ReleasePhysicalDrives();

  s.gate.set_service_active(false);
  s.cleaner.RunAll();
}

void TolvaService::StopWorkerThread(std::unique_lock<std::mutex>& lock) {
  // The worker needs the mutex for its duties: release it while joining.
  lock.unlock();
  EndWorkerThread();
  lock.lock();
}

void TolvaService::SaveConfigAndNotify() {
  SaveConfig();
  state_->notifier->Notify({tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC});
}

int TolvaService::SaveConfig() {
  const ConfigDriveTable targets = CopyTargetsOf(state_->physical_drives);
  int result = state_->config->Save(&targets);
  PublishIdentity();
  return result;
}

int TolvaService::SaveConfigOrRestore(const ConfigSnapshot& before) {
  const ConfigDriveTable targets = CopyTargetsOf(state_->physical_drives);
  bool file_written = false;
  int result = state_->config->Save(&targets, &file_written);
  if (!file_written) {
    spdlog::error("Config not saved ({}); the change is taken back", result);
    state_->config->Restore(before);
    result = result < 0 ? result : -5;
  } else {
    result = 0;
  }
  PublishIdentity();
  return result;
}

void TolvaService::PublishIdentity() {
  if (!state_->config) return;
  EngineIdentity identity{state_->config->message().uuid_low(),
                          state_->config->message().uuid_high()};
  std::lock_guard lock(state_->identity_mutex);
  state_->published_identity = identity;
}

}  // namespace tolva

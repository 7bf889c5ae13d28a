#include "engine/host/tolva_service.h"

#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/service_state.h"
#include "engine/host/settings.h"
#include "engine/host/task_group.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/registry.h"

namespace tolva {
namespace {

// Byte offsets in the GPU IPC page.
constexpr size_t kIpcAssertWord = 4040;
constexpr size_t kIpcStopByte = 4044;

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

  // A switch of the GPU scheduling needs a reboot before the service may
  // become active. With the compute driver model (tcc) it is not looked at.
  TolvaServerConfig settings;
  if (!settings.GetBool("tcc") && settings.GetBool("hags")) {
    bool reboot = false;
    check_hw_sched_mode(&reboot);
    if (reboot) state_->gate.MarkHagsSwitchPending();
  }
  if (state_->gate.reboot_pending()) return -22;

  state_->clock->Sleep(std::chrono::seconds(1));

  SaveConfigAndNotify();
  return 0;
}

void TolvaService::AttachIpcPage(uint8_t* page) {
  std::lock_guard lock(state_->gate.mutex());
  state_->ipc_page = page;
}

bool TolvaService::GpuAsserted() const {
  if (state_->ipc_page == nullptr) return false;
  uint32_t assert_word = 0;
  std::memcpy(&assert_word, state_->ipc_page + kIpcAssertWord, sizeof(assert_word));
  return assert_word != 0 || state_->ipc_page[kIpcStopByte] != 0;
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
  state_->worker_running = false;
  if (state_->worker_thread.joinable()) {
    lock.unlock();
    state_->worker_thread.join();
    lock.lock();
  }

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

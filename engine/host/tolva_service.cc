#include "engine/host/tolva_service.h"

#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/api/resource_update_notifier.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/settings.h"
#include "engine/host/task_group.h"
#include "engine/platform/registry.h"

namespace tolva {
namespace {

// Byte offsets in the GPU IPC page.
constexpr size_t kIpcAssertWord = 4040;
constexpr size_t kIpcStopByte = 4044;

}  // namespace

TolvaService::TolvaService(std::shared_ptr<TolvaHandle> kernel, std::shared_ptr<TolvaConfig> config,
                           std::shared_ptr<ResourceUpdateNotifier> notifier, int32_t cpu_count)
    : cleaner(std::make_unique<ShutdownCleaner>()),
      kernel(std::move(kernel)),
      config(std::move(config)),
      notifier(std::move(notifier)),
      cpu_count(cpu_count),
      sleep_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {
  // The LED manager joins here (obtained with the kernel channel).
}

TolvaService::~TolvaService() {
  // Before any member goes: the undo steps release members.
  cleaner->RunAll();
}

int TolvaService::Init() {
  // The undo list runs before the mutex is released.
  std::lock_guard lock(mutex);
  ShutdownCleaner undo;
  undo.Add([this] { cleaner->RunAll(); });
  if (service_active) {
    undo.Dismiss();
    return -103;
  }
  int result = InitSteps();
  if (result != 0) return result;
  undo.Dismiss();
  service_active = true;
  return 0;
}

int TolvaService::InitSteps() {
  event_db = TolvaEventDB::Instance();
  if (!event_db) {
    spdlog::error("Failed to initialize event DB");
    return -22;
  }
  cleaner->Add([this] { event_db.reset(); });

  // The consistency-check manager joins here with its scheduler.

  // A switch of the GPU driver model or of its scheduling needs a reboot
  // before the service may become active.
  TolvaServerConfig settings;
  if (settings.GetBool("tcc")) {
    // The driver-model check joins here with the GPU device.
  } else if (settings.GetBool("hags")) {
    bool reboot = false;
    check_hw_sched_mode(&reboot);
    if (reboot) hags_switch_pending = true;
  }
  if (mcdm_switch_pending || hags_switch_pending) return -22;

  // GPU device, DMA space, GPU tables, IPC page and LED configuration join
  // here with the GPU host and the LED manager.

  sleep_(std::chrono::seconds(1));

  // Drive restore, drive groups, virtual drives and their cache pairs join
  // here with the drive model.

  SaveConfigAndNotify();

  // Hot-spare pool, GPU thread, worker thread and the first kernel launch
  // join here with their subsystems.
  return 0;
}

bool TolvaService::GpuAsserted() const {
  if (ipc_page == nullptr) return false;
  uint32_t assert_word = 0;
  std::memcpy(&assert_word, ipc_page + kIpcAssertWord, sizeof(assert_word));
  return assert_word != 0 || ipc_page[kIpcStopByte] != 0;
}

bool TolvaService::PrepareShutdown() {
  std::lock_guard lock(mutex);
  if (!service_active) return true;
  if (GpuAsserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  // The busy check of every virtual drive joins here with the drive groups.
  return true;
}

void TolvaService::Stop() {
  std::unique_lock lock(mutex);
  if (!service_active) return;
  if (GpuAsserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return;
  }
  // Virtual drives' disks set read-only and offline join here.

  // The worker needs the mutex for its duties: release it while joining.
  worker_running = false;
  if (worker_thread.joinable()) {
    lock.unlock();
    worker_thread.join();
    lock.lock();
  }

  // Stripe caches, the GPU thread's shut-down, the stop of virtual drives
  // and drive groups, their flags and the consistency-check record join here.

  SaveConfigAndNotify();

  drive_groups.clear();
  // Each drive's teardown runs on a thread of its own.
  TaskGroup releases;
  for (auto& [guid, drive] : physical_drives)
    releases.Run([drive = std::move(drive)]() mutable {
      drive.reset();
      return 0;
    });
  physical_drives.clear();
  releases.WaitAll();

  service_active = false;
  cleaner->RunAll();
}

void TolvaService::SaveConfigAndNotify() {
  // The copies on the member drives join here with the drive model.
  config->Save();
  notifier->Notify({tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC});
}

grpc::Status TolvaService::ActivationGuard() const {
  if (mcdm_switch_pending)
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot "
                        "system to active service.");
  if (hags_switch_pending)
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "Service not activated\r\nDue to enable hardware-accelerated GPU "
                        "scheduling, Please reboot system to active service.");
  if (!service_active) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Service not activated");
  return grpc::Status::OK;
}

}  // namespace tolva

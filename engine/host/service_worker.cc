// The worker thread of TolvaService: once a second it turns what the GPU
// kernels report through the IPC page into changes of the runtime model and
// of the configuration, runs the drives' own checks, keeps the event table
// short and, after a GPU assertion, writes one diagnostic report.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/gpu/diagnostics.h"
#include "engine/gpu/ipc_page.h"
#include "engine/host/cc_manager.h"
#include "engine/host/config_records.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/report_scrambler.h"
#include "engine/host/service_state.h"
#include "engine/host/tolva_service.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/file_io.h"
#include "engine/platform/paths.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/physical_drive.h"

namespace tolva {
namespace {

constexpr auto kPassPeriod = std::chrono::seconds(1);
constexpr int64_t kLockPatienceSeconds = 3;
constexpr uint64_t kHealthCheckPeriod = 16;
constexpr uint64_t kEventTrimPeriod = 8;
constexpr int64_t kEventLimit = 1000;

// Background-progress record of the IPC page.
constexpr size_t kProgressDrives = 2712;  // u8 kernel id per entry
constexpr size_t kProgressCurrent = 2744;
constexpr size_t kProgressEnd = 2752;
constexpr size_t kProgressCount = 2764;
constexpr int32_t kProgressMaxEntries = 32;

// One gzip stream (deflate, default level, 15 window bits with the gzip
// wrapper, memory level 8, default strategy) of `length` bytes.
bool GzipCompress(const uint8_t* data, size_t length, std::string* out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // zlib counts in uInt: feed the input in pieces that fit.
  constexpr size_t kPiece = size_t{1} << 30;
  uint8_t chunk[1 << 16];
  size_t fed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && fed < length) {
      size_t piece = std::min(kPiece, length - fed);
      z.next_in = const_cast<uint8_t*>(data + fed);
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    z.next_out = chunk;
    z.avail_out = sizeof(chunk);
    rc = deflate(&z, fed == length ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) break;
    out->append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - z.avail_out);
  }
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

std::string LocalTimeText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

void TolvaService::StartWorkerThread() {
  state_->worker_running = true;
  state_->worker_thread = std::thread([this] { WorkerLoop(); });
}

void TolvaService::EndWorkerThread() {
  {
    std::lock_guard lock(state_->worker_wake_mutex);
    state_->worker_running = false;
  }
  state_->worker_wake.notify_all();
  if (state_->worker_thread.joinable()) state_->worker_thread.join();
}

void TolvaService::WorkerLoop() {
  State& s = *state_;
  spdlog::info("worker thread: started");
  if (s.gpu_device) s.gpu_device->select_device();
  s.worker_last_sweep = now_seconds(s.clock);
  // The pause comes first, so the first sweep runs a second after the start;
  // a stop ends it at once rather than after the second.
  while (true) {
    std::unique_lock lock(s.worker_wake_mutex);
    if (s.worker_wake.wait_for(lock, kPassPeriod, [&s] { return !s.worker_running; })) break;
    lock.unlock();
    WorkerPass();
  }
}

void TolvaService::WorkerPass() {
  State& s = *state_;
  {
    std::unique_lock lock(s.gate.mutex(), std::try_to_lock);
    // A long control operation delays the sweeps at most this long; then the
    // worker waits behind it.
    if (!lock.owns_lock() && now_seconds(s.clock) - s.worker_last_sweep > kLockPatienceSeconds)
      lock.lock();
    if (lock.owns_lock()) Sweep();
  }
  CreateDiagnosticReport();
  ++s.worker_cycles;
}

void TolvaService::Sweep() {
  State& s = *state_;
  s.worker_last_sweep = now_seconds(s.clock);
  // Every duty runs, whatever the ones before it found.
  bool changed = false;
  changed |= HandleGpuReportedFailures();
  changed |= TrackBackgroundProgress();
  changed |= AutoReplaceFailedDrive();
  changed |= StepConsistencyCheck();
  changed |= PollDriveHealth();
  changed |= CheckInternalIoFailures();
  if (changed) KickGpuThread(false);

  if (s.worker_cycles % kEventTrimPeriod == 0 && s.event_db) {
    // A failed count is negative and never trims.
    if (s.event_db->CountEvents() > kEventLimit) s.event_db->PurgeEvents(0, -1);
  }
}

bool TolvaService::HandleGpuReportedFailures() {
  State& s = *state_;
  if (s.ipc_page == nullptr) return false;
  bool changed = false;
  for (auto& [guid, drive] : s.physical_drives) {
    if (drive->dg_id() < 0 || !is_pd_active(drive->state())) continue;
    int32_t kernel_id = drive->kernel_id();
    if (!kernel_id_in_range(kernel_id)) continue;
    uint32_t reported = ipc::Load<uint32_t>(s.ipc_page, ipc::kDriveReports + 4 * kernel_id);
    if (reported == tvapi::PDS_FAILED) {
      spdlog::warn("DG{}/PD{}(Inst:{}) failed reported by GPU", drive->dg_id(), drive->pd_id(),
                   kernel_id);
      if (drive->set_marker(tvapi::PDM_BAD) > 0) {
        if (TolvaDriveGroup* group = FindDriveGroup(drive->dg_id())) group->update_ipc_dg();
        UpdateDriveRecord(*drive);
        SaveConfigAndNotify();
        changed = true;
      }
    } else if (reported == tvapi::PDS_MISSING) {
      spdlog::warn("DG{}/PD{}(Inst:{}) missing reported by GPU", drive->dg_id(), drive->pd_id(),
                   kernel_id);
      int result = drive->hot_removed();
      if (result < 0) {
        spdlog::warn("PD{}(Inst:{}): hot-remove failed: {}", drive->pd_id(), kernel_id, result);
        continue;
      }
      spdlog::info("PD{}(Inst:{}): hot-removed", drive->pd_id(), kernel_id);
      s.pending_doorbell_clear.push_back(drive);
      UpdateDriveRecord(*drive);
      SaveConfigAndNotify();
      changed = true;
    }
  }
  return changed;
}

bool TolvaService::TrackBackgroundProgress() {
  State& s = *state_;
  if (s.ipc_page == nullptr) return false;
  int16_t dg_id = ipc::Load<int16_t>(s.ipc_page, ipc::kReportedDriveGroup);
  if (dg_id < 0) return false;
  TolvaDriveGroup* group = FindDriveGroup(dg_id);
  if (group == nullptr) return false;
  // The GPU moves on while this runs: one reading decides the whole pass.
  const uint64_t current = ipc::Load<uint64_t>(s.ipc_page, kProgressCurrent);
  const uint64_t end = ipc::Load<uint64_t>(s.ipc_page, kProgressEnd);

  switch (group->state()) {
    case tvapi::DGS_RECOVERY: {
      int32_t count = ipc::Load<int32_t>(s.ipc_page, kProgressCount);
      count = std::clamp(count, 0, kProgressMaxEntries);
      std::vector<TolvaDriveGroup::Drive> rebuilt;
      for (int32_t i = 0; i < count; ++i) {
        int32_t kernel_id = ipc::Load<uint8_t>(s.ipc_page, kProgressDrives + i);
        TolvaDriveGroup::Drive drive = group->find_pd(kernel_id);
        if (!drive) {
          spdlog::error("PDInst{}: failed to get rebuild pd", kernel_id);
          continue;
        }
        spdlog::debug("PD{}: rebuild {}/{}", drive->pd_id(), current, end);
        if (current == end)
          drive->finish_rebuild();
        else
          drive->update_rebuild_progress(current);
        rebuilt.push_back(drive);
      }
      s.notifier->Notify({tvapi::TOLVA_PD, tvapi::TOLVA_DG});
      if (current != end) return false;
      group->update_ipc_dg();
      for (const auto& drive : rebuilt) UpdateDriveRecord(*drive);
      SaveConfigAndNotify();
      return true;
    }
    case tvapi::DGS_INIT:
    case tvapi::DGS_RESYNC: {
      spdlog::debug("DG{}: {} {}/{}", dg_id, group->state() == tvapi::DGS_INIT ? "init" : "resync",
                    current, end);
      if (!group->position_hold()) group->set_sync_pos(current);
      s.notifier->Notify({tvapi::TOLVA_DG});
      if (current != end) return false;
      group->rebuild_done();
      group->update_ipc_dg();
      UpdateGroupRecord(*group);
      SaveConfigAndNotify();
      return true;
    }
    default:
      return false;
  }
}

bool TolvaService::AutoReplaceFailedDrive() {
  State& s = *state_;
  bool changed = false;
  for (auto& [dg_id, group] : s.drive_groups) {
    int32_t state = group->state();
    if (state != tvapi::DGS_DEGRADED && state != tvapi::DGS_PARTIALLY_DEGRADED &&
        state != tvapi::DGS_RECOVERY)
      continue;
    std::set<std::string> candidates;  // ascending byte order: smallest first
    if (s.hotspares.get_hotspare_candidates(dg_id, group->required_pd_sectors(), &candidates) < 0)
      continue;
    // The pool does not look at a spare's state: one marked bad or offline,
    // or pulled, would take the member's place as a failed drive, and the
    // group would lose the member it could have had back.
    std::erase_if(candidates, [&s](const std::string& guid) {
      auto spare = s.physical_drives.find(guid);
      return spare != s.physical_drives.end() &&
             spare->second->state() != tvapi::PDS_UNCONFIGURED_GOOD;
    });
    // replace_pd changes the member list: walk a copy.
    const std::vector<TolvaDriveGroup::Drive> members = group->members();
    for (const auto& member : members) {
      if (candidates.empty()) break;
      if (!member || is_pd_active(member->state())) continue;
      auto spare_it = s.physical_drives.find(*candidates.begin());
      if (spare_it == s.physical_drives.end()) {
        // The pool names only drives of the table; a stale name is dropped.
        candidates.erase(candidates.begin());
        continue;
      }
      TolvaDriveGroup::Drive spare = spare_it->second;
      spdlog::info("DG{}: replace failed PD{} with PD{}", dg_id, member->pd_id(), spare->pd_id());
      if (group->replace_pd(member, spare) < 0) {
        spdlog::error("Failed to replace PD {} with PD{}", member->pd_id(), spare->pd_id());
        continue;
      }
      s.pending_doorbell_setup.push_back(spare);
      s.pending_doorbell_clear.push_back(member);
      s.hotspares.remove_pd(spare->guid());
      s.hotspares.save(s.config->message().mutable_hotspares());
      UpdateDriveRecord(*member);
      UpdateGroupRecord(*group);
      SaveConfigAndNotify();
      candidates.erase(candidates.begin());
      changed = true;
    }
  }
  return changed;
}

bool TolvaService::StepConsistencyCheck() {
  State& s = *state_;
  if (!s.cc_manager) return false;
  GpuCheckEvents events(s.gpu_device.get());
  if (!s.cc_manager->Tick(s.drive_groups, s.ipc_page, &events)) return false;
  // The relaunch that follows republishes the group records with the
  // task's new group, policy and position.
  SaveConfigAndNotify();
  return true;
}

bool TolvaService::PollDriveHealth() {
  if (state_->worker_cycles % kHealthCheckPeriod != 0) return false;
  bool changed = false;
  for (auto& [guid, drive] : state_->physical_drives) changed |= drive->check_smart();
  return changed;
}

bool TolvaService::CheckInternalIoFailures() {
  State& s = *state_;
  bool changed = false;
  for (auto& [guid, drive] : s.physical_drives) {
    if (!drive->io_error() || !is_pd_healthy(drive->state())) continue;
    // Taken offline, the member a group cannot do without would take the
    // group's data with it, for a failed write of the engine's own.
    TolvaDriveGroup* group = FindDriveGroup(drive->dg_id());
    if (group != nullptr && group->needs(*drive)) {
      spdlog::error("Failed to internal IO to PD{}; kept online: DG{} cannot do without it",
                    drive->pd_id(), group->dg_id());
      drive->clear_io_error();
      continue;
    }
    spdlog::error("Failed to internal IO to PD{}; mark offline", drive->pd_id());
    drive->set_marker(tvapi::PDM_OFFLINE);
    s.pending_doorbell_clear.push_back(drive);
    UpdateDriveRecord(*drive);
    SaveConfigAndNotify();
    changed = true;
  }
  return changed;
}

void TolvaService::CreateDiagnosticReport() {
  uint8_t* page = state_->ipc_page;
  if (page == nullptr) return;
  if (ipc::Load<uint32_t>(page, ipc::kAssertWord) == 0 ||
      ipc::Load<uint8_t>(page, ipc::kStopByte) != 0)
    return;
  const int64_t now = wall_seconds(state_->clock);
  spdlog::error("GPU assertion occured");
  get_assert_info();
  spdlog::info("Generating diagnostic report...");

  // The dump is compressed straight from its buffer; only the compressed
  // stream is held besides it.
  std::unique_ptr<uint8_t[]> dump(new uint8_t[kPoolDumpSize]());
  if (dump_pools(dump.get()) < 0) {
    spdlog::error("Failed to get diag report");
  } else {
    std::string report(8, '\0');
    for (int i = 0; i < 8; ++i)
      report[i] = static_cast<char>(static_cast<uint64_t>(now) >> (8 * i));
    std::string compressed;
    if (!GzipCompress(dump.get(), kPoolDumpSize, &compressed)) {
      spdlog::error("Failed to compress diag report");
    } else {
      scramble_buffer(compressed.data(), compressed.size(), static_cast<uint64_t>(now));
      report += compressed;
      std::string path = get_log_dir() + "diagReport-" + LocalTimeText(now);
      if (write_file(path, report) == 0) spdlog::info("Diagnostic report created: {}", path);
    }
  }
  // Attempted once: the stop byte keeps it from running again.
  ipc::Store<uint8_t>(page, ipc::kStopByte, 1);
}

TolvaDriveGroup* TolvaService::FindDriveGroup(int32_t dg_id) const {
  auto it = state_->drive_groups.find(dg_id);
  return it == state_->drive_groups.end() ? nullptr : it->second.get();
}

void TolvaService::UpdateDriveRecord(const TolvaPhysicalDrive& drive) {
  state_->config->UpdatePhysicalDrive(DriveUpdateOf(drive));
}

void TolvaService::UpdateGroupRecord(const TolvaDriveGroup& group) {
  state_->config->UpdateDriveGroup(GroupUpdateOf(group));
}

}  // namespace tolva

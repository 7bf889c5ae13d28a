#include "engine/host/service_gpu_model.h"

#include <algorithm>
#include <mutex>

#include "engine/gpu/dma_space.h"
#include "engine/host/drive_config_updates.h"
#include "engine/host/service_state.h"
#include "engine/host/task_group.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/physical_drive.h"

namespace tolva {

// The drive groups' and drives' own steps (staging and configuration records,
// kernel reset and virtual queues, queue preparation, write-cache flush,
// doorbell clearing, virtual-drive resume) belong to the drive-group and
// drive objects; what the service itself owes the GPU thread is here.

void ServiceGpuModel::RefreshDriveGroups(int32_t* min_queue_count) {
  TolvaService::State& s = *service_.state_;
  for (const auto& [id, group] : s.drive_groups) {
    group->update_ipc_dg();
    s.config->UpdateDriveGroup(GroupUpdateOf(*group));
    if (!is_dg_state_online(group->state())) continue;
    for (const auto& drive : group->members()) {
      if (drive->state() == tvapi::PDS_ONLINE || drive->state() == tvapi::PDS_REBUILD)
        *min_queue_count = std::min(*min_queue_count, drive->nrq());
    }
  }
  // The launch publishes the groups' records: save them and say so.
  service_.SaveConfigAndNotify();
}

void ServiceGpuModel::ActivateDriveGroup(int32_t dg_id, std::set<uint32_t>* changed) {
  // A record staged for a group that is gone is skipped.
  std::shared_ptr<TolvaDriveGroup> group = FindDriveGroup(dg_id);
  if (!group) return;
  group->reset_dg();
  if (service_.state_->dma_space) group->setup_vqueues(*service_.state_->dma_space, changed);
}

void ServiceGpuModel::PrepareDrives(std::set<uint32_t>* changed) {
  auto& pending = service_.state_->pending_doorbell_setup;
  std::mutex queue_pairs;
  TaskGroup tasks;
  for (const auto& drive : pending) {
    tasks.Run([&queue_pairs, changed, drive] {
      drive->disable();
      drive->setup_doorbell();
      drive->reset();
      std::lock_guard lock(queue_pairs);
      drive->reset_qps(changed);
      return 0;
    });
  }
  tasks.WaitAll();
  pending.clear();
}

void ServiceGpuModel::AfterKernelsExit() {
  for (const auto& [id, group] : service_.state_->drive_groups) group->flush_vwc();
  auto& pending = service_.state_->pending_doorbell_clear;
  for (const auto& drive : pending) drive->clear_doorbell();
  pending.clear();
}

void ServiceGpuModel::AfterRestart() {}

std::shared_ptr<TolvaDriveGroup> ServiceGpuModel::FindDriveGroup(int32_t dg_id) const {
  const auto& groups = service_.state_->drive_groups;
  auto it = groups.find(dg_id);
  return it == groups.end() ? nullptr : it->second;
}

}  // namespace tolva

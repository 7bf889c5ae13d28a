#include "engine/host/service_gpu_model.h"

#include <algorithm>
#include <mutex>

#include "engine/gpu/dma_space.h"
#include "engine/host/config_records.h"
#include "engine/host/config_store.h"
#include "engine/host/drive_config_updates.h"
#include "engine/host/service_state.h"
#include "engine/host/task_group.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/physical_drive.h"

namespace tolva {

void ServiceGpuModel::RefreshDriveGroups(int32_t* min_queue_count) {
  auto& s = *service_.state_;
  for (auto& [dg_id, group] : s.drive_groups) {
    group->update_ipc_dg();
    s.config->UpdateDriveGroup(GroupUpdateOf(*group));
    if (!is_dg_state_online(group->state())) continue;
    for (const auto& member : group->members())
      if (member->state() == tvapi::PDS_ONLINE || member->state() == tvapi::PDS_REBUILD)
        *min_queue_count = std::min(*min_queue_count, member->nrq());
  }
  // The launch publishes the groups' records: save them and say so.
  service_.SaveConfigAndNotify();
}

void ServiceGpuModel::ActivateDriveGroup(int32_t dg_id, std::set<uint32_t>* changed) {
  // A record staged for a group that is gone is skipped.
  std::shared_ptr<TolvaDriveGroup> group = FindDriveGroup(dg_id);
  if (!group || !service_.state_->dma_space) return;
  group->reset_dg();
  group->setup_vqueues(*service_.state_->dma_space, changed);
}

void ServiceGpuModel::PrepareDrives(std::set<uint32_t>* changed) {
  auto& pending = service_.state_->pending_doorbell_setup;
  std::mutex qp_lock;  // the queue-pair records are set up one drive at a time
  TaskGroup tasks;
  for (const auto& drive : pending)
    tasks.Run([drive, changed, &qp_lock] {
      drive->disable();
      drive->setup_doorbell();
      drive->reset();
      std::lock_guard lock(qp_lock);
      drive->reset_qps(changed);
      return 0;
    });
  tasks.WaitAll();
  pending.clear();
}

void ServiceGpuModel::AfterKernelsExit() {
  auto& s = *service_.state_;
  // The write caches are flushed while forwarded drives still have their
  // doorbell forwarding.
  for (auto& [dg_id, group] : s.drive_groups) group->flush_vwc();
  for (const auto& drive : s.pending_doorbell_clear) drive->clear_doorbell();
  s.pending_doorbell_clear.clear();
}

void ServiceGpuModel::AfterRestart() {
  auto& s = *service_.state_;
  // Virtual drives follow their groups: served by an online group (a group
  // without virtual drives is not resumed), stopped in any other.
  for (auto& [dg_id, group] : s.drive_groups) {
    const bool online = is_dg_state_online(group->state());
    for (auto& [vd_id, vd] : group->virtual_drives()) {
      if (!online) {
        if (vd.started()) vd.stop();
        continue;
      }
      group->resume();
      if (vd.started()) {
        vd.resume();
      } else {
        vd.start();
      }
    }
  }
  for (auto& [key, cache] : s.caches_by_data_drive) {
    std::shared_ptr<TolvaDriveGroup> group = FindDriveGroup(key >> 16);
    TolvaVirtualDrive* data = group ? group->find_vd(key & 0xFFFF) : nullptr;
    if (data && data->started() && cache->started()) data->setup_stripe_cache(false);
  }
}

std::shared_ptr<TolvaDriveGroup> ServiceGpuModel::FindDriveGroup(int32_t dg_id) const {
  const auto& groups = service_.state_->drive_groups;
  auto it = groups.find(dg_id);
  return it == groups.end() ? nullptr : it->second;
}

}  // namespace tolva

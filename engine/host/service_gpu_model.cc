#include "engine/host/service_gpu_model.h"

#include "engine/host/service_state.h"

namespace tolva {

// The drive groups' and drives' own steps (staging and configuration records,
// kernel reset and virtual queues, queue preparation, write-cache flush,
// doorbell clearing, virtual-drive resume) belong to the drive-group and
// drive objects; what the service itself owes the GPU thread is here.

void ServiceGpuModel::RefreshDriveGroups(int32_t* /*min_queue_count*/) {
  // The launch publishes the groups' records: save them and say so.
  service_.SaveConfigAndNotify();
}

void ServiceGpuModel::ActivateDriveGroup(int32_t dg_id, std::set<uint32_t>* /*changed*/) {
  // A record staged for a group that is gone is skipped.
  if (!FindDriveGroup(dg_id)) return;
}

void ServiceGpuModel::PrepareDrives(std::set<uint32_t>* /*changed*/) {
  service_.state_->pending_doorbell_setup.clear();
}

void ServiceGpuModel::AfterKernelsExit() {
  service_.state_->pending_doorbell_clear.clear();
}

void ServiceGpuModel::AfterRestart() {}

std::shared_ptr<TolvaDriveGroup> ServiceGpuModel::FindDriveGroup(int32_t dg_id) const {
  const auto& groups = service_.state_->drive_groups;
  auto it = groups.find(dg_id);
  return it == groups.end() ? nullptr : it->second;
}

}  // namespace tolva

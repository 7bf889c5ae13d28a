// What the GPU thread needs of the service's RAID model (GpuThreadModel),
// over the service's own state. It runs on the GPU thread while the kicker
// holds the service mutex, so nothing changes under it. Drive groups are only
// looked up by id: a lookup never adds an entry to the service's map.

#ifndef TOLVA_ENGINE_HOST_SERVICE_GPU_MODEL_H_
#define TOLVA_ENGINE_HOST_SERVICE_GPU_MODEL_H_

#include <cstdint>
#include <memory>
#include <set>

#include "engine/gpu/gpu_thread.h"
#include "engine/host/tolva_service.h"

namespace tolva {

class TolvaDriveGroup;

class ServiceGpuModel : public GpuThreadModel {
 public:
  explicit ServiceGpuModel(TolvaService& service) : service_(service) {}

  void RefreshDriveGroups(int32_t* min_queue_count) override;
  void ActivateDriveGroup(int32_t dg_id, std::set<uint32_t>* changed) override;
  void PrepareDrives(std::set<uint32_t>* changed) override;
  void AfterKernelsExit() override;
  void AfterRestart() override;

 private:
  // The running drive group of `dg_id`, or null.
  std::shared_ptr<TolvaDriveGroup> FindDriveGroup(int32_t dg_id) const;

  TolvaService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVICE_GPU_MODEL_H_

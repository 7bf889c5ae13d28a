// The one way the manager reads and changes virtual drives. Reads come from the store and are
// completed with the drive group, the export targets and the cache partners; a change marks
// what it touches busy, asks the engine and waits for the refresh before its marks are
// released, newest first.
#ifndef TOLVA_MGR_INTERNAL_USECASES_VIRTUAL_DRIVE_USECASE_H_
#define TOLVA_MGR_INTERNAL_USECASES_VIRTUAL_DRIVE_USECASE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/virtual_drive.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

using VirtualDriveLess =
    std::function<bool(const entity::VirtualDriveRef&, const entity::VirtualDriveRef&)>;

class VirtualDriveUsecase {
 public:
  explicit VirtualDriveUsecase(std::shared_ptr<ResourceOrchestrator> orch);

  std::map<uint64_t, entity::VirtualDriveRef> GetMap() const;
  std::vector<entity::VirtualDriveRef> GetList() const;
  std::vector<entity::VirtualDriveRef> GetSortedList(const VirtualDriveLess& sortFunc) const;
  std::vector<entity::VirtualDriveRef> GetListByDG(uint64_t dgUuid) const;
  // Not attached.
  std::vector<entity::VirtualDriveRef> GetListByEt(uint64_t etUuid) const;
  common::Result<entity::VirtualDriveRef> GetDetail(uint64_t uuid) const;

  // `size` in bytes, 0 for all free space. The new drive as the store holds it, not attached.
  common::Result<entity::VirtualDriveRef> Create(const services::Context& ctx, uint64_t dgUuid,
                                                 uint64_t size, const std::string& serial);
  common::Error Delete(const services::Context& ctx, uint64_t uuid, bool force);
  common::Error AddCache(const services::Context& ctx, uint64_t srcUuid, uint64_t targetUuid,
                         uint32_t indirectionUint);
  common::Error RemoveCache(const services::Context& ctx, uint64_t uuid, bool force);
  common::Error Export(const services::Context& ctx, uint64_t vdUuid,
                       const std::vector<uint64_t>& etUuids);
  common::Error Unexport(const services::Context& ctx, uint64_t uuid,
                         const std::vector<uint64_t>& etUuids);

 private:
  using TargetCall = std::function<common::Error(int dgId, int vdId, const std::vector<int>&)>;
  common::Error changeTargets(const services::Context& ctx, uint64_t uuid,
                              const std::vector<uint64_t>& etUuids, const TargetCall& call);
  common::Error waitRefresh(const services::Context& ctx,
                            const std::vector<common::ResourceType>& types);
  // Never fails: a missing group stops it (logged), a missing target is logged and left out.
  void attach(entity::VirtualDriveEntity& vd) const;

  std::shared_ptr<ResourceOrchestrator> orch;
  std::shared_ptr<quorvex::TolvaAPIClient> client;
  std::shared_ptr<VirtualDriveStore> vdStore;
  std::shared_ptr<DriveGroupStore> dgStore;
  std::shared_ptr<ExportTargetStore> etStore;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_VIRTUAL_DRIVE_USECASE_H_

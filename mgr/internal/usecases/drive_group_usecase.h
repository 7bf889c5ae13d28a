// The one way the manager reads and changes drive groups. Reads come from the store and are
// completed with the members, the usable hot spares, the controllers and the copyback drives;
// a change marks what it touches busy, asks the engine and waits for the refresh of the kinds
// it changed before its marks are released, newest first.
#ifndef TOLVA_MGR_INTERNAL_USECASES_DRIVE_GROUP_USECASE_H_
#define TOLVA_MGR_INTERNAL_USECASES_DRIVE_GROUP_USECASE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

using DriveGroupLess =
    std::function<bool(const entity::DriveGroupRef&, const entity::DriveGroupRef&)>;

class DriveGroupUsecase {
 public:
  explicit DriveGroupUsecase(std::shared_ptr<ResourceOrchestrator> orch);

  std::map<uint64_t, entity::DriveGroupRef> GetMap() const;
  std::vector<entity::DriveGroupRef> GetList() const;
  // Stable: groups the function finds equal keep the store's order.
  std::vector<entity::DriveGroupRef> GetSortedList(const DriveGroupLess& sortFunc) const;
  common::Result<entity::DriveGroupRef> GetDetail(uint64_t uuid) const;
  common::Result<entity::DriveGroupRef> GetDetailById(int id) const;
  // The group the drive belongs to; not found for a drive in no group.
  common::Result<entity::DriveGroupRef> GetByPdUuid(uint64_t pdUuid) const;

  // The new group as the store holds it, not attached. `targetCxUuid` 0 for no controller.
  common::Result<entity::DriveGroupRef> Create(const services::Context& ctx,
                                               const std::vector<uint64_t>& pdUuids,
                                               common::DriveGroupMode mode,
                                               common::DriveGroupInitType initType, int stripeSize,
                                               uint64_t targetCxUuid, bool journalMode);
  common::Error Delete(const services::Context& ctx, uint64_t uuid);
  common::Result<entity::DriveGroupRef> ImportMDDrive(const services::Context& ctx,
                                                      const std::string& device1,
                                                      const std::string& device2);
  common::Error StartCopyback(const services::Context& ctx, uint64_t uuid, uint64_t srcUuid,
                              uint64_t dstUuid, bool spare);
  common::Error StopCopyback(const services::Context& ctx, uint64_t uuid);
  common::Error AddHotspares(const services::Context& ctx, uint64_t uuid,
                             const std::vector<uint64_t>& pdUuids);
  common::Error RemoveHotspares(const services::Context& ctx, uint64_t uuid,
                                const std::vector<uint64_t>& pdUuids);

  common::Error Locate(const services::Context& ctx, uint64_t uuid, bool locate);
  common::Error SetRebuildSpeed(const services::Context& ctx, uint64_t uuid,
                                common::DriveGroupSpeedMode sm);
  common::Error SetInitSpeed(const services::Context& ctx, uint64_t uuid,
                             common::DriveGroupSpeedMode sm);
  common::Error SetResyncSpeed(const services::Context& ctx, uint64_t uuid,
                               common::DriveGroupSpeedMode sm);
  common::Error SetCcSpeed(const services::Context& ctx, uint64_t uuid,
                           common::DriveGroupSpeedMode sm);
  common::Error SetCopybackSpeed(const services::Context& ctx, uint64_t uuid,
                                 common::DriveGroupSpeedMode sm);
  common::Error SetTransformSpeed(const services::Context& ctx, uint64_t uuid,
                                  common::DriveGroupSpeedMode sm);
  common::Error SetPreferCx(const services::Context& ctx, uint64_t uuid, uint64_t cxUuid);
  common::Error SetAutoFailover(const services::Context& ctx, uint64_t uuid, bool af);
  common::Error SetSpdkBdev(const services::Context& ctx, uint64_t uuid, bool sb);
  common::Error SetPdVwc(const services::Context& ctx, uint64_t uuid, bool sb);
  common::Error SetRescueMode(const services::Context& ctx, uint64_t uuid);
  // Takes the failed mark off the group, so it serves again.
  common::Error SetManualOnline(const services::Context& ctx, uint64_t uuid);
  common::Error SetJournal(const services::Context& ctx, uint64_t uuid,
                           common::DriveGroupJournalMode mode);

 private:
  common::Error edit(const services::Context& ctx, uint64_t uuid, const std::string& attribute,
                     const std::string& value);
  common::Error setHotspares(const services::Context& ctx, uint64_t uuid,
                             const std::vector<uint64_t>& pdUuids, bool add);
  // Never fails: what cannot be found is logged and left out.
  void attach(entity::DriveGroupEntity& dg) const;

  std::shared_ptr<ResourceOrchestrator> orch;
  std::shared_ptr<DriveGroupStore> dgStore;
  std::shared_ptr<PhysicalDriveStore> pdStore;
  std::shared_ptr<PDEditor> pdEditor;
  std::shared_ptr<ControllerStore> cxStore;
  std::shared_ptr<quorvex::TolvaAPIClient> client;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_DRIVE_GROUP_USECASE_H_

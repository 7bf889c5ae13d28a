// The one way the manager reads and changes physical drives. Reads come from the store; a
// change looks the drive up, marks it busy, asks the engine, and waits for a refresh of the
// physical drives before its mark is released.
#ifndef TOLVA_MGR_INTERNAL_USECASES_PHYSICAL_DRIVE_USECASE_H_
#define TOLVA_MGR_INTERNAL_USECASES_PHYSICAL_DRIVE_USECASE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

using PhysicalDriveLess =
    std::function<bool(const entity::PhysicalDriveRef&, const entity::PhysicalDriveRef&)>;

// What the drive-group use case needs to rewrite a drive's hot-spare list.
class PDEditor {
 public:
  virtual ~PDEditor() = default;
  virtual common::Error Edit(const services::Context& ctx, uint64_t uuid, const std::string& attr,
                             const std::string& val) = 0;
  virtual common::Result<entity::PhysicalDriveRef> GetDetail(uint64_t uuid) const = 0;
};

class PhysicalDriveUsecase : public PDEditor {
 public:
  explicit PhysicalDriveUsecase(std::shared_ptr<ResourceOrchestrator> orch);

  std::map<uint64_t, entity::PhysicalDriveRef> GetMap() const;
  std::vector<entity::PhysicalDriveRef> GetList() const;
  // Stable: drives the function finds equal keep the store's order.
  std::vector<entity::PhysicalDriveRef> GetSortedList(const PhysicalDriveLess& sortFunc) const;
  common::Result<entity::PhysicalDriveRef> GetDetail(uint64_t uuid) const override;

  // Takes `device` over; `restrictedSize` in bytes, 0 for none. Marks nothing: the drive
  // does not exist before. The refresh that brings the drive must succeed within
  // `refreshTimeout`, else its error is answered although the engine made the drive.
  common::Result<entity::PhysicalDriveRef> Create(
      const services::Context& ctx, const std::string& device, bool dblFwd, uint64_t restrictedSize,
      std::chrono::steady_clock::duration refreshTimeout);
  common::Error Delete(const services::Context& ctx, uint64_t uuid);
  common::Error Replace(const services::Context& ctx, uint64_t uuid, const std::string& device);
  common::Error Edit(const services::Context& ctx, uint64_t uuid, const std::string& attr,
                     const std::string& val) override;
  common::Error Locate(const services::Context& ctx, uint64_t uuid, bool locate);
  common::Error SetHotspareGlobal(const services::Context& ctx, uint64_t uuid);
  common::Error CancelHotspareGlobal(const services::Context& ctx, uint64_t uuid);
  // The drive becomes a dedicated hot spare of these groups; none for an empty list.
  common::Error SetHotspare(const services::Context& ctx, uint64_t uuid,
                            const std::vector<uint64_t>& dgUuids);
  // `maker` is a marker name: "offline", "online", "bad" or "good".
  common::Error Mark(const services::Context& ctx, uint64_t uuid, const std::string& maker);

 private:
  // Find, mark, `call` with the drive's id, refresh pd and wait.
  common::Error change(const services::Context& ctx, uint64_t uuid,
                       const std::function<common::Error(int id)>& call);

  std::shared_ptr<ResourceOrchestrator> orch;
  std::shared_ptr<PhysicalDriveStore> pdStore;
  std::shared_ptr<DriveGroupStore> dgStore;
  std::shared_ptr<quorvex::TolvaAPIClient> client;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_PHYSICAL_DRIVE_USECASE_H_

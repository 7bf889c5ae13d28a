// The engine's NVMe and SCSI devices, each kind through its repository; the repository's
// answer and error pass on unchanged.
#ifndef TOLVA_MGR_INTERNAL_USECASES_DEVICE_USECASES_H_
#define TOLVA_MGR_INTERNAL_USECASES_DEVICE_USECASES_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/block_devices.h"
#include "mgr/internal/raid/resource/device_repos.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::usecases {

// The repository, held by value, is the only state. No list is kept here between calls: each
// method asks the repository again with the caller's context.
class NVMeDriveUsecase {
 public:
  // Inside the parentheses `ndRepo` means the parameter, which is moved from; in the methods below
  // the same name means the member.
  explicit NVMeDriveUsecase(raid::resource::NVMeDriveRepo ndRepo) : ndRepo(std::move(ndRepo)) {}

  common::Result<std::map<std::string, entity::NVMeDriveEntity>> GetMap(
      const services::Context& ctx) const {
    return ndRepo.Map(ctx);
  }
  common::Result<std::vector<entity::NVMeDriveEntity>> GetList(const services::Context& ctx) const {
    return ndRepo.List(ctx);
  }
  // No sorting is done here; `less` goes to the repository with the context, so a different order
  // is the caller's matter.
  common::Result<std::vector<entity::NVMeDriveEntity>> GetSortedList(
      const services::Context& ctx, const raid::resource::NVMeDriveRepo::Less& less) const {
    return ndRepo.Sorted(ctx, less);
  }
  // The name is handed on as given, with no test for an empty one.
  common::Result<entity::NVMeDriveEntity> GetByNQN(const services::Context& ctx,
                                                   const std::string& nqn) const {
    return ndRepo.GetByNQN(ctx, nqn);
  }

 private:
  raid::resource::NVMeDriveRepo ndRepo;
};

// Built on its own repository type, so it shares no state with the NVMe class; a caller that needs
// both kinds asks both.
class SCSIDriveUsecase {
 public:
  explicit SCSIDriveUsecase(raid::resource::SCSIDriveRepo sdRepo) : sdRepo(std::move(sdRepo)) {}

  common::Result<std::map<std::string, entity::SCSIDriveEntity>> GetMap(
      const services::Context& ctx) const {
    return sdRepo.Map(ctx);
  }
  common::Result<std::vector<entity::SCSIDriveEntity>> GetList(const services::Context& ctx) const {
    return sdRepo.List(ctx);
  }
  common::Result<std::vector<entity::SCSIDriveEntity>> GetSortedList(
      const services::Context& ctx, const raid::resource::SCSIDriveRepo::Less& less) const {
    return sdRepo.Sorted(ctx, less);
  }
  // The key is the WWID where the NVMe class takes the NQN, and it too is handed on untested.
  common::Result<entity::SCSIDriveEntity> GetByWWID(const services::Context& ctx,
                                                    const std::string& wwid) const {
    return sdRepo.GetByWWID(ctx, wwid);
  }

 private:
  raid::resource::SCSIDriveRepo sdRepo;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_DEVICE_USECASES_H_

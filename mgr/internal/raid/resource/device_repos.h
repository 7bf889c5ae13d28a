// The host's block devices as the engine sees them, asked afresh on every call: nothing is
// cached and nothing is marked busy. NVMe devices are keyed by NQN, SCSI devices by WWID.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_DEVICE_REPOS_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_DEVICE_REPOS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/entity/block_devices.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::raid::resource {

using common::Error;
using common::Result;
using services::Context;

entity::NVMeDriveEntity parseNVMeDrive(const quorvex::NVMeDrive& drive);
entity::SCSIDriveEntity parseSCSIDrive(const quorvex::SCSIDrive& drive);

class NVMeDriveRepo {
 public:
  using Less = std::function<bool(const entity::NVMeDriveEntity&, const entity::NVMeDriveEntity&)>;

  explicit NVMeDriveRepo(std::shared_ptr<quorvex::TolvaAPIClient> client)
      : client(std::move(client)) {}

  // Keyed by NQN; of two devices sharing one, the later wins.
  Result<std::map<std::string, entity::NVMeDriveEntity>> Map(const Context& ctx) const;
  Result<std::vector<entity::NVMeDriveEntity>> List(const Context& ctx) const;
  // List, stably sorted by `less`.
  Result<std::vector<entity::NVMeDriveEntity>> Sorted(const Context& ctx, const Less& less) const;
  // The device whose path or NQN is `device` (exactly); ErrTargetNotFound when none is.
  Result<entity::NVMeDriveEntity> GetByDevice(const Context& ctx, const std::string& device) const;
  Result<entity::NVMeDriveEntity> GetByNQN(const Context& ctx, const std::string& nqn) const;

 private:
  std::shared_ptr<quorvex::TolvaAPIClient> client;
};

class SCSIDriveRepo {
 public:
  using Less = std::function<bool(const entity::SCSIDriveEntity&, const entity::SCSIDriveEntity&)>;

  explicit SCSIDriveRepo(std::shared_ptr<quorvex::TolvaAPIClient> client)
      : client(std::move(client)) {}

  // By WWID.
  Result<std::map<std::string, entity::SCSIDriveEntity>> Map(const Context& ctx) const;
  Result<std::vector<entity::SCSIDriveEntity>> List(const Context& ctx) const;
  Result<std::vector<entity::SCSIDriveEntity>> Sorted(const Context& ctx, const Less& less) const;
  Result<entity::SCSIDriveEntity> GetByDevice(const Context& ctx, const std::string& device) const;
  // The not-found MgrError (status 1) when no device has `wwid`.
  Result<entity::SCSIDriveEntity> GetByWWID(const Context& ctx, const std::string& wwid) const;

 private:
  std::shared_ptr<quorvex::TolvaAPIClient> client;
};

// Both kinds merged as plain block devices; NVMe is always asked first.
class BlockDeviceRepo {
 public:
  BlockDeviceRepo(NVMeDriveRepo nd_repo, SCSIDriveRepo sd_repo)
      : ndRepo(std::move(nd_repo)), sdRepo(std::move(sd_repo)) {}

  // Keyed by uuid (NQN or WWID). NVMe devices go in before SCSI ones, so on a shared uuid the
  // SCSI device wins. If either repository fails, so does the map.
  Result<std::map<std::string, common::BlockDevice>> Map(const Context& ctx) const;
  Result<std::vector<common::BlockDevice>> List(const Context& ctx) const;
  // By device path; of two devices on one path one remains.
  Result<std::map<std::string, common::BlockDevice>> DevicePathMap(const Context& ctx) const;
  // The NVMe device on `dev_path`, else the SCSI one; the SCSI repository is asked only when
  // the NVMe one found nothing, and its answer then stands.
  Result<common::BlockDevice> GetByDevice(const Context& ctx, const std::string& dev_path) const;

 private:
  NVMeDriveRepo ndRepo;
  SCSIDriveRepo sdRepo;
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_DEVICE_REPOS_H_

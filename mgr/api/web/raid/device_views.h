// Rows for the host's NVMe and SCSI drives visible to the engine, physical drives already or
// not, and the filter offer for their lists.
#ifndef TOLVA_MGR_API_WEB_RAID_DEVICE_VIEWS_H_
#define TOLVA_MGR_API_WEB_RAID_DEVICE_VIEWS_H_

#include <string>
#include <vector>

#include "mgr/api/web/common/respond/filter_option.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/entity/block_devices.h"

namespace tolvamgr::api::web::raid {

struct BlockDeviceInfo {
  std::string Uuid;  // the NQN of an NVMe drive, the WWID of a SCSI drive
  std::string Model;
  uint64_t Capacity = 0;
  std::string DevPath;
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;
  static const respond::RecordInfo& Describe();
};

struct SCSiDriveInfo : BlockDeviceInfo {
  static const respond::RecordInfo& Describe();
};

struct NVMeDriveInfo : BlockDeviceInfo {
  std::string Vendor;
  std::string Serial;
  std::string FwRev;
  int32_t Nsid = 0;
  std::string Address;
  int64_t NumaNode = 0;
  static const respond::RecordInfo& Describe();
};

// The same schema serves both lists.
struct DeviceFilterOptions {
  respond::RangeOption<uint64_t> Capacity;
  respond::MultiSelectOption<std::string> Model;
  static const respond::RecordInfo& Describe();
};

NVMeDriveInfo parseNVMeDrive(const entity::NVMeDriveEntity& nd);
SCSiDriveInfo parseSCSIDrive(const entity::SCSIDriveEntity& sd);
// "model" offers each model of the drives once; "capacity" offers its two bounds.
DeviceFilterOptions getDeviceFilterOptions(const std::vector<const common::BlockDevice*>& drives);

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_DEVICE_VIEWS_H_

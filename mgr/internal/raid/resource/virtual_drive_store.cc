/*
 * Converts one engine record of a virtual drive into a new entity, cutting the device path at its
 * first blank and turning the float sync status into an int.
 */
#include "mgr/internal/raid/resource/virtual_drive_store.h"

#include <cmath>
#include <limits>
#include <string>

namespace tolvamgr::raid::resource {

std::string firstWord(std::string_view devPath) {
  // Without a blank, find gives npos and substr keeps the whole text; a leading blank gives an
  // empty string.
  return std::string(devPath.substr(0, devPath.find(' ')));
}

int truncateSyncStatus(float value) {
  // NaN would fail both range checks below and reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  double whole = std::trunc(static_cast<double>(value));
  // Casting a value outside the range of int is undefined, so it is clamped first: 99.9 gives 99,
  // 3e9 the largest int.
  if (whole <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (whole >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(whole);
}

entity::VirtualDriveRef parseVirtualDrive(const quorvex::ManagedVirtualDrive& record) {
  auto vd = std::make_shared<entity::VirtualDriveEntity>();
  vd->Uuid = record.UUID;
  vd->Id = record.VDID;
  vd->DgUuid = record.DGUUID;
  vd->DgId = record.DGID;
  vd->Name = record.SubsysName;
  vd->BlockNum = record.BlockNum;
  vd->DevPath = firstWord(record.DevPath);
  vd->VdState = static_cast<common::DriveGroupState>(record.VDState);
  vd->CacheState = static_cast<common::StripeCacheState>(record.CacheState);
  vd->CacheUuid = record.CacheUUID;
  vd->BackendUuid = record.BackendUUID;
  vd->EtUuids.assign(record.ETUUIDs.begin(), record.ETUUIDs.end());
  vd->Serial = record.Serial;
  vd->TransformEstimateTime = record.TransformEstimateTime;
  vd->SyncStatus = truncateSyncStatus(record.SyncStatus);
  return vd;
}

}  // namespace tolvamgr::raid::resource

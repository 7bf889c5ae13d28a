// The manager's record of one physical drive as of the last snapshot.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_PHYSICAL_DRIVE_H_
#define TOLVA_MGR_INTERNAL_ENTITY_PHYSICAL_DRIVE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/entity/base_entity.h"

namespace tolvamgr::entity {

struct PhysicalDriveEntity {
  BaseEntity Base;
  uint64_t Uuid = 0;
  int Id = 0;
  int DgId = 0;
  uint64_t DgUuid = 0;  // 0: in no drive group
  int SlotId = 0;
  std::string Guid;
  std::string DevPath;
  std::string Model;       // blanks trimmed at both ends
  uint64_t SectorNum = 0;  // 512-byte sectors
  common::PhysicalDriveState State = common::PDS_UNKNOWN;
  common::DriveGroupState DgState = common::DGS_UNKNOWN;
  common::PhysicalDriveType Type = common::PDT_UNKNOWN;
  int NumaNode = 0;
  int RebuildingDgId = 0;
  uint64_t RebuildingDgUuid = 0;
  uint64_t RebuildCurPos = 0;
  uint64_t RebuildEndPos = 0;
  uint64_t RebuildEstimateTime = 0;
  bool IsLocating = false;
  bool GlobalHotspare = false;
  int Wearout = 0;
  int CriticalWarning = 0;
  int VolatileCache = 0;  // disabled 0, enabled 1, unknown 2
  std::vector<uint64_t> HotspareDgUuids;
  int LBAShift = 0;
  bool VWCAlwaysOn = false;
  bool SupportDiscardZero = false;
  bool SupportWriteUncorrectable = false;
  bool AssumedClean = false;
  std::string Serial;
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;

  // A copy whose lists are its own.
  std::shared_ptr<PhysicalDriveEntity> Clone() const;
  void AttachState(bool busy, uint64_t updatedAt);

  bool IsBusy() const { return Base.IsBusy; }
  bool IsHealthy() const;
  bool IsUnconfigured() const;
  bool IsHotspare() const;
  // The ids the engine reserves for the two members of an imported MD array.
  bool IsMdDrive() const;
  bool IsNVMeDrive() const;
  bool IsSCSIDrice() const;  // spelled so where callers use it
  bool IsVolatileCacheEnabled() const { return VolatileCache == 1; }
  // Bytes.
  uint64_t Size() const { return SectorNum * 512; }
};

using PhysicalDriveRef = std::shared_ptr<PhysicalDriveEntity>;

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_PHYSICAL_DRIVE_H_

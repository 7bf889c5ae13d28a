// The manager's record of one drive group. Sizes are in bytes (the engine counts blocks of
// 4096 bytes). The store leaves the links (members, controllers, copyback drives) empty; the
// drive-group use case resolves them on the copies it hands out.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_DRIVE_GROUP_H_
#define TOLVA_MGR_INTERNAL_ENTITY_DRIVE_GROUP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/base_entity.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/entity/physical_drive.h"

namespace tolvamgr::entity {

struct DriveGroupEntity {
  BaseEntity Base;
  uint64_t Uuid = 0;
  int Id = 0;
  uint64_t Capacity = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  common::DriveGroupMode Mode = common::DGM_UNKNOWN;
  common::DriveGroupState State = common::DGS_UNKNOWN;
  common::DriveGroupSpeedMode RebuildSpeed = common::DGSM_PLACE_HOLDER;
  common::DriveGroupSpeedMode CcSpeed = common::DGSM_PLACE_HOLDER;
  common::DriveGroupSpeedMode InitSpeed = common::DGSM_PLACE_HOLDER;
  common::DriveGroupSpeedMode ResyncSpeed = common::DGSM_PLACE_HOLDER;
  common::DriveGroupSpeedMode CopybackSpeed = common::DGSM_PLACE_HOLDER;
  common::DriveGroupSpeedMode TransformSpeed = common::DGSM_PLACE_HOLDER;
  bool AutoFailover = false;
  bool SpdkBdev = false;
  uint64_t SyncCurPos = 0;
  uint64_t SyncEndPos = 0;
  uint64_t SyncEstimateTime = 0;
  bool CcRunning = false;
  bool CcError = false;
  std::string Nqn;
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string FwRev;
  uint32_t StripShift = 0;  // stripe size is 4096 << StripShift bytes
  bool CurVwc = false;
  bool SavedVwc = false;
  bool JournalSupport = false;
  common::DriveGroupJournalMode JournalMode = common::DGJ_ALWAYS_OFF;
  bool AllSsd = false;
  bool CurPdVwc = false;
  bool SavedPdVwc = false;
  bool IsPdSupportVwc = false;
  bool IsPdVwcAlwaysOn = false;
  bool CanManualOnline = false;
  int32_t VdNum = 0;
  bool IsRescueModeEnabled = false;
  bool CopybackRunning = false;
  int CopybackSrcPDID = 0;
  int CopybackDstPDID = 0;
  bool CopybackSpare = false;
  bool TransformRunning = false;
  int TransformingVDID = 0;
  bool SupportWriteUncorrectable = false;
  bool IsPDNeedDiscardZero = false;
  std::vector<uint64_t> PdUuids;  // the engine's order
  uint64_t PreferCxUuid = 0;      // 0: none
  uint64_t RunningCxUuid = 0;     // 0: none
  std::vector<PhysicalDriveRef> PhysicalDrives;
  ControllerRef PreferController;
  ControllerRef RunningController;
  std::vector<uint64_t> Hotspares;
  PhysicalDriveRef CopybackSrcPD;
  PhysicalDriveRef CopybackDstPD;
  bool AssumedClean = false;
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;

  // A copy whose lists are its own; the links point to the same entities as the source's.
  std::shared_ptr<DriveGroupEntity> Clone() const;
  void AttachState(bool busy, uint64_t updatedAt);

  bool IsBusy() const { return Base.IsBusy; }
  bool IsHealthy() const { return State == common::DGS_OPTIMAL; }
  bool IsActive() const;
  // The id the engine reserves for the group that stands for an imported MD array.
  bool IsMdDrive() const;
  // The smallest member in sectors; all ones while no member is resolved, so callers that
  // compare sizes resolve the members first.
  uint64_t GetMinSectNum() const;
  // The first resolved member with that uuid, else "resource not found".
  common::Result<PhysicalDriveRef> GetPDByUUID(uint64_t uuid) const;
};

using DriveGroupRef = std::shared_ptr<DriveGroupEntity>;

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_DRIVE_GROUP_H_

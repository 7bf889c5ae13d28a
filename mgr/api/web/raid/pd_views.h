// The physical-drive row that the physical-drive and drive-group endpoints answer, and the
// filter offer of the physical-drive list.
#ifndef TOLVA_MGR_API_WEB_RAID_PD_VIEWS_H_
#define TOLVA_MGR_API_WEB_RAID_PD_VIEWS_H_

#include <optional>
#include <string>
#include <vector>

#include "mgr/api/web/common/respond/filter_option.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/physical_drive.h"

namespace tolvamgr::api::web::raid {

// Names one drive group inside a drive row. parsePhysicalDrive fills it with positional braces, so
// the order Id, IdInt, Uuid is part of its use.
struct PhysicalDriveDgInfo {
  std::string Id;
  int64_t IdInt = 0;
  std::string Uuid;
  static const respond::RecordInfo& Describe();
};

// The four members share one type and are filled by position, so reordering them would still
// compile and silently swap source and destination.
struct PhysicalDriveCopybackInfo {
  std::string SrcId;
  std::string SrcUuid;
  std::string DstId;
  std::string DstUuid;
  static const respond::RecordInfo& Describe();
};

struct PhysicalDriveInfo {
  std::string Uuid;
  std::string Id;
  // Numeric twin of Id, kept for sorting and absent from the encoded row.
  int64_t IdInt = 0;
  int64_t SlotId = 0;
  std::string Guid;
  std::string DevPath;
  std::string Model;
  uint64_t Size = 0;
  // Text of the entity's state, except "copyback" on the destination drive of a running copyback.
  std::string State;
  std::string Type;
  int64_t NumaNode = 0;
  int64_t RebuildProgress = 0;
  uint64_t RebuildEstimateTime = 0;
  std::string RebuildStatus;
  bool IsLocating = false;
  bool GlobalHotspare = false;
  int64_t Wearout = 0;
  int64_t CriticalWarning = 0;
  bool VolatileCache = false;
  bool IsProgressing = false;
  uint64_t CreatedAt = 0;
  uint64_t UpdatedAt = 0;
  bool CanDelete = false;
  // Set on both the source and the destination drive, with the same content; null on the group's
  // other drives.
  std::optional<PhysicalDriveCopybackInfo> CopybackInfo;
  std::optional<PhysicalDriveDgInfo> DgInfo;
  // Flat copy of DgInfo's id that the list filter can match; empty when the drive is in no group.
  std::string DgIdFilter;
  std::optional<std::vector<PhysicalDriveDgInfo>> HotspareTargets;
  // Can be set while HotspareTargets is null: a global hot spare lists its groups here only.
  std::optional<std::vector<std::string>> HotspareTargetsIdFilter;
  bool AssumedClean = false;
  std::string SerialNumber;
  static const respond::RecordInfo& Describe();
};

// The choices for the filterable columns of PhysicalDriveInfo. The value types follow the row's
// members, for example uint64_t for Size.
struct PDFilterOptions {
  respond::MultiSelectOption<std::string> State;
  respond::MultiSelectOption<std::string> Model;
  respond::MultiSelectOption<std::string> DgIdFilter;
  respond::MultiSelectOption<std::string> HotspareTargetsIdFilter;
  respond::RangeOption<uint64_t> Size;
  respond::SingleSelectOption<int64_t> NumaNode;
  respond::RangeOption<int64_t> Wearout;
  respond::SingleSelectOption<bool> IsLocating;
  static const respond::RecordInfo& Describe();
};

// `sortedDgs` every drive group in small-id order; `memberDg` the group the drive records as
// its own, or null.
PhysicalDriveInfo parsePhysicalDrive(const entity::PhysicalDriveEntity& pd,
                                     const std::vector<entity::DriveGroupRef>& sortedDgs,
                                     const entity::DriveGroupRef& memberDg);
// Neither argument may hold a null reference, since each is dereferenced. Group names are offered
// in the order of `sortedDgs`, including groups with no drive in `pds`.
PDFilterOptions getPDListFilterOption(const std::vector<entity::PhysicalDriveRef>& pds,
                                      const std::vector<entity::DriveGroupRef>& sortedDgs);

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_PD_VIEWS_H_

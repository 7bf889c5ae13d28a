// The rows and details the RAID endpoints answer, and how each is built from the entities of
// the stores. Identities are decimal texts (0 as the empty text) and "DG-%d"-style names with
// the small id kept beside them as the sort key "id"; enumerations travel as their names.
#ifndef TOLVA_MGR_API_WEB_RAID_RAID_VIEWS_H_
#define TOLVA_MGR_API_WEB_RAID_RAID_VIEWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mgr/api/web/common/respond/filter_option.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/virtual_drive.h"

namespace tolvamgr::api::web::raid {

// The prefix followed by the small id in decimal, as "DG-3".
std::string Named(std::string_view prefix, int id);
// The decimal uuid, the empty text for 0.
std::string UuidText(uint64_t uuid);
// Unix milliseconds of the object's creation, from the time bits of its uuid.
uint64_t CreatedAt(uint64_t uuid);
// Percent of a sync or rebuild done, cut toward zero; 0 while the end is unknown (0).
int64_t ProgressPercent(uint64_t cur, uint64_t end);
// Whether a virtual drive can still be made on the group: idle, active, at least 32 MiB
// free (a group whose used bytes reach its capacity has none) and fewer than 8 drives.
bool CanCreateVD(const entity::DriveGroupEntity& dg, size_t vdCount);
// "consistency_check", "copyback", "transform" or "none", in that precedence.
std::string SecondState(const entity::DriveGroupEntity& dg);

struct DriveGroupInfo {
  std::string Id;
  int64_t IdInt = 0;
  std::string Uuid;
  std::string State;
  std::string SecondState;
  std::string Mode;
  uint64_t Size = 0;
  uint64_t UsedSize = 0;
  uint64_t FreeSize = 0;
  uint64_t UpdatedAt = 0;
  bool CanDelete = false;
  bool CanCreateVd = false;
  std::string RunningController;
  int64_t SyncProgress = 0;
  uint64_t SyncEstimateTime = 0;
  bool CopybackRunning = false;
  bool IsMd = false;
  bool CcError = false;
  bool AssumedClean = false;
  static const respond::RecordInfo& Describe();
};

struct DGFilterOptions {
  respond::MultiSelectOption<std::string> State;
  respond::MultiSelectOption<std::string> Mode;
  respond::MultiSelectOption<std::string> RunningController;
  respond::RangeOption<uint64_t> Size;
  respond::RangeOption<uint64_t> UsedSize;
  static const respond::RecordInfo& Describe();
};

struct DriveGroupController {
  std::string Id;
  std::string Uuid;
  static const respond::RecordInfo& Describe();
};

struct DriveGroupDetail {
  std::string Uuid;
  std::string Id;
  int64_t IdInt = 0;
  uint64_t Size = 0;
  uint64_t UsedSize = 0;
  std::string Mode;
  std::string State;
  std::string SecondState;
  std::optional<std::vector<std::string>> PdUuids;
  int64_t VdNum = 0;
  std::string RebuildSpeed;
  std::string CcSpeed;
  std::string InitSpeed;
  std::string ResyncSpeed;
  std::string CopybackSpeed;
  std::string TransformSpeed;
  bool AutoFailover = false;
  bool SpdkBdev = false;
  std::string CcState;
  int64_t SyncProgress = 0;
  uint64_t SyncEstimateTime = 0;
  DriveGroupController PreferController;
  DriveGroupController RunningController;
  std::string Nqn;
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string FwRev;
  uint64_t StripSize = 0;
  bool JournalSupport = false;
  std::string JournalMode;
  bool CurPdVwc = false;
  bool SavedPdVwc = false;
  bool AllSsd = false;
  bool IsProgressing = false;
  bool CanDelete = false;
  bool CanCreateVd = false;
  bool IsPdSupportVwc = false;
  bool IsPdVwcAlwaysOn = false;
  bool CanManualOnline = false;
  bool IsRescueModeEnabled = false;
  bool CopybackRunning = false;
  std::string CopybackSrcPdUuid;
  std::string CopybackSrcPdId;
  std::string CopybackDstPdUuid;
  std::string CopybackDstPdId;
  bool IsMd = false;
  bool CcError = false;
  bool AssumedClean = false;
  uint64_t CreatedAt = 0;
  uint64_t UpdatedAt = 0;
  static const respond::RecordInfo& Describe();
};

DriveGroupInfo parseDriveGroupInfo(const entity::DriveGroupEntity& dg,
                                   const std::vector<entity::VirtualDriveRef>& vds);
DriveGroupDetail parseDriveGroupDetail(const entity::DriveGroupEntity& dg, size_t vdNum);
// The offer of the drive-group list, with "CX-%d" for each controller in small-id order.
DGFilterOptions getDGListFilterOption(const std::vector<entity::ControllerRef>& controllers);

struct ControllerRunningDG {
  std::string Id;
  std::string Uuid;
  static const respond::RecordInfo& Describe();
};

struct ControllerInfo {
  std::string Uuid;
  std::string Id;
  int64_t IdInt = 0;
  std::string GpuUuid;
  std::string Fullname;
  std::string SerialNumber;
  std::vector<ControllerRunningDG> RunningDgUuids;
  int64_t NumaNode = 0;
  std::string State;
  int32_t Temperature = -1;
  int32_t FanSpeed = -1;
  bool IsProgressing = false;
  uint64_t CreatedAt = 0;
  uint64_t UpdatedAt = 0;
  static const respond::RecordInfo& Describe();
};

// One GPU's sensors as the system monitor last read them.
struct GpuReading {
  std::string Uuid;
  std::string Serial;
  int32_t Temperature = 0;
  int32_t FanSpeed = 0;
};

// `dgs` in small-id order; the last reading that matches the GPU by uuid, else by serial,
// gives temperature and fan speed.
ControllerInfo parseController(const entity::ControllerEntity& cx,
                               const std::vector<entity::DriveGroupRef>& dgs,
                               const std::vector<GpuReading>& readings);

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_RAID_VIEWS_H_

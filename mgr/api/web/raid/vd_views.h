// The virtual-drive row that the virtual-drive and drive-group endpoints answer, and the
// filter offer of the virtual-drive list.
#ifndef TOLVA_MGR_API_WEB_RAID_VD_VIEWS_H_
#define TOLVA_MGR_API_WEB_RAID_VD_VIEWS_H_

#include <string>
#include <vector>

#include "mgr/api/web/common/respond/filter_option.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/virtual_drive.h"
#include "mgr/internal/usecases/virtual_drive_precheck.h"

namespace tolvamgr::api::web::raid {

// One entry of VirtualDriveInfo::ExportTargets, all of it text. The view test expects a target
// with Id 3 to read ET-3 and a target whose uuid is 0 to carry an empty Uuid.
struct VirtualDriveExportInfo {
  std::string Uuid;
  std::string Id;
  std::string AddrFam;
  std::string Iface;
  std::string IfaceIp;
  std::string ServiceId;
  std::string TransType;
  static const respond::RecordInfo& Describe();
};

struct VirtualDriveInfo {
  std::string Uuid;
  std::string DgUuid;
  std::string Id;
  // Stays out of the encoded row: the golden text in the view test goes straight from id to dg_id,
  // and from dg_id to dg_mode without DgIdInt.
  int64_t IdInt = 0;
  std::string DgId;
  int64_t DgIdInt = 0;
  std::string DgMode;
  std::string State;
  // In bytes; the view test expects 8192 for a BlockNum of 2, which is 4096 a block.
  uint64_t Size = 0;
  std::string DevPath;
  std::vector<VirtualDriveExportInfo> ExportTargets;
  std::string CacheUuid;
  std::string BackendUuid;
  bool CanAddCache = false;
  bool CanBeCache = false;
  bool CanDelete = false;
  bool ShouldSetIu = false;
  std::string Serial;
  std::string CacheState;
  std::string Nqn;
  bool IsAllSsd = false;
  bool IsProgressing = false;
  bool IsMd = false;
  bool IsSpdk = false;
  bool IsLast = false;
  // Milliseconds. The view test sets no time on its drive and expects 1609459200003 for the uuid 3
  // << 22, so the 3 above the low 22 bits is added to a fixed base.
  uint64_t CreatedAt = 0;
  uint64_t UpdatedAt = 0;
  int64_t TransformProgress = 0;
  uint64_t TransformEstimateTime = 0;
  bool ExportedFilter = false;
  static const respond::RecordInfo& Describe();
};

struct VDFilterOptions {
  respond::MultiSelectOption<std::string> DgId;
  respond::MultiSelectOption<std::string> Id;
  respond::MultiSelectOption<std::string> State;
  respond::MultiSelectOption<std::string> DgMode;
  respond::RangeOption<uint64_t> Size;
  respond::SingleSelectOption<bool> ExportedFilter;
  static const respond::RecordInfo& Describe();
};

VirtualDriveInfo parseVirtualDrive(const entity::VirtualDriveEntity& vd,
                                   const usecases::VirtualDrivePrecheck& precheck);
// The groups must arrive already sorted, which the handler ensures with SortedDriveGroups; it
// passes the drives straight from GetList.
VDFilterOptions getVDListFilterOptions(const std::vector<entity::VirtualDriveRef>& vds,
                                       const std::vector<entity::DriveGroupRef>& sortedDgs);

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_VD_VIEWS_H_

// The drive-group and physical-drive records outside callers read: sizes in bytes, uuids as
// decimal texts, enumerations by their lower-case names.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_VIEWS_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_VIEWS_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/entity/virtual_drive.h"

namespace tolvamgr::api::external::raid {

// `vdNum`: the virtual drives of the group in the manager's mirror.
nlohmann::ordered_json DriveGroupInfoWin(const entity::DriveGroupEntity& dg, size_t vdNum);
// `dgs`: every drive group, for the copyback state and the hot-spare duties.
nlohmann::ordered_json PhysicalDriveInfo(const entity::PhysicalDriveEntity& pd,
                                         const std::map<uint64_t, entity::DriveGroupRef>& dgs);
nlohmann::ordered_json VirtualDriveInfoForWin(const entity::VirtualDriveEntity& vd);

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_VIEWS_H_

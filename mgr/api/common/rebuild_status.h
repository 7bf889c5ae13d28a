// What both APIs say of a rebuilding drive's rebuild, from the state its group is in.
#ifndef TOLVA_MGR_API_COMMON_REBUILD_STATUS_H_
#define TOLVA_MGR_API_COMMON_REBUILD_STATUS_H_

#include <string>

#include "mgr/internal/entity/physical_drive.h"

namespace tolvamgr::api::common {

// "failed", "pending" (queued behind another group's rebuild, or the group is offline),
// "progressing", or empty (with a warning) for a state in which no rebuild should run.
std::string RebuildStatus(const entity::PhysicalDriveEntity& pd);

}  // namespace tolvamgr::api::common

#endif  // TOLVA_MGR_API_COMMON_REBUILD_STATUS_H_

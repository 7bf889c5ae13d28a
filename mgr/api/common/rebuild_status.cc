/*
 * Derives the rebuild word from the drive's DgState; only the optimal, recovery and resync states
 * also compare ids, and a state without its own case counts as progressing.
 */
#include "mgr/api/common/rebuild_status.h"

#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::common {

namespace core = ::tolvamgr::common;

std::string RebuildStatus(const entity::PhysicalDriveEntity& pd) {
  switch (pd.DgState) {
    case core::DGS_FAILED:
    case core::DGS_RESCUE:
      return "failed";
    case core::DGS_DEGRADED:
    case core::DGS_PARTIALLY_DEGRADED:
    case core::DGS_INIT:
      log::Warnf("[API] unexpected state when PD stated rebuilding: %s",
                 std::string(core::String(pd.DgState)));
      return "";
    case core::DGS_OPTIMAL:
    case core::DGS_RECOVERY:
    case core::DGS_RESYNC:
      // RebuildingDgId 2 with DgId 5 gives "pending"; 5 with 5 gives "progressing".
      return pd.RebuildingDgId != pd.DgId ? "pending" : "progressing";
    case core::DGS_OFFLINE:
      return "pending";
    default:
      return "progressing";
  }
}

}  // namespace tolvamgr::api::common

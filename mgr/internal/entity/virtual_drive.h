// The manager's record of one virtual drive. Its size stays in the engine's blocks of 4096
// bytes. The store leaves the links (group, export targets, cache and backend drives) and Nqn
// empty; the virtual-drive use case fills them on the copies it hands out.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_VIRTUAL_DRIVE_H_
#define TOLVA_MGR_INTERNAL_ENTITY_VIRTUAL_DRIVE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/entity/base_entity.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/export_target.h"

namespace tolvamgr::entity {

struct VirtualDriveEntity {
  BaseEntity Base;
  uint64_t Uuid = 0;
  int Id = 0;  // counts within its drive group
  uint64_t DgUuid = 0;
  int DgId = 0;
  std::string Name;
  uint64_t BlockNum = 0;
  std::string DevPath;  // the first blank-separated word of the engine's value
  common::DriveGroupState VdState = common::DGS_UNKNOWN;
  common::StripeCacheState CacheState = common::SCS_NOCACHE;
  uint64_t CacheUuid = 0;    // 0: none
  uint64_t BackendUuid = 0;  // 0: none
  std::vector<common::AllocRange> AllocRanges;
  std::vector<uint64_t> EtUuids;
  std::string Serial;
  uint64_t TransformEstimateTime = 0;
  int SyncStatus = 0;  // the engine's progress value without its fraction
  DriveGroupRef DriveGroup;
  std::vector<ExportTargetRef> ExportTargets;
  std::string Nqn;
  std::shared_ptr<VirtualDriveEntity> CacheVd;
  std::shared_ptr<VirtualDriveEntity> BackendVd;
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;

  std::shared_ptr<VirtualDriveEntity> Clone() const;
  void AttachState(bool busy, uint64_t updatedAt);

  bool IsBusy() const { return Base.IsBusy; }
  bool IsHealthy() const { return VdState == common::DGS_OPTIMAL; }
  bool IsMdDrive() const;
  // The namespace name "DG<dg id>VD<vd id + 1>": namespaces count from one.
  std::string GetNS() const;
};

using VirtualDriveRef = std::shared_ptr<VirtualDriveEntity>;

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_VIRTUAL_DRIVE_H_

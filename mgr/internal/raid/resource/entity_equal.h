// Deep equality of the stored entities, which tells a store whether a snapshot changed it.
// Written by hand: a member-wise default would compare the links (shared handles) by
// address, and two snapshots never share objects. Links compare by the linked content.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_ENTITY_EQUAL_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_ENTITY_EQUAL_H_

#include "mgr/internal/entity/consistency_check.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/export_target.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/entity/remote_target.h"
#include "mgr/internal/entity/virtual_drive.h"

namespace tolvamgr::raid::resource {

bool Equal(const entity::PhysicalDriveEntity& a, const entity::PhysicalDriveEntity& b);
bool Equal(const entity::ControllerEntity& a, const entity::ControllerEntity& b);
bool Equal(const entity::DriveGroupEntity& a, const entity::DriveGroupEntity& b);
bool Equal(const entity::VirtualDriveEntity& a, const entity::VirtualDriveEntity& b);
bool Equal(const entity::ExportTargetEntity& a, const entity::ExportTargetEntity& b);
bool Equal(const entity::RemoteTargetEntity& a, const entity::RemoteTargetEntity& b);
bool Equal(const entity::ConsistencyCheckTask& a, const entity::ConsistencyCheckTask& b);
bool Equal(const entity::ConsistencyCheckDetailEntity& a,
           const entity::ConsistencyCheckDetailEntity& b);

// The stores' comparison: whether two handles' entities differ (both empty: no difference).
template <typename T>
bool cmpFunc(const std::shared_ptr<T>& older, const std::shared_ptr<T>& newer) {
  if (!older || !newer) return older != newer;
  return !Equal(*older, *newer);
}

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_ENTITY_EQUAL_H_

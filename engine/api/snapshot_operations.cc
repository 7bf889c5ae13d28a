/*
 * Builds one reply that describes everything the service holds, in four passes that append
 * physical drives, groups, virtual drives and the consistency-check state. The passes read through
 * the service's view and change nothing in it. Links between objects are resolved through
 * FindGroup, so a reference to a group that does not exist becomes a zero uuid or is left out
 * instead of failing the call. Live progress comes from the GPU IPC page, which may be absent. The
 * passes take no lock themselves, so the caller must keep the service still across all four.
 */
#include "engine/api/snapshot_operations.h"

#include <set>

#include "engine/gpu/ipc_page.h"
#include "engine/host/cc_manager.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/hotspare_pool.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_async.pb.h"

namespace tolva {
namespace {

// SMART / health log bytes.
constexpr size_t kCriticalWarning = 0;
constexpr size_t kPercentageUsed = 5;

constexpr int32_t kNormalSpeed = 4;

}  // namespace

Status SnapshotOperations::ManagedResources(tvapi::ManagedResourcesInfo* reply) {
  FillManagedPhysicalDrives(reply);
  FillManagedDriveGroups(reply);
  FillManagedVirtualDrives(reply);
  FillManagedConsistencyCheck(reply);
  return Status();
}

// The pointer is borrowed from the service's map and is good only while the group stays there.
// Callers may pass an id that names no group, such as -1, and must handle null.
TolvaDriveGroup* SnapshotOperations::FindGroup(int32_t dg_id) const {
  const auto& groups = service_.drive_groups();
  auto it = groups.find(dg_id);
  return it == groups.end() ? nullptr : it->second.get();
}

void SnapshotOperations::FillManagedPhysicalDrives(tvapi::ManagedResourcesInfo* reply) {
  // One reading of the background progress serves every drive.
  int32_t rebuilding_dg_id = -1;
  // Without the page the id stays -1, and unless a group has that id, each drive reports
  // rebuilding group -1 with uuid 0.
  if (const uint8_t* page = service_.ipc_page())
    rebuilding_dg_id = ipc::Load<int16_t>(page, ipc::kReportedDriveGroup);
  const TolvaDriveGroup* rebuilding = FindGroup(rebuilding_dg_id);

  for (const auto& [guid, drive] : service_.physical_drives()) {
    // A drive may belong to no group. Its group uuid then goes out as 0 and its group state as the
    // enum's zero value.
    const TolvaDriveGroup* group = FindGroup(drive->dg_id());
    tvapi::PhysicalDrive* pd = reply->add_pds();
    pd->set_uuid(drive->uuid());
    pd->set_pd_id(drive->pd_id());
    pd->set_dg_uuid(group ? group->uuid() : 0);
    pd->set_dg_id(drive->dg_id());
    pd->set_guid(drive->guid());
    pd->set_slot_id(drive->led_slot());
    pd->set_state(static_cast<tvapi::PhysicalDriveState>(drive->state()));
    pd->set_type(static_cast<tvapi::PhysicalDriveType>(drive->pd_type()));
    pd->set_model(drive->model());
    pd->set_sector_num(drive->usable_sectors());
    pd->set_numa_node(drive->get_numa_node());
    pd->set_wearout(drive->smart_log()[kPercentageUsed]);
    pd->set_critical_warning(drive->smart_log()[kCriticalWarning]);
    pd->set_rebuild_cur_pos(drive->rebuild_pos());
    const bool rebuilding_here = drive->state() == tvapi::PDS_REBUILD && group != nullptr;
    // The end position means something only for a drive that is itself rebuilding inside a known
    // group, where it is the group's sectors per member. Any other drive gets all ones,
    // 18446744073709551615, so a reader must check the state before it works out a percentage.
    pd->set_rebuild_end_pos(rebuilding_here ? group->member_sectors() : ~uint64_t{0});
    // These two fields name the group the GPU reports on, and are the same for each drive in the
    // reply, including drives outside that group.
    pd->set_rebuilding_dg_id(rebuilding_dg_id);
    pd->set_rebuilding_dg_uuid(rebuilding ? rebuilding->uuid() : 0);
    pd->set_dg_state(group ? static_cast<tvapi::DriveGroupState>(group->state())
                           : tvapi::DriveGroupState{});
    pd->set_dev_path(drive->dev_path());
    pd->set_is_locating((drive->flags() & tvapi::PDF_LOCATING) != 0);
    std::set<int32_t> spare_of;
    // A nonzero result means there is no spare assignment to report, and both hotspare fields keep
    // their defaults.
    if (service_.hotspare_pool().get_hotspare_dgs(guid, &spare_of) == 0) {
      // The global marker wins over single groups: with it in the set, no group list is sent.
      if (spare_of.count(kGlobalSpares)) {
        pd->set_is_global_hotspare(true);
      } else {
        // Spares are listed by group uuid, so ids without a group drop out. For the set {3, 7}
        // with no DG7, only the uuid of DG3 is added.
        for (int32_t dg_id : spare_of)
          if (const TolvaDriveGroup* served = FindGroup(dg_id)) pd->add_hotspares(served->uuid());
      }
    }
    pd->set_serial(drive->serial());
  }
}

void SnapshotOperations::FillManagedDriveGroups(tvapi::ManagedResourcesInfo* reply) {
  // The page is fetched once and may be null; then `cc_running` stays false for all groups.
  const uint8_t* page = service_.ipc_page();
  for (const auto& [dg_id, group] : service_.drive_groups()) {
    tvapi::DriveGroup* dg = reply->add_dgs();
    dg->set_uuid(group->uuid());
    dg->set_dg_id(dg_id);
    dg->set_mode(static_cast<tvapi::DriveGroupMode>(group->mode()));
    dg->set_state(static_cast<tvapi::DriveGroupState>(group->state()));
    dg->set_block_num(group->block_num());
    dg->set_free_block_num(group->free_block_num());
    dg->set_used_block_num(group->used_block_num());
    for (const auto& member : group->members()) dg->add_pd_uuids(member->uuid());
    dg->set_vd_num(static_cast<int32_t>(group->virtual_drives().size()));
    auto& attrs = *dg->mutable_attrs();
    attrs["rebuild_speed"] = speed_to_string(group->rebuild_speed());
    // Only the rebuild speed is read from the group. These five are reported with the same
    // constant for each group.
    for (const char* speed :
         {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"})
      attrs[speed] = speed_to_string(kNormalSpeed);
    attrs["auto_failover"] = "DISABLE";
    attrs["spdk_bdev"] = "DISABLE";
    dg->set_sync_cur_pos(group->sync_pos());
    dg->set_sync_end_pos(group->member_sectors());
    // The group id is the index into the page's live records, so the range check keeps the read
    // inside them. For DG2 the byte lies two record sizes past the first record's check byte.
    if (page && dg_id >= 0 && dg_id < kMaxDriveGroups)
      // The live record carries the policy of a check that runs on the group.
      dg->set_cc_running(ipc::Load<uint8_t>(page, ipc::kLiveRecords + ipc::kRecordSize * dg_id +
                                                      ipc::kRecordCheckByte) != 0);
    if (CCManager* manager = service_.cc_manager()) dg->set_cc_error(manager->HasCCError(dg_id));
    // Both flags are constants here and say nothing about the state of the individual group.
    dg->set_cur_vwc(true);
    dg->set_saved_vwc(true);
    dg->set_is_rescue_mode_enabled((group->flags() & tvapi::DGF_RESCUE) != 0);
  }
}

void SnapshotOperations::FillManagedVirtualDrives(tvapi::ManagedResourcesInfo* reply) {
  for (const auto& [dg_id, group] : service_.drive_groups()) {
    for (const auto& [vd_id, drive] : group->virtual_drives()) {
      tvapi::VirtualDrive* vd = reply->add_vds();
      vd->set_uuid(drive.uuid());
      vd->set_vd_id(vd_id);
      vd->set_dg_uuid(group->uuid());
      vd->set_dg_id(dg_id);
      vd->set_block_num(drive.block_num());
      vd->set_dev_path(drive.get_cache_description(true));
      // A virtual drive's state is sent in the drive group's state enum; there is no separate one
      // for virtual drives.
      vd->set_vd_state(static_cast<tvapi::DriveGroupState>(drive.get_state()));
    }
  }
}

void SnapshotOperations::FillManagedConsistencyCheck(tvapi::ManagedResourcesInfo* reply) {
  // Without a consistency-check manager `cc_info` stays empty.
  CCManager* manager = service_.cc_manager();
  // This must come before mutable_cc_info(), which would create the message and make it look
  // present.
  if (manager == nullptr) return;
  tvapi::ConsistencyCheck* info = reply->mutable_cc_info();
  tvapi::ConsistencyCheckSetting* setting = info->mutable_setting();
  setting->set_schedule_mode(static_cast<tvapi::CCScheduleMode>(manager->schedule_mode()));
  setting->set_schedule_base_epoch(manager->base_epoch());
  setting->set_next_schedule_epoch(manager->NextScheduleEpoch());
  setting->set_cc_policy(static_cast<tvapi::CCPolicy>(manager->policy()));
  // The id list carries each excluded id, while the uuid list skips groups that do not exist. The
  // two can differ in length, so they must not be matched by position.
  for (uint32_t id : manager->excluded_dgs()) setting->add_excluded_dg_ids(id);
  for (uint32_t id : manager->excluded_dgs())
    if (const TolvaDriveGroup* group = FindGroup(static_cast<int32_t>(id)))
      setting->add_excluded_dg_uuids(group->uuid());
  const tvapi::CCTask& task = manager->current_task();
  // The manager has one current task, placed under key 0. Indexing the map creates the entry, so
  // it is present even when no check is running.
  tvapi::ConsistencyCheckTaskInfo& entry = (*info->mutable_cur_tasks())[0];
  entry.set_running(task.running());
  entry.set_started_epoch(task.started_epoch());
  entry.set_end_epoch(task.end_epoch());
  entry.set_policy(task.policy());
  entry.set_cur_idx(task.cur_idx());
  for (const tvapi::CCSubTask& sub : task.sub_tasks()) {
    const TolvaDriveGroup* group = FindGroup(static_cast<int32_t>(sub.dg_id()));
    // A sub-task can outlast its group; without a group there is no uuid to report, so it is left
    // out.
    if (group == nullptr) continue;
    tvapi::ConsistencyCheckSubTask* out = entry.add_sub_tasks();
    out->set_dg_id(sub.dg_id());
    out->set_dg_uuid(group->uuid());
    out->set_cur_pos(sub.cur_pos());
    out->set_end_pos(sub.end_pos());
    out->set_started_epoch(sub.started_epoch());
    out->set_end_epoch(sub.end_epoch());
    out->set_aborted(sub.aborted());
    out->set_nr_cc_errors(sub.nr_cc_errors());
  }
}

}  // namespace tolva

/*
 * Creates, deletes, lists and describes drive groups while keeping the live group map, the
 * configuration and the GPU kernels in step. Creation resolves the ids to drives, checks them,
 * wipes their partition tables, and only then adds a record, starts the group and saves; the group
 * enters the map after the save. Deletion runs the other way round: the records are removed and
 * saved first, and the live groups are torn down afterwards. Both take a configuration snapshot
 * before their first change and hand it to the save, and both relaunch the kernels last. The
 * queries read the live groups and the shared IPC page.
 */
#include "engine/api/drive_group_operations.h"

#include <algorithm>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/api/config_not_saved.h"
#include "engine/gpu/ipc_page.h"
#include "engine/host/config_records.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/task_group.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/drive_group_geometry.h"
#include "engine/raid/drive_group_records.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/metadata_region.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

using Drive = DriveGroupService::Drive;
using Group = DriveGroupService::Group;

constexpr uint64_t kEventDriveGroupCreated = 20009;
constexpr uint64_t kEventDriveGroupDeleted = 20010;

// The partition tables a new member loses: the first 4 KiB of the drive and
// the last 4 KiB of the 64 MiB past its usable area.
constexpr uint64_t kPartitionBlockBytes = 4096;
// Counted in 512-byte sectors from the end of the usable area: 64 MiB is 131072 sectors, less the
// 8 sectors of one 4 KiB block gives 131064.
constexpr uint64_t kBackupTableSector = 131064;

// The "CreateDG:" prefix goes to the log only; the client gets the bare text.
Status RefuseCreateDg(StatusCode code, const std::string& text) {
  spdlog::error("CreateDG: {}", text);
  return Status(code, text);
}

// Takes 64 bits so that both the signed ids of the list calls and the unsigned ids of a delete
// print as they were sent: 4294967295 does not turn into -1.
std::string NotFoundText(int64_t dg_id) {
  return "DG" + std::to_string(dg_id) + " not found";
}

// Without an event database the event is dropped and the operation goes on.
void RecordEvent(TolvaEventDB* event_db, uint64_t code, int32_t dg_id) {
  if (event_db != nullptr) event_db->InsertEvent(code, {{"dg_id", std::to_string(dg_id)}});
}

}  // namespace

// Checks only, changing no drive, so a refusal needs no cleanup. The member count is tested
// against the mode first, then the drives in the order given, and the first unsuitable one decides
// the answer. The drive pointers must not be null, which LookUpMembers ensures.
Status ValidatePhysicalDriveList(int32_t mode, const std::vector<Drive>& members) {
  if (!drive_group_layout_valid(mode, members.size())) {
    return RefuseCreateDg(StatusCode::kFailedPrecondition, "Invalid number of PDs for " +
                                                               dg_mode_to_string(mode) + ": " +
                                                               std::to_string(members.size()));
  }
  // The kernel's and the GPU's group records hold at most 32 member words.
  if (members.size() > kMaxGroupMembers) {
    return RefuseCreateDg(StatusCode::kFailedPrecondition,
                          "Too many PDs for " + dg_mode_to_string(mode) + ": " +
                              std::to_string(members.size()) + ", at most " +
                              std::to_string(kMaxGroupMembers));
  }
  // Compares drive objects rather than ids, so two different ids that lead to the same drive are
  // caught as well.
  std::set<const TolvaPhysicalDrive*> seen;
  for (const Drive& drive : members) {
    const std::string name = "PD" + std::to_string(drive->pd_id()) + " guid " + drive->guid();
    // A drive named twice would hold two members' strips, so one failure
    // would take both: a mirror or parity on one disk.
    if (!seen.insert(drive.get()).second) {
      return RefuseCreateDg(StatusCode::kFailedPrecondition, name + " is listed more than once");
    }
    if (drive->state() != tvapi::PDS_UNCONFIGURED_GOOD) {
      return RefuseCreateDg(StatusCode::kFailedPrecondition,
                            name + " not in valid state: " + pd_state_to_string(drive->state()));
    }
    // Tested apart from the state, since a drive can be unconfigured and good and still be set
    // aside as a hot spare.
    if (drive->flags() & tvapi::PDF_HOTSPARE) {
      return RefuseCreateDg(StatusCode::kFailedPrecondition, name + " is hotspare");
    }
  }
  return Status();
}

// Goes from id to guid through the configuration, then from guid to live drive through the
// service, so a drive that is configured but not present is refused too. The output keeps the
// order of the request. After a refusal it may hold the drives found so far, and the caller must
// drop it.
Status DriveGroupOperations::LookUpMembers(const std::vector<uint32_t>& pd_ids,
                                           std::vector<Drive>* members) {
  for (size_t i = 0; i < pd_ids.size(); ++i) {
    const std::string id = std::to_string(pd_ids[i]);
    std::string guid;
    // The range test comes first because the configuration takes signed ids: 3000000000 would
    // become negative in the cast and look up something else.
    if (pd_ids[i] > INT32_MAX ||
        service_.config().GetPhysicalDriveGuid(static_cast<int32_t>(pd_ids[i]), &guid) != 0) {
      return RefuseCreateDg(StatusCode::kNotFound, "Failed to get PD" + id + " guid");
    }
    Drive drive = service_.find_drive(guid);
    if (!drive) return RefuseCreateDg(StatusCode::kNotFound, "PD" + id + " not in physical_drives");
    spdlog::debug("Create DG disk[{}] with guid: {}", i, guid);
    members->push_back(std::move(drive));
  }
  return Status();
}

// Destroys data on the drives, so it must follow validation. There is one task per drive, and all
// of them are waited for before the result is judged; a failure on one drive does not bring back
// what was wiped on the others.
Status DriveGroupOperations::CleanPartitionTables(const std::vector<Drive>& members) {
  TaskGroup tasks;
  for (const Drive& drive : members) {
    // Captures its own copy of the drive pointer, and the zero buffer is local to the task, so the
    // tasks share no buffer.
    tasks.Run([drive] {
      std::vector<uint8_t> zeros(kPartitionBlockBytes, 0);
      // With 1000000 usable sectors the second write starts at (1000000 + 131064) * 512 =
      // 579104768 and ends 4096 bytes later, exactly 64 MiB past the usable area.
      const uint64_t backup = (drive->usable_sectors() + kBackupTableSector) * 512;
      if (internal_write(*drive, zeros.data(), 0, zeros.size()) != 0 ||
          internal_write(*drive, zeros.data(), backup, zeros.size()) != 0) {
        return -5;
      }
      return 0;
    });
  }
  if (tasks.WaitAll() != 0)
    return RefuseCreateDg(StatusCode::kFailedPrecondition, "Failed to clean PD GPT");
  return Status();
}

// Undoes a create whose group object exists but did not start. The configuration has not been
// saved at that point, so correcting it in memory is enough.
void DriveGroupOperations::RollBackCreate(TolvaDriveGroup& group) {
  // Copied before delete_dg, so the loop below does not depend on what that call leaves in the
  // group's own list. The drive records are then rebuilt from the drives as they are after it.
  const std::vector<Drive> members = group.members();
  group.delete_dg();
  for (const Drive& drive : members) {
    spdlog::info("Restore PD{} state", drive->pd_id());
    service_.config().UpdatePhysicalDrive(DriveUpdateOf(*drive));
  }
  service_.config().RemoveDriveGroup(group.dg_id());
}

// The steps that can refuse without side effects come first, the wipe next, and the changes to the
// configuration and live objects last. Each later failure has its own way back, depending on how
// far the group got. The reply is filled only on success.
Status DriveGroupOperations::DriveGroupCreate(const tvapi::DriveGroupCreateRequest& request,
                                              tvapi::DriveGroupCreateReply* reply) {
  // Checked before the drives are touched, so a full system refuses without wiping anything.
  if (service_.group_map().size() >= static_cast<size_t>(kMaxDriveGroups)) {
    return Status(StatusCode::kResourceExhausted, "Only support four DGs currently");
  }
  std::vector<Drive> members;
  const std::vector<uint32_t> pd_ids(request.pd_ids().begin(), request.pd_ids().end());
  if (Status status = LookUpMembers(pd_ids, &members); !status.ok()) return status;
  if (Status status = ValidatePhysicalDriveList(request.mode(), members); !status.ok()) {
    return status;
  }
  if (Status status = CleanPartitionTables(members); !status.ok()) return status;

  TolvaConfig& config = service_.config();
  // Must precede AddDriveGroup, or the snapshot would already contain the new group.
  const ConfigSnapshot before(config);
  // The configuration assigns the id, uuid and other defaults, so the record has to exist before
  // the live group. It is copied by value, which keeps it usable while the configuration changes
  // further down.
  const tvapi::DriveGroupConfig record =
      *config.AddDriveGroup(request.mode(), request.init_type(), GroupMembersOf(members));
  const int32_t dg_id = record.dg_id();
  // The drives join under the new id before the group is built from them. From here on, a failure
  // has to make them leave again.
  for (const Drive& drive : members) {
    drive->join_dg(dg_id, false);
    spdlog::info("Binding PD{} -> DG{}", drive->pd_id(), dg_id);
  }

  Group group = TolvaDriveGroup::create(
      service_.drive_group_context(), dg_id, record.mode(), record.block_num(), members,
      record.flags(), record.uuid(), record.sync_pos(), record.init_type(), record.rebuild_speed());
  if (!group || group->start() != 0) {
    // With a group object, deleting it takes care of the members; without one, each drive is
    // released by hand. Both branches end with the drive records rewritten and the group record
    // removed.
    if (group) {
      RollBackCreate(*group);
    } else {
      for (const Drive& drive : members) {
        drive->leave_dg();
        config.UpdatePhysicalDrive(DriveUpdateOf(*drive));
      }
      config.RemoveDriveGroup(dg_id);
    }
    return RefuseCreateDg(StatusCode::kUnavailable,
                          "Failed to create DG" + std::to_string(dg_id) + " in kernel module");
  }

  // Starting the group may have changed what its record should say, so the record is refreshed
  // from the live group before the save.
  config.UpdateDriveGroup(GroupUpdateOf(*group));
  if (service_.save_config_and_notify(before) < 0) {
    // The saved configuration has neither the group nor the members in it.
    group->stop();
    group->delete_dg();
    return RefuseCreateDg(StatusCode::kInternal, kConfigNotSavedText);
  }
  RecordEvent(service_.event_db(), kEventDriveGroupCreated, dg_id);
  // The members are prepared and the group is put in the map before the relaunch, so the restarted
  // kernels meet a group that is complete.
  for (const Drive& drive : members) service_.prepare_before_launch(drive);
  service_.group_map()[dg_id] = group;
  service_.restart_gpu_kernels();
  reply->set_dg_id(dg_id);
  reply->set_dg_uuid(record.uuid());
  return Status();
}

// Edits records only; the live drives and the group are left alone. That is why the drive records
// are written as they will read after the deletion: a failed save then leaves no live object to
// repair.
void DriveGroupOperations::ForgetInConfig(const TolvaDriveGroup& group) {
  TolvaConfig& config = service_.config();
  for (const Drive& drive : group.members()) {
    // As the member's record reads once it has left the group.
    PhysicalDriveUpdate update = DriveUpdateOf(*drive);
    // -1 stands for no group. The used and degraded flags and the rebuild position describe
    // membership, so they go with it, while the drive's other flags are kept.
    update.dg_id = -1;
    update.flags &= ~static_cast<uint32_t>(tvapi::PDF_USED | tvapi::PDF_DEGRADED);
    update.rebuild_pos = 0;
    config.UpdatePhysicalDrive(update);
  }
  config.message().mutable_hotspares()->erase(group.dg_id());
  config.RemoveDriveGroup(group.dg_id());
}

// Runs only after the configuration without this group has been saved, and has no way to report
// failure. The id and members are copied first because they are needed after delete_dg. The caller
// must hold its own pointer to the group, since erasing the map entry drops the map's.
void DriveGroupOperations::DeleteOne(const Group& group) {
  const int32_t dg_id = group->dg_id();
  const std::vector<Drive> members = group->members();
  // Spares and the deferred destruction are dealt with while the group is still intact and in the
  // map.
  service_.release_hotspares(dg_id);
  service_.destroy_after_relaunch(dg_id);
  group->delete_dg();
  service_.group_map().erase(dg_id);
  for (const Drive& drive : members) {
    service_.clear_doorbell_after_stop(drive);
    service_.config().UpdatePhysicalDrive(DriveUpdateOf(*drive));
  }
  service_.config().RemoveDriveGroup(dg_id);
  RecordEvent(service_.event_db(), kEventDriveGroupDeleted, dg_id);
}

// Groups that cannot be deleted are listed in the reply with a code and text, while the call
// itself returns OK, so callers must read failed_dgs. Asked for 3, 3 and 7, with 3 empty of
// virtual drives and 7 unknown, it deletes 3 once and reports 7.
Status DriveGroupOperations::DriveGroupDelete(const tvapi::DriveGroupDeleteRequest& request,
                                              tvapi::DriveGroupDeleteReply* reply) {
  auto& groups = service_.group_map();
  std::vector<Group> deletions;
  for (uint32_t id : request.dg_ids()) {
    // An id above INT32_MAX cannot be in the map; it is sent to the not-found branch instead of
    // being cast to a negative key.
    auto found = id <= INT32_MAX ? groups.find(static_cast<int32_t>(id)) : groups.end();
    std::string text;
    uint32_t code = 0;
    if (found == groups.end()) {
      text = NotFoundText(id);
      code = static_cast<uint32_t>(StatusCode::kNotFound);
    } else if (size_t count = found->second->virtual_drives().size(); count > 0) {
      text = "DG" + std::to_string(id) + " still has " + std::to_string(count) + "VD(s)";
      code = static_cast<uint32_t>(StatusCode::kFailedPrecondition);
    } else {
      // A group named twice is deleted once; the second name finds it gone.
      if (std::find(deletions.begin(), deletions.end(), found->second) == deletions.end())
        deletions.push_back(found->second);
      continue;
    }
    spdlog::warn("DeleteDG: {}", text);
    tvapi::FailedIDStatus* failed = reply->add_failed_dgs();
    failed->set_id(id);
    failed->set_code(code);
    failed->set_error_message(text);
  }
  if (deletions.empty()) return Status();
  // The groups leave the saved configuration before anything else: when
  // that save fails every one of them stays as it is.
  TolvaConfig& config = service_.config();
  // One snapshot and one save cover the whole batch, so the eligible groups are either all deleted
  // or all reported as not saved.
  const ConfigSnapshot before(config);
  for (const Group& group : deletions) ForgetInConfig(*group);
  if (service_.save_config_and_notify(before) < 0) {
    for (const Group& group : deletions) {
      spdlog::warn("DeleteDG: DG{}: {}", group->dg_id(), kConfigNotSavedText);
      tvapi::FailedIDStatus* failed = reply->add_failed_dgs();
      failed->set_id(static_cast<uint32_t>(group->dg_id()));
      failed->set_code(static_cast<uint32_t>(StatusCode::kInternal));
      failed->set_error_message(kConfigNotSavedText);
    }
    return Status();
  }
  // What the deletions write back into the configuration is what was saved.
  for (const Group& group : deletions) DeleteOne(group);
  // Relaunched once for the batch, after the last group has left the map.
  service_.restart_gpu_kernels();
  return Status();
}

Status DriveGroupOperations::DriveGroupListID(const tvapi::DriveGroupListIDRequest& /*request*/,
                                              tvapi::DriveGroupListIDReply* reply) {
  for (const auto& [id, group] : service_.group_map()) reply->add_dg_ids(id);
  return Status();
}

// Shared by the list and describe calls so that both report the same values. The sync end is the
// size of one member, not the group's block count, so progress is measured along the member
// drives.
void DriveGroupOperations::FillAbstract(TolvaDriveGroup& group,
                                        tvapi::DriveGroupAbstract* abstract) {
  abstract->set_dg_id(group.dg_id());
  abstract->set_uuid(group.uuid());
  abstract->set_mode(static_cast<tvapi::DriveGroupMode>(group.mode()));
  abstract->set_state(static_cast<tvapi::DriveGroupState>(group.state()));
  abstract->set_block_num(group.block_num());
  abstract->set_free_block_num(group.free_block_num());
  abstract->set_used_block_num(group.used_block_num());
  for (const Drive& drive : group.members()) abstract->add_pd_ids(drive->pd_id());
  abstract->set_vd_num(static_cast<int32_t>(group.virtual_drives().size()));
  abstract->set_sync_cur_pos(group.sync_pos());
  abstract->set_sync_end_pos(group.member_sectors());
  const uint8_t* page = service_.ipc_page();
  // Without an IPC page the answer falls back to -1 and false. The rebuilding id is a single value
  // for the whole page, so each summary carries the same one whichever group it describes.
  int16_t rebuilding = -1;
  bool cc_running = false;
  if (page != nullptr) {
    rebuilding = ipc::Load<int16_t>(page, ipc::kReportedDriveGroup);
    // The live records lie one after another, indexed by group id: for DG2 the byte read is 2 *
    // kRecordSize + kRecordCheckByte past kLiveRecords.
    cc_running =
        page[ipc::kLiveRecords + group.dg_id() * ipc::kRecordSize + ipc::kRecordCheckByte] != 0;
  }
  abstract->set_rebuilding_dg_id(rebuilding);
  abstract->set_cc_running(cc_running);
  abstract->set_cc_error(service_.has_cc_error(group.dg_id()));
}

// The ids are all checked before anything is added, so one unknown id refuses the whole request
// with an empty reply.
Status DriveGroupOperations::DriveGroupList(const tvapi::DriveGroupListRequest& request,
                                            tvapi::DriveGroupListReply* reply) {
  auto& groups = service_.group_map();
  // Being a set, it lists a repeated id once, and the output follows the map's order rather than
  // the request's. With `all` unset and no ids given, the result is an empty list and OK.
  std::set<int32_t> wanted;
  if (!request.all()) {
    for (int32_t id : request.dg_ids()) {
      if (groups.count(id) == 0) {
        const std::string text = NotFoundText(id);
        spdlog::warn("ListDG: {}", text);
        return Status(StatusCode::kNotFound, text);
      }
      wanted.insert(id);
    }
  }
  for (const auto& [id, group] : groups) {
    if (!request.all() && wanted.count(id) == 0) continue;
    FillAbstract(*group, reply->add_drive_groups());
  }
  return Status();
}

// Takes the common fields from FillAbstract and adds the rebuild speed as text and the two mode
// flags, which the summary lacks.
Status DriveGroupOperations::DriveGroupDescribe(const tvapi::DriveGroupDescribeRequest& request,
                                                tvapi::DriveGroupDescribeReply* reply) {
  auto found = service_.group_map().find(request.dg_id());
  if (found == service_.group_map().end()) {
    const std::string text = NotFoundText(request.dg_id());
    spdlog::warn("DriveGroupDescribe: {}", text);
    return Status(StatusCode::kNotFound, text);
  }
  TolvaDriveGroup& group = *found->second;
  // The description carries every field of the summary under the same names.
  tvapi::DriveGroupAbstract abstract;
  FillAbstract(group, &abstract);
  tvapi::DriveGroupInfo* info = reply->mutable_drive_group();
  info->set_dg_id(request.dg_id());
  info->set_uuid(abstract.uuid());
  info->set_mode(abstract.mode());
  info->set_state(abstract.state());
  info->set_block_num(abstract.block_num());
  info->set_free_block_num(abstract.free_block_num());
  info->set_used_block_num(abstract.used_block_num());
  *info->mutable_pd_ids() = abstract.pd_ids();
  info->set_vd_num(abstract.vd_num());
  info->set_sync_cur_pos(abstract.sync_cur_pos());
  info->set_sync_end_pos(abstract.sync_end_pos());
  info->set_rebuilding_dg_id(abstract.rebuilding_dg_id());
  info->set_cc_running(abstract.cc_running());
  info->set_cc_error(abstract.cc_error());
  (*info->mutable_attrs())["rebuild_speed"] = speed_to_string(group.rebuild_speed());
  info->set_is_rescue_mode_enabled((group.flags() & tvapi::DGF_RESCUE) != 0);
  info->set_is_readonly_mode_enabled((group.flags() & tvapi::DGF_READONLY) != 0);
  return Status();
}

}  // namespace tolva

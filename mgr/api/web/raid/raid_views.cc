/*
 * Copies drive-group and controller entities into plain view structs and derives what a browser
 * needs beyond the raw fields: prefixed names, a percentage, a creation time and permissions. The
 * list row and the detail of a drive group go through the same small helpers, so both show the
 * same progress, second state and create permission for one entity. Each Describe function holds a
 * table that ties struct members to their JSON names, built on its first call and kept from then
 * on. Those tables are the only state here; the entities are read and never changed.
 */
#include "mgr/api/web/raid/raid_views.h"

#include <cmath>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/uuid.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace core = ::tolvamgr::common;
using respond::Record;
using respond::RecordInfo;

// The limit is inclusive: 33554432 free bytes are enough, one byte less is not.
constexpr uint64_t kMinVdBytes = 32ull * 1024 * 1024;
// Compared with a strict less-than, so a group with seven drives may get one more and a group with
// eight may not.
constexpr size_t kMaxVdsPerDg = 8;

// Gates the sync fields in both the row and the detail. In another state the entity may still
// carry positions, for instance 250 of 1000 in an optimal group, and these must not reach the
// browser.
bool Syncing(const entity::DriveGroupEntity& dg) {
  return dg.State == core::DGS_INIT || dg.State == core::DGS_RESYNC;
}

// A running check wins over the error flag: with both set the text is "running", and the error
// shows only through the separate CcError field. With neither set the text is empty, unlike
// SecondState, which answers "none".
std::string CcState(const entity::DriveGroupEntity& dg) {
  if (dg.CcRunning) return "running";
  if (dg.CcError) return "error";
  return "";
}

}  // namespace

std::string Named(std::string_view prefix, int id) {
  return std::string(prefix) + std::to_string(id);
}

// Text keeps all 64 bits, where a browser that reads a JSON number as a double would lose digits
// above 2^53.
std::string UuidText(uint64_t uuid) {
  return uuid == 0 ? std::string() : std::to_string(uuid);
}

// The shift drops the low bits and leaves milliseconds since the base time. For example
// 20971520009, which is 5000 shifted left by 22 with 9 in the low bits, gives the base plus 5000.
uint64_t CreatedAt(uint64_t uuid) {
  return core::kUuidBaseMillis + (uuid >> core::TIME_SHIFT);
}

int64_t ProgressPercent(uint64_t cur, uint64_t end) {
  // An end of 0 means the engine has not sized the work yet; a division would give infinity.
  if (end == 0) return 0;
  // The division comes first and in doubles: integer division would give 0 for unfinished work,
  // and multiplying a large position by 100 first could wrap. 999 of 1000 is 99.9 and shows as 99.
  return static_cast<int64_t>(
      std::trunc(static_cast<double>(cur) / static_cast<double>(end) * 100.0));
}

// The count is a parameter because the row has a list of drives and the detail only a number; both
// callers must count the same drives for the two views to agree. Free space is worked out from
// Capacity and Used, not from the entity's Free field.
bool CanCreateVD(const entity::DriveGroupEntity& dg, size_t vdCount) {
  // Used bytes at or above the capacity leave nothing; the difference would wrap around.
  bool roomLeft = dg.Used < dg.Capacity && dg.Capacity - dg.Used >= kMinVdBytes;
  // A degraded or resyncing group can still pass the activity test, while failed, rescue and
  // offline groups cannot.
  return !dg.IsProgressing && dg.IsActive() && roomLeft && vdCount < kMaxVdsPerDg;
}

// Several flags can be set at once but the view shows one, so the order of these tests decides:
// copyback and transform together give "copyback". A failed check is not looked at here.
std::string SecondState(const entity::DriveGroupEntity& dg) {
  if (dg.CcRunning) return "consistency_check";
  if (dg.CopybackRunning) return "copyback";
  if (dg.TransformRunning) return "transform";
  return "none";
}

// SortKey and FilterKey apply to the Field just before them, so the order of this chain matters.
// IdInt is named "-", which keeps it out of the JSON, and carries the sort key "id": DG-10 then
// comes after DG-2, where text order would put it first.
const RecordInfo& DriveGroupInfo::Describe() {
  // Other threads that arrive during the first call wait until the table is built, and the
  // returned reference stays valid until the program exits.
  static const RecordInfo info =
      Record<DriveGroupInfo>("raid.DriveGroupInfo")
          .Field(&DriveGroupInfo::Id, "id")
          .Field(&DriveGroupInfo::IdInt, "-")
          .SortKey("id")
          .Field(&DriveGroupInfo::Uuid, "uuid")
          .Field(&DriveGroupInfo::State, "state")
          .FilterKey("state")
          .Field(&DriveGroupInfo::SecondState, "second_state")
          .FilterKey("second_state")
          .Field(&DriveGroupInfo::Mode, "mode")
          .FilterKey("mode")
          .Field(&DriveGroupInfo::Size, "size")
          .FilterKey("size")
          .Field(&DriveGroupInfo::UsedSize, "used_size")
          .FilterKey("used_size")
          .Field(&DriveGroupInfo::FreeSize, "free_size")
          .FilterKey("free_size")
          .Field(&DriveGroupInfo::UpdatedAt, "updated_at")
          .Field(&DriveGroupInfo::CanDelete, "can_delete")
          .Field(&DriveGroupInfo::CanCreateVd, "can_create_vd")
          .Field(&DriveGroupInfo::RunningController, "running_controller")
          .FilterKey("running_controller")
          .Field(&DriveGroupInfo::SyncProgress, "sync_progress")
          .Field(&DriveGroupInfo::SyncEstimateTime, "sync_estimate_time")
          .Field(&DriveGroupInfo::CopybackRunning, "copyback_running")
          .Field(&DriveGroupInfo::IsMd, "is_md")
          .Field(&DriveGroupInfo::CcError, "cc_error")
          .Field(&DriveGroupInfo::AssumedClean, "assumed_clean")
          .Build();
  return info;
}

// The target keys repeat filter keys of DriveGroupInfo. Only the texts tie the two tables together
// and the compiler does not compare them, so rename a key in both.
const RecordInfo& DGFilterOptions::Describe() {
  static const RecordInfo info =
      Record<DGFilterOptions>("raid.DGFilterOptions")
          .Field(&DGFilterOptions::State, "state")
          .FilterTargetKey("state")
          .Field(&DGFilterOptions::Mode, "mode")
          .FilterTargetKey("mode")
          .Field(&DGFilterOptions::RunningController, "running_controller")
          .FilterTargetKey("running_controller")
          .Field(&DGFilterOptions::Size, "size")
          .FilterTargetKey("size")
          .Field(&DGFilterOptions::UsedSize, "used_size")
          .FilterTargetKey("used_size")
          .Build();
  return info;
}

// Used as a nested object in the detail; left at its defaults it encodes as an object with two
// empty texts, not as null.
const RecordInfo& DriveGroupController::Describe() {
  static const RecordInfo info = Record<DriveGroupController>("raid.DriveGroupController")
                                     .Field(&DriveGroupController::Id, "id")
                                     .Field(&DriveGroupController::Uuid, "uuid")
                                     .Build();
  return info;
}

const RecordInfo& DriveGroupDetail::Describe() {
  using D = DriveGroupDetail;
  // DetailGolden compares the whole encoded text, with the keys in the order of this chain, so
  // moving, renaming or adding a field changes the expected text too.
  static const RecordInfo info = Record<D>("raid.DriveGroupDetail")
                                     .Field(&D::Uuid, "uuid")
                                     .Field(&D::Id, "id")
                                     .Field(&D::IdInt, "-")
                                     .SortKey("id")
                                     .Field(&D::Size, "size")
                                     .Field(&D::UsedSize, "used_size")
                                     .Field(&D::Mode, "mode")
                                     .Field(&D::State, "state")
                                     .Field(&D::SecondState, "second_state")
                                     .Field(&D::PdUuids, "pd_uuids")
                                     .Field(&D::VdNum, "vd_num")
                                     .Field(&D::RebuildSpeed, "rebuild_speed")
                                     .Field(&D::CcSpeed, "cc_speed")
                                     .Field(&D::InitSpeed, "init_speed")
                                     .Field(&D::ResyncSpeed, "resync_speed")
                                     .Field(&D::CopybackSpeed, "copyback_speed")
                                     .Field(&D::TransformSpeed, "transform_speed")
                                     .Field(&D::AutoFailover, "auto_failover")
                                     .Field(&D::SpdkBdev, "spdk_bdev")
                                     .Field(&D::CcState, "cc_state")
                                     .Field(&D::SyncProgress, "sync_progress")
                                     .Field(&D::SyncEstimateTime, "sync_estimate_time")
                                     .Field(&D::PreferController, "prefer_controller")
                                     .Field(&D::RunningController, "running_controller")
                                     .Field(&D::Nqn, "nqn")
                                     .Field(&D::Vendor, "vendor")
                                     .Field(&D::Model, "model")
                                     .Field(&D::Serial, "serial")
                                     .Field(&D::FwRev, "fw_rev")
                                     .Field(&D::StripSize, "strip_size")
                                     .Field(&D::JournalSupport, "journal_support")
                                     .Field(&D::JournalMode, "journal_mode")
                                     .Field(&D::CurPdVwc, "cur_pd_vwc")
                                     .Field(&D::SavedPdVwc, "saved_pd_vwc")
                                     .Field(&D::AllSsd, "all_ssd")
                                     .Field(&D::IsProgressing, "is_progressing")
                                     .Field(&D::CanDelete, "can_delete")
                                     .Field(&D::CanCreateVd, "can_create_vd")
                                     .Field(&D::IsPdSupportVwc, "is_pd_support_vwc")
                                     .Field(&D::IsPdVwcAlwaysOn, "is_pd_vwc_always_on")
                                     .Field(&D::CanManualOnline, "can_manual_online")
                                     .Field(&D::IsRescueModeEnabled, "is_rescue_mode_enabled")
                                     .Field(&D::CopybackRunning, "copyback_running")
                                     .Field(&D::CopybackSrcPdUuid, "copyback_src_pd_uuid")
                                     .Field(&D::CopybackSrcPdId, "copyback_src_pd_id")
                                     .Field(&D::CopybackDstPdUuid, "copyback_dst_pd_uuid")
                                     .Field(&D::CopybackDstPdId, "copyback_dst_pd_id")
                                     .Field(&D::IsMd, "is_md")
                                     .Field(&D::CcError, "cc_error")
                                     .Field(&D::AssumedClean, "assumed_clean")
                                     .Field(&D::CreatedAt, "created_at")
                                     .Field(&D::UpdatedAt, "updated_at")
                                     .Build();
  return info;
}

// Only the size of the drive list is used; its elements are not dereferenced.
DriveGroupInfo parseDriveGroupInfo(const entity::DriveGroupEntity& dg,
                                   const std::vector<entity::VirtualDriveRef>& vds) {
  DriveGroupInfo row;
  row.Id = Named("DG-", dg.Id);
  row.IdInt = dg.Id;
  row.Uuid = UuidText(dg.Uuid);
  row.State = std::string(core::String(dg.State));
  row.SecondState = SecondState(dg);
  row.Mode = std::string(core::String(dg.Mode));
  row.Size = dg.Capacity;
  row.UsedSize = dg.Used;
  row.FreeSize = dg.Free;
  row.UpdatedAt = dg.UpdatedAt;
  // An MD group cannot be deleted even when it is empty, and another group only when it has no
  // virtual drives. The detail repeats this rule with its own count, so change both together.
  row.CanDelete = !dg.IsMdDrive() && vds.empty();
  row.CanCreateVd = CanCreateVD(dg, vds.size());
  // With an end position of 0 the percent stays 0 but the estimate is still passed on: 250 of 0
  // with an estimate of 9 shows 0 and 9.
  if (Syncing(dg)) {
    row.SyncProgress = ProgressPercent(dg.SyncCurPos, dg.SyncEndPos);
    row.SyncEstimateTime = dg.SyncEstimateTime;
  }
  row.CopybackRunning = dg.CopybackRunning;
  row.IsMd = dg.IsMdDrive();
  row.CcError = dg.CcError;
  row.AssumedClean = dg.AssumedClean;
  return row;
}

// The one count feeds VdNum, CanDelete and CanCreateVd, so a wrong number from the caller makes
// all three wrong.
DriveGroupDetail parseDriveGroupDetail(const entity::DriveGroupEntity& dg, size_t vdNum) {
  DriveGroupDetail d;
  d.Uuid = UuidText(dg.Uuid);
  d.Id = Named("DG-", dg.Id);
  d.IdInt = dg.Id;
  d.Size = dg.Capacity;
  d.UsedSize = dg.Used;
  d.Mode = std::string(core::String(dg.Mode));
  d.State = std::string(core::String(dg.State));
  d.SecondState = SecondState(dg);
  // Collected in a local first, because the copyback step further down may still add a drive
  // before it is known whether the list is empty.
  std::vector<std::string> members;
  for (const entity::PhysicalDriveRef& pd : dg.PhysicalDrives) {
    // Null references are skipped, so a position in the list is not a slot number. A drive whose
    // uuid is 0 is kept, as an empty text.
    if (pd) members.push_back(UuidText(pd->Uuid));
  }
  d.VdNum = static_cast<int64_t>(vdNum);
  d.RebuildSpeed = std::string(core::String(dg.RebuildSpeed));
  d.CcSpeed = std::string(core::String(dg.CcSpeed));
  d.InitSpeed = std::string(core::String(dg.InitSpeed));
  d.ResyncSpeed = std::string(core::String(dg.ResyncSpeed));
  d.CopybackSpeed = std::string(core::String(dg.CopybackSpeed));
  d.TransformSpeed = std::string(core::String(dg.TransformSpeed));
  d.AutoFailover = dg.AutoFailover;
  d.SpdkBdev = dg.SpdkBdev;
  d.CcState = CcState(dg);
  if (Syncing(dg)) {
    d.SyncProgress = ProgressPercent(dg.SyncCurPos, dg.SyncEndPos);
    d.SyncEstimateTime = dg.SyncEstimateTime;
  }
  d.Nqn = dg.Nqn;
  d.Vendor = dg.Vendor;
  d.Model = dg.Model;
  d.Serial = dg.Serial;
  d.FwRev = dg.FwRev;
  // A shift of 4 gives 65536. The 64-bit operand is needed for large shifts, as 31 gives 2^43;
  // from 32 on the size is reported as 0, which also keeps the shift below the width where C++
  // leaves the result undefined.
  d.StripSize = dg.StripShift >= 32 ? 0 : uint64_t{4096} << dg.StripShift;
  d.JournalSupport = dg.JournalSupport;
  d.JournalMode = std::string(core::String(dg.JournalMode));
  d.CurPdVwc = dg.CurPdVwc;
  d.SavedPdVwc = dg.SavedPdVwc;
  d.AllSsd = dg.AllSsd;
  d.IsProgressing = dg.IsProgressing;
  d.CanDelete = !dg.IsMdDrive() && vdNum == 0;
  d.CanCreateVd = CanCreateVD(dg, vdNum);
  d.IsPdSupportVwc = dg.IsPdSupportVwc;
  d.IsPdVwcAlwaysOn = dg.IsPdVwcAlwaysOn;
  d.CanManualOnline = dg.CanManualOnline;
  d.IsRescueModeEnabled = dg.IsRescueModeEnabled;
  d.CopybackRunning = dg.CopybackRunning;
  // Outside a copyback the four drive texts stay empty, even if the entity still holds references.
  // Each reference is tested by itself, so one drive can be shown while the other is absent.
  if (dg.CopybackRunning) {
    if (dg.CopybackSrcPD) {
      d.CopybackSrcPdUuid = UuidText(dg.CopybackSrcPD->Uuid);
      d.CopybackSrcPdId = Named("PD-", dg.CopybackSrcPD->Id);
    }
    if (dg.CopybackDstPD) {
      d.CopybackDstPdUuid = UuidText(dg.CopybackDstPD->Uuid);
      d.CopybackDstPdId = Named("PD-", dg.CopybackDstPD->Id);
      // The destination joins the end of the member list; the source is not added here.
      members.push_back(UuidText(dg.CopybackDstPD->Uuid));
    }
  }
  // Must follow the copyback step. With no members the optional stays unset and encodes as null,
  // not as an empty array.
  if (!members.empty()) d.PdUuids = std::move(members);
  d.IsMd = dg.IsMdDrive();
  d.CcError = dg.CcError;
  d.AssumedClean = dg.AssumedClean;
  d.CreatedAt = CreatedAt(dg.Uuid);
  d.UpdatedAt = dg.UpdatedAt;
  return d;
}

// Each controller reference must be non-null, since it is dereferenced, and the names keep the
// order the caller gives.
DGFilterOptions getDGListFilterOption(const std::vector<entity::ControllerRef>& controllers) {
  using respond::MultiSelectOption;
  using respond::RangeOption;
  std::vector<std::string> states;
  // Walks the enumerators by value with both ends included, so they must be contiguous. A state
  // declared after DGS_RESCUE is not offered until this bound moves.
  for (core::DriveGroupState s = core::DGS_OFFLINE; s <= core::DGS_RESCUE;
       s = static_cast<core::DriveGroupState>(s + 1)) {
    states.emplace_back(core::String(s));
  }
  std::vector<std::string> modes;
  // The offer follows enumerator order, not numeric order: raid0, raid1, raid10, raid5, raid6.
  for (core::DriveGroupMode m = core::DGM_RAID0; m <= core::DGM_RAID6;
       m = static_cast<core::DriveGroupMode>(m + 1)) {
    modes.emplace_back(core::String(m));
  }
  std::vector<std::string> cxs;
  for (const entity::ControllerRef& cx : controllers) cxs.push_back(Named("CX-", cx->Id));
  DGFilterOptions o;
  o.State = MultiSelectOption<std::string>::Offer({"in"}, std::move(states));
  o.Mode = MultiSelectOption<std::string>::Offer({"in"}, std::move(modes));
  o.RunningController = MultiSelectOption<std::string>::Offer({"in"}, std::move(cxs));
  // A range offers operators but no list of choices, so its options encode as null.
  o.Size = RangeOption<uint64_t>::Offer({"ge", "le"});
  o.UsedSize = RangeOption<uint64_t>::Offer({"ge", "le"});
  return o;
}

// The element type of running_dg_uuids, which therefore holds objects with a name and a uuid, not
// bare uuids.
const RecordInfo& ControllerRunningDG::Describe() {
  static const RecordInfo info = Record<ControllerRunningDG>("raid.ControllerRunningDG")
                                     .Field(&ControllerRunningDG::Id, "id")
                                     .Field(&ControllerRunningDG::Uuid, "uuid")
                                     .Build();
  return info;
}

const RecordInfo& ControllerInfo::Describe() {
  using C = ControllerInfo;
  static const RecordInfo info = Record<C>("raid.ControllerInfo")
                                     .Field(&C::Uuid, "uuid")
                                     .Field(&C::Id, "id")
                                     .Field(&C::IdInt, "-")
                                     .SortKey("id")
                                     .Field(&C::GpuUuid, "gpu_uuid")
                                     .Field(&C::Fullname, "fullname")
                                     .Field(&C::SerialNumber, "serial_number")
                                     .Field(&C::RunningDgUuids, "running_dg_uuids")
                                     .Field(&C::NumaNode, "numa_node")
                                     .Field(&C::State, "state")
                                     .Field(&C::Temperature, "temperature")
                                     .Field(&C::FanSpeed, "fan_speed")
                                     .Field(&C::IsProgressing, "is_progressing")
                                     .Field(&C::CreatedAt, "created_at")
                                     .Field(&C::UpdatedAt, "updated_at")
                                     .Build();
  return info;
}

ControllerInfo parseController(const entity::ControllerEntity& cx,
                               const std::vector<entity::DriveGroupRef>& dgs,
                               const std::vector<GpuReading>& readings) {
  ControllerInfo c;
  c.Uuid = UuidText(cx.Uuid);
  c.Id = Named("CX-", cx.Id);
  c.IdInt = cx.Id;
  c.GpuUuid = cx.GpuUuid;
  c.Fullname = cx.Fullname;
  c.SerialNumber = cx.SerialNumber;
  c.NumaNode = cx.NumaNode;
  c.State = std::string(core::String(cx.State));
  // There is no early exit, so a later match overwrites an earlier one, and both values come from
  // the same reading. Without a match both stay at -1, which differs from a real reading of 0.
  for (const GpuReading& r : readings) {
    if (r.Uuid == cx.GpuUuid || r.Serial == cx.SerialNumber) {
      c.Temperature = r.Temperature;
      c.FanSpeed = r.FanSpeed;
    }
  }
  c.IsProgressing = cx.IsProgressing;
  c.CreatedAt = CreatedAt(cx.Uuid);
  c.UpdatedAt = cx.UpdatedAt;
  for (const entity::DriveGroupRef& dg : dgs) {
    // The null test has to come before the uuid comparison, which dereferences the running
    // controller. MD groups are left out even when this controller runs them.
    if (dg->IsMdDrive() || !dg->RunningController) continue;
    // Compares uuids, not addresses, because the group may refer to a different object for the
    // same controller.
    if (dg->RunningController->Uuid == cx.Uuid) {
      c.RunningDgUuids.push_back({Named("DG-", dg->Id), UuidText(dg->Uuid)});
    }
  }
  return c;
}

}  // namespace tolvamgr::api::web::raid

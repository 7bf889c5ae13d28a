/*
 * Turns drive and drive-group entities into flat answer structs, and registers how those structs
 * are named in JSON, sorted and filtered. parsePhysicalDrive fills one row from a drive, the
 * sorted groups and the drive's own group, so the caller does the lookups first.
 * getPDListFilterOption makes the choices offered for the filterable columns of the same rows. The
 * two sides pair up by key text: a FilterKey on the row has a FilterTargetKey of the same name on
 * the options. The only lasting state is the descriptions, each built once on first use.
 */
#include "mgr/api/web/raid/pd_views.h"

#include <algorithm>
#include <set>

#include "mgr/api/common/rebuild_status.h"
#include "mgr/api/web/raid/raid_views.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace core = ::tolvamgr::common;
using respond::Record;
using respond::RecordInfo;

}  // namespace

const RecordInfo& PhysicalDriveDgInfo::Describe() {
  // The number is registered under "-" and carries the sort key "id", so groups 2 and 10 compare
  // as numbers; as text "DG-10" would come before "DG-2". The encoded object holds just "id" and
  // "uuid".
  static const RecordInfo info = Record<PhysicalDriveDgInfo>("raid.PhysicalDriveDgInfo")
                                     .Field(&PhysicalDriveDgInfo::Id, "id")
                                     .Field(&PhysicalDriveDgInfo::IdInt, "-")
                                     .SortKey("id")
                                     .Field(&PhysicalDriveDgInfo::Uuid, "uuid")
                                     .Build();
  return info;
}

const RecordInfo& PhysicalDriveCopybackInfo::Describe() {
  using C = PhysicalDriveCopybackInfo;
  static const RecordInfo info = Record<C>("raid.PhysicalDriveCopybackInfo")
                                     .Field(&C::SrcId, "src_id")
                                     .Field(&C::SrcUuid, "src_uuid")
                                     .Field(&C::DstId, "dst_id")
                                     .Field(&C::DstUuid, "dst_uuid")
                                     .Build();
  return info;
}

const RecordInfo& PhysicalDriveInfo::Describe() {
  using P = PhysicalDriveInfo;
  // Members are encoded in the order of these calls, and RowGolden compares the whole text, so a
  // moved or renamed entry fails it. SortKey and FilterKey belong to the Field call just before
  // them; keep each pair together when moving lines.
  static const RecordInfo info =
      Record<P>("raid.PhysicalDriveInfo")
          .Field(&P::Uuid, "uuid")
          .Field(&P::Id, "id")
          .Field(&P::IdInt, "-")
          .SortKey("id")
          .Field(&P::SlotId, "slot_id")
          .Field(&P::Guid, "guid")
          .Field(&P::DevPath, "dev_path")
          .Field(&P::Model, "model")
          .FilterKey("model")
          .Field(&P::Size, "size")
          .FilterKey("size")
          .Field(&P::State, "state")
          .FilterKey("state")
          .Field(&P::Type, "type")
          .Field(&P::NumaNode, "numa_node")
          .FilterKey("numa_node")
          .Field(&P::RebuildProgress, "rebuild_progress")
          .Field(&P::RebuildEstimateTime, "rebuild_estimate_time")
          .Field(&P::RebuildStatus, "rebuild_status")
          .Field(&P::IsLocating, "is_locating")
          .FilterKey("is_locating")
          .Field(&P::GlobalHotspare, "global_hotspare")
          .Field(&P::Wearout, "wearout")
          .FilterKey("wearout")
          .Field(&P::CriticalWarning, "critical_warning")
          .Field(&P::VolatileCache, "volatile_cache")
          .Field(&P::IsProgressing, "is_progressing")
          .Field(&P::CreatedAt, "created_at")
          .Field(&P::UpdatedAt, "updated_at")
          .Field(&P::CanDelete, "can_delete")
          .Field(&P::CopybackInfo, "copyback_info")
          .Field(&P::DgInfo, "dg_info")
          .Field(&P::DgIdFilter, "dg_id_filter")
          .FilterKey("dg_id_filter")
          .Field(&P::HotspareTargets, "hotspare_targets")
          .Field(&P::HotspareTargetsIdFilter, "hotspare_targets_id_filter")
          .FilterKey("hotspare_targets_id_filter")
          .Field(&P::AssumedClean, "assumed_clean")
          .Field(&P::SerialNumber, "serial_number")
          .Build();
  return info;
}

const RecordInfo& PDFilterOptions::Describe() {
  using F = PDFilterOptions;
  // These eight keys equal the eight FilterKey names of PhysicalDriveInfo. A filterable column
  // added to the row needs its counterpart here under the same text.
  static const RecordInfo info =
      Record<F>("raid.PDFilterOptions")
          .Field(&F::State, "state")
          .FilterTargetKey("state")
          .Field(&F::Model, "model")
          .FilterTargetKey("model")
          .Field(&F::DgIdFilter, "dg_id_filter")
          .FilterTargetKey("dg_id_filter")
          .Field(&F::HotspareTargetsIdFilter, "hotspare_targets_id_filter")
          .FilterTargetKey("hotspare_targets_id_filter")
          .Field(&F::Size, "size")
          .FilterTargetKey("size")
          .Field(&F::NumaNode, "numa_node")
          .FilterTargetKey("numa_node")
          .Field(&F::Wearout, "wearout")
          .FilterTargetKey("wearout")
          .Field(&F::IsLocating, "is_locating")
          .FilterTargetKey("is_locating")
          .Build();
  return info;
}

PhysicalDriveInfo parsePhysicalDrive(const entity::PhysicalDriveEntity& pd,
                                     const std::vector<entity::DriveGroupRef>& sortedDgs,
                                     const entity::DriveGroupRef& memberDg) {
  PhysicalDriveInfo row;
  row.Uuid = UuidText(pd.Uuid);
  row.Id = Named("PD-", pd.Id);
  row.IdInt = pd.Id;
  row.SlotId = pd.SlotId;
  row.Guid = pd.Guid;
  row.DevPath = pd.DevPath;
  row.Model = pd.Model;
  // The entity counts sectors of 512 bytes and the row gives bytes: 2048 sectors become 1048576.
  row.Size = pd.SectorNum * 512;
  row.State = std::string(core::String(pd.State));
  row.Type = std::string(core::String(pd.Type));
  row.NumaNode = pd.NumaNode;
  row.IsLocating = pd.IsLocating;
  row.GlobalHotspare = pd.GlobalHotspare;
  row.Wearout = pd.Wearout;
  row.CriticalWarning = pd.CriticalWarning;
  // Only 1 counts as on. Other values, such as 2 for unknown, are shown as false.
  row.VolatileCache = pd.VolatileCache == 1;
  row.AssumedClean = pd.AssumedClean;
  row.SerialNumber = pd.Serial;
  row.IsProgressing = pd.IsProgressing;
  row.UpdatedAt = pd.UpdatedAt;
  // The creation time is derived from the uuid, whose bits above the low 22 hold milliseconds past
  // a fixed base: (40 << 22) | 5 gives 1609459200040.
  row.CreatedAt = CreatedAt(pd.Uuid);

  std::vector<PhysicalDriveDgInfo> targets;
  std::vector<std::string> targetIds;
  for (const entity::DriveGroupRef& dg : sortedDgs) {
    // Spares are matched by uuid, not by the small id. Walking the groups in the caller's order
    // keeps the targets in that order too.
    if (std::find(dg->Hotspares.begin(), dg->Hotspares.end(), pd.Uuid) == dg->Hotspares.end()) {
      continue;
    }
    targetIds.push_back(Named("DG-", dg->Id));
    // A global hot spare gets no target list, yet its group ids were already added above, so
    // filtering by hot-spare group still finds it. UuidText writes a uuid of 0 as empty text.
    if (!pd.GlobalHotspare) targets.push_back({Named("DG-", dg->Id), dg->Id, UuidText(dg->Uuid)});
  }
  // An empty list leaves the optional unset, so the answer has null here and not [].
  if (!targets.empty()) row.HotspareTargets = std::move(targets);
  if (!targetIds.empty()) row.HotspareTargetsIdFilter = std::move(targetIds);

  if (memberDg) {
    // Here a uuid of 0 is written as "0": the browser tells "in a group" by this member.
    row.DgInfo = PhysicalDriveDgInfo{Named("DG-", memberDg->Id), 0, std::to_string(memberDg->Uuid)};
    row.DgIdFilter = Named("DG-", memberDg->Id);
  }
  // Being a hot spare does not block deletion; being in a group or having an operation in progress
  // does.
  row.CanDelete = !memberDg && !pd.IsProgressing;

  // Positions left over on a drive in another state are ignored: its row keeps status "", progress
  // 0 and estimate 0. For a rebuilding drive, position 1 of 3 gives 33, and an end of 0 gives 0.
  if (pd.State == core::PDS_REBUILD) {
    row.RebuildStatus = api::common::RebuildStatus(pd);
    row.RebuildProgress = ProgressPercent(pd.RebuildCurPos, pd.RebuildEndPos);
    row.RebuildEstimateTime = pd.RebuildEstimateTime;
  }

  // Both ends have to be present before they are dereferenced below. Only the drive's own group is
  // consulted, so a null memberDg means no copyback info.
  if (memberDg && memberDg->CopybackRunning && memberDg->CopybackSrcPD && memberDg->CopybackDstPD) {
    const entity::PhysicalDriveEntity& src = *memberDg->CopybackSrcPD;
    const entity::PhysicalDriveEntity& dst = *memberDg->CopybackDstPD;
    if (pd.Uuid == src.Uuid || pd.Uuid == dst.Uuid) {
      row.CopybackInfo = PhysicalDriveCopybackInfo{Named("PD-", src.Id), UuidText(src.Uuid),
                                                   Named("PD-", dst.Id), UuidText(dst.Uuid)};
    }
    // Replaces the state text set earlier, and for the destination alone; the source keeps its own
    // state, for example "online". This has to come after State is filled from the entity.
    if (pd.Uuid == dst.Uuid) row.State = "copyback";
  }
  return row;
}

PDFilterOptions getPDListFilterOption(const std::vector<entity::PhysicalDriveRef>& pds,
                                      const std::vector<entity::DriveGroupRef>& sortedDgs) {
  using respond::MultiSelectOption;
  using respond::RangeOption;
  using respond::SingleSelectOption;
  std::vector<std::string> states;
  // A fixed list in display order, offered whether or not a drive is in that state now.
  for (core::PhysicalDriveState s :
       {core::PDS_ONLINE, core::PDS_FAILED, core::PDS_OFFLINE, core::PDS_REBUILD, core::PDS_MISSING,
        core::PDS_UNCONFIGURED_GOOD, core::PDS_UNCONFIGURED_BAD, core::PDS_REBUILD_PENDING}) {
    states.emplace_back(core::String(s));
  }
  // Sets drop duplicates and sort, so the offer does not depend on the order of `pds`: models "B",
  // "A", "B" give "A", "B".
  std::set<std::string> models;
  std::set<int64_t> nodes;
  for (const entity::PhysicalDriveRef& pd : pds) {
    models.insert(pd->Model);
    // A drive with node -1 still shows -1 in its row but adds no choice here.
    if (pd->NumaNode != -1) nodes.insert(pd->NumaNode);
  }
  std::vector<std::string> dgs;
  for (const entity::DriveGroupRef& dg : sortedDgs) dgs.push_back(Named("DG-", dg->Id));
  PDFilterOptions o;
  o.State = MultiSelectOption<std::string>::Offer({"in"}, std::move(states));
  o.Model = MultiSelectOption<std::string>::Offer(
      {"in"}, std::vector<std::string>(models.begin(), models.end()));
  // Passes `dgs` without moving it, because the next statement needs the same names and moves
  // them. Swapping the two would leave this offer with a moved-from list.
  o.DgIdFilter = MultiSelectOption<std::string>::Offer({"in"}, dgs);
  o.HotspareTargetsIdFilter = MultiSelectOption<std::string>::Offer({"in"}, std::move(dgs));
  // Ranges offer only their operators, a lower and an upper bound; no values are gathered from the
  // drives.
  o.Size = RangeOption<uint64_t>::Offer({"ge", "le"});
  o.NumaNode =
      SingleSelectOption<int64_t>::Offer({"in"}, std::vector<int64_t>(nodes.begin(), nodes.end()));
  o.Wearout = RangeOption<int64_t>::Offer({"ge", "le"});
  o.IsLocating = SingleSelectOption<bool>::Offer({"in"}, {true, false});
  return o;
}

}  // namespace tolvamgr::api::web::raid

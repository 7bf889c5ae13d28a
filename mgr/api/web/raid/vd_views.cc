/*
 * Turns virtual drive entities into the rows the web API lists, and builds the choices offered for
 * filtering such a list. parseVirtualDrive copies the drive's own values, adds what its group and
 * the prechecks say, and last of all lets a running transform replace the state. The Describe
 * functions tie members to JSON keys and mark the ones that filter or sort, and the filter options
 * are tied to the rows through those keys.
 */
#include "mgr/api/web/raid/vd_views.h"

#include <set>

#include "mgr/api/web/raid/raid_views.h"
#include "mgr/internal/common/enums.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace core = ::tolvamgr::common;
using respond::Record;
using respond::RecordInfo;

}  // namespace

const RecordInfo& VirtualDriveExportInfo::Describe() {
  using E = VirtualDriveExportInfo;
  static const RecordInfo info = Record<E>("raid.VirtualDriveExportInfo")
                                     .Field(&E::Uuid, "uuid")
                                     .Field(&E::Id, "id")
                                     .Field(&E::AddrFam, "addr_fam")
                                     .Field(&E::Iface, "iface")
                                     .Field(&E::IfaceIp, "iface_ip")
                                     .Field(&E::ServiceId, "service_id")
                                     .Field(&E::TransType, "trans_type")
                                     .Build();
  return info;
}

// FilterKey and SortKey apply to the field just before them. The "-" members are not sent and give
// the sort a number, so VD-2 comes before VD-10, while the filters on id and dg_id work on the
// texts.
const RecordInfo& VirtualDriveInfo::Describe() {
  using V = VirtualDriveInfo;
  static const RecordInfo info = Record<V>("raid.VirtualDriveInfo")
                                     .Field(&V::Uuid, "uuid")
                                     .Field(&V::DgUuid, "dg_uuid")
                                     .Field(&V::Id, "id")
                                     .FilterKey("id")
                                     .Field(&V::IdInt, "-")
                                     .SortKey("id")
                                     .Field(&V::DgId, "dg_id")
                                     .FilterKey("dg_id")
                                     .Field(&V::DgIdInt, "-")
                                     .SortKey("dg_id")
                                     .Field(&V::DgMode, "dg_mode")
                                     .FilterKey("dg_mode")
                                     .Field(&V::State, "state")
                                     .FilterKey("state")
                                     .Field(&V::Size, "size")
                                     .FilterKey("size")
                                     .Field(&V::DevPath, "dev_path")
                                     .Field(&V::ExportTargets, "export_targets")
                                     .Field(&V::CacheUuid, "cache_uuid")
                                     .Field(&V::BackendUuid, "backend_uuid")
                                     .Field(&V::CanAddCache, "can_add_cache")
                                     .Field(&V::CanBeCache, "can_be_cache")
                                     .Field(&V::CanDelete, "can_delete")
                                     .Field(&V::ShouldSetIu, "should_set_iu")
                                     .Field(&V::Serial, "serial")
                                     .Field(&V::CacheState, "cache_state")
                                     .Field(&V::Nqn, "nqn")
                                     .Field(&V::IsAllSsd, "is_all_ssd")
                                     .Field(&V::IsProgressing, "is_progressing")
                                     .Field(&V::IsMd, "is_md")
                                     .Field(&V::IsSpdk, "is_spdk")
                                     .Field(&V::IsLast, "is_last")
                                     .Field(&V::CreatedAt, "created_at")
                                     .Field(&V::UpdatedAt, "updated_at")
                                     .Field(&V::TransformProgress, "transform_progress")
                                     .Field(&V::TransformEstimateTime, "transform_estimate_time")
                                     .Field(&V::ExportedFilter, "exported_filter")
                                     .FilterKey("exported_filter")
                                     .Build();
  return info;
}

// Each FilterTargetKey names a FilterKey of VirtualDriveInfo: dg_id, id, state, dg_mode, size and
// exported_filter appear in both. A key renamed on one side alone would leave that filter without
// its field.
const RecordInfo& VDFilterOptions::Describe() {
  using F = VDFilterOptions;
  static const RecordInfo info = Record<F>("raid.VDFilterOptions")
                                     .Field(&F::DgId, "dg_id")
                                     .FilterTargetKey("dg_id")
                                     .Field(&F::Id, "id")
                                     .FilterTargetKey("id")
                                     .Field(&F::State, "state")
                                     .FilterTargetKey("state")
                                     .Field(&F::DgMode, "dg_mode")
                                     .FilterTargetKey("dg_mode")
                                     .Field(&F::Size, "size")
                                     .FilterTargetKey("size")
                                     .Field(&F::ExportedFilter, "exported_filter")
                                     .FilterTargetKey("exported_filter")
                                     .Build();
  return info;
}

VirtualDriveInfo parseVirtualDrive(const entity::VirtualDriveEntity& vd,
                                   const usecases::VirtualDrivePrecheck& precheck) {
  VirtualDriveInfo row;
  row.Uuid = UuidText(vd.Uuid);
  row.Id = Named("VD-", vd.Id);
  row.IdInt = vd.Id;
  row.DgId = Named("DG-", vd.DgId);
  row.DgIdInt = vd.DgId;
  row.State = std::string(core::String(vd.VdState));
  // Blocks are 4096 bytes, so 524288 blocks give 2147483648 bytes, which is 2 GiB.
  row.Size = vd.BlockNum * 4096;
  row.DevPath = vd.DevPath;
  row.CacheUuid = UuidText(vd.CacheUuid);
  row.BackendUuid = UuidText(vd.BackendUuid);
  row.Serial = vd.Serial;
  row.CacheState = std::string(core::String(vd.CacheState));
  row.Nqn = vd.Nqn;
  row.IsProgressing = vd.IsProgressing;
  row.UpdatedAt = vd.UpdatedAt;
  row.TransformProgress = vd.SyncStatus;
  row.TransformEstimateTime = vd.TransformEstimateTime;
  row.CreatedAt = CreatedAt(vd.Uuid);
  // A drive may come without its group. The members set below then keep their defaults, and only
  // DgId, taken from the drive itself, still names the group.
  const entity::DriveGroupRef& dg = vd.DriveGroup;
  if (dg) {
    row.DgUuid = UuidText(dg->Uuid);
    row.DgMode = std::string(core::String(dg->Mode));
    row.IsAllSsd = dg->AllSsd;
    row.IsSpdk = dg->SpdkBdev;
    row.IsMd = dg->IsMdDrive();
    // Only the newest drive of a group may go: the engine keeps a group's drives contiguous.
    row.IsLast = dg->VdNum == vd.Id + 1;
  }
  // The checks return an error when they refuse, so the flags negate them. They describe the drive
  // at the time of listing; VirtualDriveChangeHandler runs its own checks when a change is asked
  // for.
  row.CanAddCache = !precheck.CheckCanAddCache(vd);
  row.CanBeCache = !precheck.CheckCanBeCache(vd);
  // This is stricter than the delete routes, which do not test for the newest drive themselves.
  // Drive 112, with 113 after it, shows false here, yet a delete of it is queued and the engine
  // decides.
  row.CanDelete = !precheck.CheckDelete(vd) && row.IsLast;
  // Not negated, unlike the flags above: it is true when a unit of 0 is refused, which means the
  // client has to give one.
  row.ShouldSetIu = static_cast<bool>(precheck.CheckSetIU(vd, 0));
  for (const entity::ExportTargetRef& et : vd.ExportTargets) {
    // Null references are left out of the row, so ExportedFilter below is true only when at least
    // one target is shown.
    if (!et) continue;
    row.ExportTargets.push_back({UuidText(et->Uuid), Named("ET-", et->Id), et->AddrFam, et->Iface,
                                 et->IfaceIp, et->ServiceId, et->TransType});
  }
  row.ExportedFilter = !row.ExportTargets.empty();
  // This has to come after State is set from the drive. The transform belongs to the whole group,
  // so it replaces the state of each drive in it.
  if (dg && dg->TransformRunning) row.State = "transform";
  return row;
}

// Groups are offered in the order the caller sorted them. The labels are made with the same Named
// prefixes as the rows, so a chosen value equals the row's text.
VDFilterOptions getVDListFilterOptions(const std::vector<entity::VirtualDriveRef>& vds,
                                       const std::vector<entity::DriveGroupRef>& sortedDgs) {
  using respond::MultiSelectOption;
  std::vector<std::string> dgs;
  for (const entity::DriveGroupRef& dg : sortedDgs) dgs.push_back(Named("DG-", dg->Id));
  // Ids repeat across groups, so the set keeps a single VD-0 however many groups have such a
  // drive.
  std::set<std::string> ids;
  for (const entity::VirtualDriveRef& vd : vds) ids.insert(Named("VD-", vd->Id));
  std::vector<std::string> states;
  for (core::DriveGroupState s = core::DGS_OFFLINE; s <= core::DGS_RESCUE;
       s = static_cast<core::DriveGroupState>(s + 1)) {
    states.emplace_back(core::String(s));
  }
  std::vector<std::string> modes;
  // Counts through the enum by number with both ends included, so it relies on the modes from
  // DGM_RAID0 to DGM_RAID6 having consecutive values. A mode outside that range would not be
  // offered.
  for (core::DriveGroupMode m = core::DGM_RAID0; m <= core::DGM_RAID6;
       m = static_cast<core::DriveGroupMode>(m + 1)) {
    modes.emplace_back(core::String(m));
  }
  VDFilterOptions o;
  o.DgId = MultiSelectOption<std::string>::Offer({"in"}, std::move(dgs));
  o.Id = MultiSelectOption<std::string>::Offer({"in"},
                                               std::vector<std::string>(ids.begin(), ids.end()));
  o.State = MultiSelectOption<std::string>::Offer({"in"}, std::move(states));
  o.DgMode = MultiSelectOption<std::string>::Offer({"in"}, std::move(modes));
  o.Size = respond::RangeOption<uint64_t>::Offer({"ge", "le"});
  o.ExportedFilter = respond::SingleSelectOption<bool>::Offer({"in"}, {true, false});
  return o;
}

}  // namespace tolvamgr::api::web::raid

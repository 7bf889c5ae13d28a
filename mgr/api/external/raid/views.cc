/*
 * Turns the manager's drive groups, physical drives and virtual drives into the JSON objects of
 * the external API. The builders only read what they are given, and the ordered JSON type keeps
 * fields in the order they are assigned. The physical-drive builder also searches the drive
 * groups, because a copyback and the dedicated hot-spare duties are recorded there and not on the
 * drive.
 */
#include "mgr/api/external/raid/views.h"

#include <string>

#include "mgr/api/common/rebuild_status.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;
using Json = nlohmann::ordered_json;

namespace {

// A zero end gives 0 instead of a division by zero. The casts come first: 50 of 200 gives 0.25,
// where an integer division would give 0.
double Fraction(uint64_t current, uint64_t end) {
  return end == 0 ? 0.0 : static_cast<double>(current) / static_cast<double>(end);
}

}  // namespace

Json DriveGroupInfoWin(const entity::DriveGroupEntity& dg, size_t vdNum) {
  Json view;
  view["uuid"] = core::FormatUint64(dg.Uuid);
  view["id"] = dg.Id;
  // The mirror holds the engine's 4096-byte block counts as bytes already.
  view["size"] = dg.Capacity;
  view["free"] = dg.Free;
  view["used_size"] = dg.Used;
  view["mode"] = std::string(core::String(dg.Mode));
  view["state"] = std::string(core::String(dg.State));
  // Stays null, not an empty array, when the group has no non-null drive reference.
  Json members = nullptr;
  for (const entity::PhysicalDriveRef& pd : dg.PhysicalDrives) {
    if (!pd) continue;
    if (members.is_null()) members = Json::array();
    members.push_back(core::FormatUint64(pd->Uuid));
  }
  view["pd_uuids"] = std::move(members);
  view["vd_num"] = vdNum;
  view["rebuild_speed"] = std::string(core::String(dg.RebuildSpeed));
  view["cc_running"] = dg.CcRunning;
  view["cc_error"] = dg.CcError;
  // Outside these two states the positions are ignored. The progress is a plain ratio such as
  // 0.25, while PhysicalDriveInfo reports the same ratio as 25.
  bool syncing = dg.State == core::DGS_INIT || dg.State == core::DGS_RESYNC;
  view["sync_progress"] = syncing ? Fraction(dg.SyncCurPos, dg.SyncEndPos) : 0.0;
  view["sync_estimate_time"] = syncing ? dg.SyncEstimateTime : 0;
  return view;
}

// `dgs` must hold no null reference, since each group is read without a test.
Json PhysicalDriveInfo(const entity::PhysicalDriveEntity& pd,
                       const std::map<uint64_t, entity::DriveGroupRef>& dgs) {
  bool rebuilding = pd.State == core::PDS_REBUILD;
  std::string state(core::String(pd.State));
  // "copyback" replaces the drive's own state only while its group copies back onto this very
  // drive; the rebuild fields still follow pd.State.
  if (auto it = dgs.find(pd.DgUuid); it != dgs.end() && it->second->CopybackRunning &&
                                     it->second->CopybackDstPD &&
                                     it->second->CopybackDstPD->Uuid == pd.Uuid) {
    state = "copyback";
  }
  Json targets = Json::array();
  for (const auto& [uuid, dg] : dgs) {
    for (uint64_t spare : dg->Hotspares) {
      if (spare == pd.Uuid) targets.push_back(core::FormatUint64(uuid));
    }
  }
  Json view;
  view["uuid"] = core::FormatUint64(pd.Uuid);
  view["id"] = pd.Id;
  view["slot_id"] = pd.SlotId;
  view["guid"] = pd.Guid;
  view["dev_path"] = pd.DevPath;
  view["model"] = pd.Model;
  // Sectors count 512 bytes here: 2048 of them give 1048576.
  view["size"] = pd.SectorNum << 9;
  view["state"] = state;
  view["numa_node"] = pd.NumaNode;
  view["rebuild_progress"] = rebuilding ? Fraction(pd.RebuildCurPos, pd.RebuildEndPos) * 100 : 0.0;
  view["rebuild_estimate_time"] = rebuilding ? pd.RebuildEstimateTime : 0;
  view["rebuild_status"] = rebuilding ? api::common::RebuildStatus(pd) : "";
  view["is_locating"] = pd.IsLocating;
  view["global_hotspare"] = pd.GlobalHotspare;
  view["hotspare_targets"] = std::move(targets);
  view["wearout"] = pd.Wearout;
  view["critical_warning"] = pd.CriticalWarning;
  view["assumed_clean"] = pd.AssumedClean;
  view["serial_number"] = pd.Serial;
  return view;
}

Json VirtualDriveInfoForWin(const entity::VirtualDriveEntity& vd) {
  Json view;
  view["uuid"] = core::FormatUint64(vd.Uuid);
  view["dg_uuid"] = core::FormatUint64(vd.DgUuid);
  view["id"] = vd.Id;
  view["dg_id"] = vd.DgId;
  view["size"] = vd.BlockNum << 12;  // 4096-byte blocks
  view["dev_path"] = vd.DevPath;
  view["state"] = std::string(core::String(vd.VdState));
  return view;
}

}  // namespace tolvamgr::api::external::raid

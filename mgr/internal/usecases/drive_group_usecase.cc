/*
 * Translates the uuids callers use into the engine's ids through the stores, then calls the client
 * with them. Reads pass through attach, which fills in the linked objects. A change to an existing
 * group looks it up, marks it and only then calls the engine, so a failed step returns before the
 * later ones. The single-attribute setters share edit, and both hot spare calls share
 * setHotspares, which goes through the drive editor because the assignment is kept on the drive.
 */
#include "mgr/internal/usecases/drive_group_usecase.h"

#include <algorithm>
#include <utility>

#include "mgr/internal/common/records.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/usecases/busy_marks.h"
#include "mgr/internal/usecases/wait_refresh.h"

namespace tolvamgr::usecases {

using common::Error;
using entity::DriveGroupEntity;
using entity::DriveGroupRef;

namespace {

// A list as the log shows it: "[3 5 7]".
std::string listText(const std::vector<uint64_t>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += " ";
    text += std::to_string(list[i]);
  }
  return text + "]";
}

// A global spare counts for every group; otherwise the drive must list this one. With
// HotspareDgUuids {4, 9} and no global flag, group 9 gives true and group 5 false.
bool checkPDAsHotspare(const entity::PhysicalDriveEntity& pd, uint64_t dgUuid) {
  return pd.GlobalHotspare || std::find(pd.HotspareDgUuids.begin(), pd.HotspareDgUuids.end(),
                                        dgUuid) != pd.HotspareDgUuids.end();
}

}  // namespace

// In the initialisers orch is the parameter, which hides the member of the same name.
DriveGroupUsecase::DriveGroupUsecase(std::shared_ptr<ResourceOrchestrator> orch)
    : orch(orch),
      dgStore(orch->GetDgStore()),
      pdStore(orch->GetPdStore()),
      pdEditor(std::make_shared<PhysicalDriveUsecase>(orch)),
      cxStore(orch->GetCxStore()),
      client(orch->GetSyncAPI()) {}

std::map<uint64_t, DriveGroupRef> DriveGroupUsecase::GetMap() const {
  std::map<uint64_t, DriveGroupRef> groups = dgStore->Map();
  for (auto& [uuid, dg] : groups) attach(*dg);
  return groups;
}

std::vector<DriveGroupRef> DriveGroupUsecase::GetList() const {
  std::vector<DriveGroupRef> groups = dgStore->List();
  for (auto& dg : groups) attach(*dg);
  return groups;
}

std::vector<DriveGroupRef> DriveGroupUsecase::GetSortedList(const DriveGroupLess& sortFunc) const {
  std::vector<DriveGroupRef> groups = GetList();
  // GetList has attached the links by now, so sortFunc may compare those too. It must be a strict
  // weak ordering, or the sort is undefined.
  std::stable_sort(groups.begin(), groups.end(), sortFunc);
  return groups;
}

common::Result<DriveGroupRef> DriveGroupUsecase::GetDetail(uint64_t uuid) const {
  auto found = dgStore->Find(uuid);
  if (found.ok()) attach(*found.value);
  return found;
}

common::Result<DriveGroupRef> DriveGroupUsecase::GetDetailById(int id) const {
  auto found = dgStore->FindById(id);
  if (found.ok()) attach(*found.value);
  return found;
}

common::Result<DriveGroupRef> DriveGroupUsecase::GetByPdUuid(uint64_t pdUuid) const {
  auto [pd, err] = pdStore->Find(pdUuid);
  if (err) return {nullptr, err};
  return GetDetail(pd->DgUuid);
}

void DriveGroupUsecase::attach(DriveGroupEntity& dg) const {
  // Emptied first because the loop only appends; attaching the same entity twice would otherwise
  // double its members.
  dg.PhysicalDrives.clear();
  // Members keep the order of PdUuids, but one that is not found shortens the list, so indexes in
  // the two lists need not match.
  for (uint64_t uuid : dg.PdUuids) {
    auto [pd, err] = pdStore->Find(uuid);
    if (err) {
      log::Errorf("[DGUsecase] failed to get pd in dg attach: err: %+v, please check.", err);
      continue;
    }
    dg.PhysicalDrives.push_back(pd);
  }
  dg.Hotspares.clear();
  // Spare assignment is read from the drives, so every drive in the store is tested.
  for (const auto& [uuid, pd] : pdStore->Map()) {
    if (checkPDAsHotspare(*pd, dg.Uuid)) dg.Hotspares.push_back(uuid);
  }
  // The group of an imported MD array runs on no controller of the engine.
  if (!dg.IsMdDrive()) {
    // Uuid 0 means no controller and returns without a log line, while any other uuid that is not
    // found is logged. Either way the field keeps what it had.
    auto attachCx = [&](uint64_t cxUuid, entity::ControllerRef& field) {
      if (cxUuid == 0) return;
      auto [cx, err] = cxStore->Find(cxUuid);
      if (err) {
        log::Errorf("[DGUsecase] failed to get cx in dg attach: err: %+v, please check.", err);
        return;
      }
      field = cx;
    };
    attachCx(dg.PreferCxUuid, dg.PreferController);
    attachCx(dg.RunningCxUuid, dg.RunningController);
  }
  // The copyback drives are named by engine id, hence FindById. Each is looked up on its own, so a
  // missing source still leaves the target filled in.
  if (dg.CopybackRunning) {
    auto src = pdStore->FindById(dg.CopybackSrcPDID);
    if (src.err) {
      log::Errorf("[RAID] failed to get copyback src pd in dg attach, err: %+v", src.err);
    } else {
      dg.CopybackSrcPD = src.value;
    }
    auto dst = pdStore->FindById(dg.CopybackDstPDID);
    if (dst.err) {
      log::Errorf("[RAID] failed to get copyback dst pd in dg attach, err: %+v", dst.err);
    } else {
      dg.CopybackDstPD = dst.value;
    }
  }
}

common::Result<DriveGroupRef> DriveGroupUsecase::Create(
    const services::Context& ctx, const std::vector<uint64_t>& pdUuids, common::DriveGroupMode mode,
    common::DriveGroupInitType initType, int stripeSize, uint64_t targetCxUuid, bool journalMode) {
  // Declared outside the loop so that the marks last through the engine call and the wait. A drive
  // that is unknown or cannot be marked ends the call before the engine is asked.
  BusyMarks marks;
  std::vector<int> pdIds;
  for (uint64_t uuid : pdUuids) {
    auto [pd, err] = pdStore->Find(uuid);
    if (err) return {nullptr, err};
    if (Error markErr = marks.Mark(pdStore, pd->Uuid)) return {nullptr, markErr};
    pdIds.push_back(pd->Id);
  }
  // The client gets -1 when targetCxUuid is 0; a named controller is marked busy like the drives.
  int cxId = -1;
  if (targetCxUuid != 0) {
    auto [cx, err] = cxStore->Find(targetCxUuid);
    if (err) return {nullptr, err};
    if (Error markErr = marks.Mark(cxStore, cx->Uuid)) return {nullptr, markErr};
    cxId = cx->Id;
  }
  auto [dgUuid, err] = client->CreateDriveGroup(
      ctx, pdIds, mode, initType, static_cast<uint64_t>(stripeSize), cxId, journalMode);
  if (err) return {nullptr, err};
  // The engine has already accepted the group here, so an error from this point on does not mean
  // that nothing was created.
  auto [waiter, waitErr] = orch->NotifyAndWaitRefresh({common::TOLVA_DG});
  if (waitErr) return {nullptr, waitErr};
  // Whether the refresh or the token came first, the store tells whether the group arrived.
  (void)waiter->WaitDone(ctx);
  auto found = dgStore->Find(dgUuid);
  if (found.err) log::Errorf("[RAID] target dg not found, please check");
  return found;
}

Error DriveGroupUsecase::Delete(const services::Context& ctx, uint64_t uuid) {
  auto [dg, err] = dgStore->Find(uuid);
  if (err) return err;
  BusyMarks marks;
  if (Error markErr = marks.Mark(dgStore, uuid)) return markErr;
  if (Error callErr = client->DeleteDriveGroup(ctx, dg->Id)) return callErr;
  // The former members change along with the group, so the drives are refreshed too.
  return waitRefresh(*orch, ctx, {common::TOLVA_PD, common::TOLVA_DG});
}

common::Result<DriveGroupRef> DriveGroupUsecase::ImportMDDrive(const services::Context& ctx,
                                                               const std::string& device1,
                                                               const std::string& device2) {
  auto imported = client->ImportMDDrive(ctx, device1, device2);
  if (imported.err) return {nullptr, imported.err};
  if (Error err = waitRefresh(*orch, ctx, {common::TOLVA_DG, common::TOLVA_PD, common::TOLVA_VD})) {
    return {nullptr, err};
  }
  // The client's answer is used only for its error. The group is looked up under the fixed id
  // MdDg0, after the refresh has had its chance to bring it into the store, and is returned
  // unattached.
  return dgStore->FindById(common::MdDg0);
}

Error DriveGroupUsecase::StartCopyback(const services::Context& ctx, uint64_t uuid,
                                       uint64_t srcUuid, uint64_t dstUuid, bool spare) {
  // All three lookups come before the first mark, so an unknown uuid returns with nothing marked.
  auto dg = dgStore->Find(uuid);
  if (dg.err) return dg.err;
  auto src = pdStore->Find(srcUuid);
  if (src.err) return src.err;
  auto dst = pdStore->Find(dstUuid);
  if (dst.err) return dst.err;
  BusyMarks marks;
  if (Error err = marks.Mark(dgStore, uuid)) return err;
  if (Error err = marks.Mark(pdStore, srcUuid)) return err;
  if (Error err = marks.Mark(pdStore, dstUuid)) return err;
  if (Error err = client->StartCopyback(ctx, src.value->Id, dst.value->Id, spare)) return err;
  return waitRefresh(*orch, ctx, {common::TOLVA_DG, common::TOLVA_PD});
}

Error DriveGroupUsecase::StopCopyback(const services::Context& ctx, uint64_t uuid) {
  auto dg = dgStore->Find(uuid);
  if (dg.err) return dg.err;
  // The engine identifies a copyback by its target drive, whose id the group holds. The source
  // drive is neither looked up nor marked.
  auto dst = pdStore->FindById(dg.value->CopybackDstPDID);
  if (dst.err) return dst.err;
  BusyMarks marks;
  if (Error err = marks.Mark(dgStore, uuid)) return err;
  if (Error err = marks.Mark(pdStore, dst.value->Uuid)) return err;
  if (Error err = client->StopCopyback(ctx, dst.value->Id)) return err;
  return waitRefresh(*orch, ctx, {common::TOLVA_DG, common::TOLVA_PD});
}

Error DriveGroupUsecase::AddHotspares(const services::Context& ctx, uint64_t uuid,
                                      const std::vector<uint64_t>& pdUuids) {
  return setHotspares(ctx, uuid, pdUuids, true);
}

Error DriveGroupUsecase::RemoveHotspares(const services::Context& ctx, uint64_t uuid,
                                         const std::vector<uint64_t>& pdUuids) {
  return setHotspares(ctx, uuid, pdUuids, false);
}

// Adding and removing share this loop, since either way the drive's complete new group list is
// sent, not a difference. An unknown drive is logged and skipped; the first failing edit ends the
// loop, and drives edited before it keep their change.
Error DriveGroupUsecase::setHotspares(const services::Context& ctx, uint64_t uuid,
                                      const std::vector<uint64_t>& pdUuids, bool add) {
  auto [dg, err] = dgStore->Find(uuid);
  if (err) return err;
  BusyMarks marks;
  if (Error markErr = marks.Mark(dgStore, uuid)) return markErr;
  // Taken once to turn group uuids into engine ids; nothing is attached, since only Id is read.
  std::map<uint64_t, DriveGroupRef> dgMap = dgStore->Map();
  for (uint64_t pdUuid : pdUuids) {
    auto [pd, findErr] = pdStore->Find(pdUuid);
    if (findErr) {
      log::Errorf("[DGUsecase] failed to get pd in dg set hotspares: %v", findErr);
      continue;
    }
    // A copy, so the drive's stored list stays as it is while the new one is built.
    std::vector<uint64_t> groups = pd->HotspareDgUuids;
    auto at = std::find(groups.begin(), groups.end(), uuid);
    if (add && at == groups.end()) {
      groups.push_back(uuid);
    } else if (!add && at != groups.end()) {
      groups.erase(at);
    } else {
      // Adding a group already listed, or removing one that is not, changes nothing, so no edit is
      // sent.
      continue;
    }
    std::string value;
    if (groups.empty()) {
      value = "none";
    } else {
      for (uint64_t group : groups) {
        auto known = dgMap.find(group);
        // A group missing from the map is left out. The comma depends on the text so far, not on
        // the position, so ids 3 and 7 around a missing group give "3,7".
        if (known == dgMap.end()) continue;
        if (!value.empty()) value += ",";
        value += std::to_string(known->second->Id);
      }
    }
    if (Error editErr = pdEditor->Edit(ctx, pd->Uuid, "hotspare", value)) {
      log::Errorf("[DGUsecase] set hotspare to pd %d failed with %+v: %s", pd->Id, listText(groups),
                  editErr.Message());
      return editErr;
    }
  }
  return {};
}

// Attribute and value go to the engine as given, with no check here, so each setter must pass
// words the engine knows.
Error DriveGroupUsecase::edit(const services::Context& ctx, uint64_t uuid,
                              const std::string& attribute, const std::string& value) {
  auto [dg, err] = dgStore->Find(uuid);
  if (err) return err;
  BusyMarks marks;
  if (Error markErr = marks.Mark(dgStore, uuid)) return markErr;
  if (Error callErr = client->EditDriveGroup(ctx, dg->Id, attribute, value)) return callErr;
  return waitRefresh(*orch, ctx, {common::TOLVA_DG});
}

Error DriveGroupUsecase::Locate(const services::Context& ctx, uint64_t uuid, bool locate) {
  return edit(ctx, uuid, "locating", locate ? "start" : "stop");
}

Error DriveGroupUsecase::SetRebuildSpeed(const services::Context& ctx, uint64_t uuid,
                                         common::DriveGroupSpeedMode sm) {
  // The mode travels as its display text; the other speed setters differ only in the attribute
  // name.
  return edit(ctx, uuid, "rebuild_speed", std::string(common::String(sm)));
}

Error DriveGroupUsecase::SetInitSpeed(const services::Context& ctx, uint64_t uuid,
                                      common::DriveGroupSpeedMode sm) {
  return edit(ctx, uuid, "init_speed", std::string(common::String(sm)));
}

Error DriveGroupUsecase::SetResyncSpeed(const services::Context& ctx, uint64_t uuid,
                                        common::DriveGroupSpeedMode sm) {
  return edit(ctx, uuid, "resync_speed", std::string(common::String(sm)));
}

Error DriveGroupUsecase::SetCcSpeed(const services::Context& ctx, uint64_t uuid,
                                    common::DriveGroupSpeedMode sm) {
  return edit(ctx, uuid, "cc_speed", std::string(common::String(sm)));
}

Error DriveGroupUsecase::SetCopybackSpeed(const services::Context& ctx, uint64_t uuid,
                                          common::DriveGroupSpeedMode sm) {
  return edit(ctx, uuid, "copyback_speed", std::string(common::String(sm)));
}

Error DriveGroupUsecase::SetTransformSpeed(const services::Context& ctx, uint64_t uuid,
                                           common::DriveGroupSpeedMode sm) {
  return edit(ctx, uuid, "transform_speed", std::string(common::String(sm)));
}

Error DriveGroupUsecase::SetPreferCx(const services::Context& ctx, uint64_t uuid, uint64_t cxUuid) {
  auto [cx, err] = cxStore->Find(cxUuid);
  if (err) return err;
  // The engine takes the controller's id. An unknown controller returns before the group is looked
  // up or marked.
  return edit(ctx, uuid, "controller", std::to_string(cx->Id));
}

Error DriveGroupUsecase::SetAutoFailover(const services::Context& ctx, uint64_t uuid, bool af) {
  return edit(ctx, uuid, "auto_failover", af ? "enable" : "disable");
}

Error DriveGroupUsecase::SetSpdkBdev(const services::Context& ctx, uint64_t uuid, bool sb) {
  return edit(ctx, uuid, "spdk_bdev", sb ? "enable" : "disable");
}

Error DriveGroupUsecase::SetPdVwc(const services::Context& ctx, uint64_t uuid, bool sb) {
  // The words depend on the attribute: on and off here, enable and disable for auto_failover and
  // spdk_bdev.
  return edit(ctx, uuid, "pd_vwc", sb ? "on" : "off");
}

Error DriveGroupUsecase::SetRescueMode(const services::Context& ctx, uint64_t uuid) {
  return edit(ctx, uuid, "rescue_mode", "on");
}

Error DriveGroupUsecase::SetManualOnline(const services::Context& ctx, uint64_t uuid) {
  // "forced_online" is the value the engine acts on; it takes any other marker value without
  // a change, which would report success for a group that stayed failed.
  return edit(ctx, uuid, "marker", "forced_online");
}

Error DriveGroupUsecase::SetJournal(const services::Context& ctx, uint64_t uuid,
                                    common::DriveGroupJournalMode mode) {
  // Sends the text of a mode, where Create takes the journal as a plain bool.
  return edit(ctx, uuid, "journal", std::string(common::String(mode)));
}

}  // namespace tolvamgr::usecases

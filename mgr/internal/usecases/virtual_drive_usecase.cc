/*
 * Answers reads from the orchestrator's stores and turns changes into calls of the engine client.
 * Callers pass uuids; every change looks them up first, because the client takes the Id numbers of
 * groups, drives and targets. A change then runs in a fixed order: find, mark, call, wait. The
 * marks sit in a local BusyMarks, so an early return at any step also gives up those already
 * taken. Export and Unexport share this order through changeTargets.
 */
#include "mgr/internal/usecases/virtual_drive_usecase.h"

#include <algorithm>
#include <utility>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/usecases/busy_marks.h"
#include "mgr/internal/usecases/wait_refresh.h"

namespace tolvamgr::usecases {

using common::Error;
using entity::VirtualDriveRef;

// Here orch means the parameter, which must not be null. It is copied into the member, not moved,
// because the initializers after it still read it.
VirtualDriveUsecase::VirtualDriveUsecase(std::shared_ptr<ResourceOrchestrator> orch)
    : orch(orch),
      client(orch->GetSyncAPI()),
      vdStore(orch->GetVdStore()),
      dgStore(orch->GetDgStore()),
      etStore(orch->GetEtStore()) {}

// The group is looked up first because the Nqn is built from it. If it is missing, the drive keeps
// whatever targets, group, Nqn and partners it came with.
void VirtualDriveUsecase::attach(entity::VirtualDriveEntity& vd) const {
  auto [dg, err] = dgStore->Find(vd.DgUuid);
  if (err) {
    log::Errorf("[RAID] failed to get dg in vd attach: %v", err);
    return;
  }
  // The list is refilled from EtUuids, so without this a second attach of the same entity would
  // add its targets twice.
  vd.ExportTargets.clear();
  for (uint64_t etUuid : vd.EtUuids) {
    auto [et, etErr] = etStore->Find(etUuid);
    if (etErr) {
      log::Errorf("[RAID] failed to get et in vd attach: %v", etErr);
      continue;
    }
    vd.ExportTargets.push_back(et);
  }
  vd.DriveGroup = dg;
  // With a group Nqn of "g", group Id 3 and drive Id 7 this gives "g:dg3vd7".
  vd.Nqn = log::Sprintf("%s:dg%dvd%d", dg->Nqn, dg->Id, vd.Id);
  if (auto backend = vdStore->Find(vd.BackendUuid); backend.ok()) vd.BackendVd = backend.value;
  if (auto cache = vdStore->Find(vd.CacheUuid); cache.ok()) vd.CacheVd = cache.value;
}

std::map<uint64_t, VirtualDriveRef> VirtualDriveUsecase::GetMap() const {
  std::map<uint64_t, VirtualDriveRef> drives = vdStore->Map();
  for (auto& [uuid, vd] : drives) attach(*vd);
  return drives;
}

std::vector<VirtualDriveRef> VirtualDriveUsecase::GetList() const {
  std::vector<VirtualDriveRef> drives = vdStore->List();
  for (auto& vd : drives) attach(*vd);
  return drives;
}

// The comparison sees attached drives, but must cope with one whose group was not found. It must
// be a strict weak ordering; drives it ranks equal keep their order from GetList.
std::vector<VirtualDriveRef> VirtualDriveUsecase::GetSortedList(
    const VirtualDriveLess& sortFunc) const {
  std::vector<VirtualDriveRef> drives = GetList();
  std::stable_sort(drives.begin(), drives.end(), sortFunc);
  return drives;
}

std::vector<VirtualDriveRef> VirtualDriveUsecase::GetListByDG(uint64_t dgUuid) const {
  std::vector<VirtualDriveRef> drives;
  for (auto& vd : GetList()) {
    if (vd->DgUuid == dgUuid) drives.push_back(vd);
  }
  return drives;
}

// Matches on the EtUuids of each drive, so no target is looked up, and an unknown uuid gives an
// empty list, not an error.
std::vector<VirtualDriveRef> VirtualDriveUsecase::GetListByEt(uint64_t etUuid) const {
  std::vector<VirtualDriveRef> drives;
  for (auto& [uuid, vd] : vdStore->Map()) {
    if (std::find(vd->EtUuids.begin(), vd->EtUuids.end(), etUuid) != vd->EtUuids.end()) {
      drives.push_back(vd);
    }
  }
  return drives;
}

common::Result<VirtualDriveRef> VirtualDriveUsecase::GetDetail(uint64_t uuid) const {
  auto found = vdStore->Find(uuid);
  if (found.ok()) attach(*found.value);
  return found;
}

// The usecases:: prefix is needed: inside the class the plain name finds this member, which hides
// the free function.
Error VirtualDriveUsecase::waitRefresh(const services::Context& ctx,
                                       const std::vector<common::ResourceType>& types) {
  return usecases::waitRefresh(*orch, ctx, types);
}

common::Result<VirtualDriveRef> VirtualDriveUsecase::Create(const services::Context& ctx,
                                                            uint64_t dgUuid, uint64_t size,
                                                            const std::string& serial) {
  auto [dg, err] = dgStore->Find(dgUuid);
  if (err) return {nullptr, err};
  BusyMarks marks;
  if (Error markErr = marks.Mark(dgStore, dgUuid)) return {nullptr, markErr};
  auto [vdUuid, callErr] = client->CreateVirtualDrive(ctx, dg->Id, size, serial);
  if (callErr) return {nullptr, callErr};
  if (Error waitErr = waitRefresh(ctx, {common::TOLVA_VD})) return {nullptr, waitErr};
  // The store learns of the drive through the refresh, so this lookup must follow the wait. If it
  // fails, the caller gets an error although the engine accepted the call.
  auto found = vdStore->Find(vdUuid);
  if (found.err) {
    log::Debugf("[RAID] Create vd failed, please check. dg: %d, vd: %d", dg->Id, vdUuid);
  }
  return found;
}

Error VirtualDriveUsecase::Delete(const services::Context& ctx, uint64_t uuid, bool force) {
  auto [vd, err] = vdStore->Find(uuid);
  if (err) return err;
  BusyMarks marks;
  if (Error markErr = marks.Mark(vdStore, uuid)) return markErr;
  if (Error callErr = client->DeleteVirtualDrive(ctx, vd->DgId, vd->Id, force)) return callErr;
  // The result is computed before the local marks is destroyed, so the drive stays busy until the
  // wait is over.
  return waitRefresh(ctx, {common::TOLVA_VD});
}

// Source drive, its group, target drive and its group are found and marked in that order. The
// engine is called after all four succeed, so a failure at the last one still sends nothing.
Error VirtualDriveUsecase::AddCache(const services::Context& ctx, uint64_t srcUuid,
                                    uint64_t targetUuid, uint32_t indirectionUint) {
  BusyMarks marks;
  auto src = vdStore->Find(srcUuid);
  if (src.err) return src.err;
  if (Error err = marks.Mark(vdStore, srcUuid)) return err;
  auto srcDg = dgStore->Find(src.value->DgUuid);
  if (srcDg.err) return srcDg.err;
  if (Error err = marks.Mark(dgStore, srcDg.value->Uuid)) return err;
  auto target = vdStore->Find(targetUuid);
  if (target.err) return target.err;
  if (Error err = marks.Mark(vdStore, targetUuid)) return err;
  auto targetDg = dgStore->Find(target.value->DgUuid);
  if (targetDg.err) return targetDg.err;
  if (Error err = marks.Mark(dgStore, targetDg.value->Uuid)) return err;
  if (Error err =
          client->AddVirtualDriveCache(ctx, src.value->DgId, src.value->Id, target.value->DgId,
                                       target.value->Id, indirectionUint)) {
    return err;
  }
  return waitRefresh(ctx, {common::TOLVA_VD});
}

Error VirtualDriveUsecase::RemoveCache(const services::Context& ctx, uint64_t uuid, bool force) {
  auto [vd, err] = vdStore->Find(uuid);
  if (err) return err;
  BusyMarks marks;
  if (Error markErr = marks.Mark(vdStore, uuid)) return markErr;
  if (Error callErr = client->RemoveVirtualDriveCache(ctx, vd->DgId, vd->Id, force)) {
    return callErr;
  }
  return waitRefresh(ctx, {common::TOLVA_VD});
}

// Every target is resolved and marked before call runs, so one unknown uuid means nothing is sent.
// The Ids keep the order of etUuids: uuids 10 and 20 with Ids 1 and 2 are passed as {1, 2}. An
// empty list is not refused here; call then gets no Ids.
Error VirtualDriveUsecase::changeTargets(const services::Context& ctx, uint64_t uuid,
                                         const std::vector<uint64_t>& etUuids,
                                         const TargetCall& call) {
  auto [vd, err] = vdStore->Find(uuid);
  if (err) return err;
  BusyMarks marks;
  if (Error markErr = marks.Mark(vdStore, uuid)) return markErr;
  std::vector<int> etIds;
  for (uint64_t etUuid : etUuids) {
    auto [et, etErr] = etStore->Find(etUuid);
    if (etErr) return etErr;
    etIds.push_back(et->Id);
    if (Error markErr = marks.Mark(etStore, etUuid)) return markErr;
  }
  if (Error callErr = call(vd->DgId, vd->Id, etIds)) return callErr;
  return waitRefresh(ctx, {common::TOLVA_VD, common::TOLVA_ET});
}

Error VirtualDriveUsecase::Export(const services::Context& ctx, uint64_t vdUuid,
                                  const std::vector<uint64_t>& etUuids) {
  return changeTargets(ctx, vdUuid, etUuids,
                       [&](int dgId, int vdId, const std::vector<int>& etIds) {
                         return client->ExportVirtualDrive(ctx, dgId, vdId, etIds);
                       });
}

Error VirtualDriveUsecase::Unexport(const services::Context& ctx, uint64_t uuid,
                                    const std::vector<uint64_t>& etUuids) {
  return changeTargets(ctx, uuid, etUuids, [&](int dgId, int vdId, const std::vector<int>& etIds) {
    return client->UnexportVirtualDrive(ctx, dgId, vdId, etIds);
  });
}

}  // namespace tolvamgr::usecases

/*
 * Reads go straight to the drive store, while a change of an existing drive goes through change(),
 * which turns the uuid into the engine's id and holds the drive's busy mark across both the engine
 * call and the refresh. A second change of the same drive in that time is refused, not queued. The
 * named setters only choose an attribute and a value and hand them to Edit. Create stands apart:
 * it has no row to mark, and it can look the new drive up only once a refresh has brought it into
 * the store.
 */
#include "mgr/internal/usecases/physical_drive_usecase.h"

#include <algorithm>
#include <utility>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/usecases/busy_marks.h"
#include "mgr/internal/usecases/wait_refresh.h"

namespace tolvamgr::usecases {

using common::Error;
using entity::PhysicalDriveRef;

// In these initialisers `orch` names the parameter, not the member, so it must not be null. The
// stores and the client are fetched once and kept.
PhysicalDriveUsecase::PhysicalDriveUsecase(std::shared_ptr<ResourceOrchestrator> orch)
    : orch(orch),
      pdStore(orch->GetPdStore()),
      dgStore(orch->GetDgStore()),
      client(orch->GetSyncAPI()) {}

std::map<uint64_t, PhysicalDriveRef> PhysicalDriveUsecase::GetMap() const {
  return pdStore->Map();
}

std::vector<PhysicalDriveRef> PhysicalDriveUsecase::GetList() const {
  return pdStore->List();
}

std::vector<PhysicalDriveRef> PhysicalDriveUsecase::GetSortedList(
    const PhysicalDriveLess& sortFunc) const {
  std::vector<PhysicalDriveRef> list = pdStore->List();
  // `sortFunc` must be a strict weak ordering: answering true for two equal drives makes the sort
  // undefined.
  std::stable_sort(list.begin(), list.end(), sortFunc);
  return list;
}

common::Result<PhysicalDriveRef> PhysicalDriveUsecase::GetDetail(uint64_t uuid) const {
  return pdStore->Find(uuid);
}

common::Result<PhysicalDriveRef> PhysicalDriveUsecase::Create(
    const services::Context& ctx, const std::string& device, bool dblFwd, uint64_t restrictedSize,
    std::chrono::steady_clock::duration refreshTimeout) {
  // Once this succeeds the drive exists in the engine, so the error returns below do not mean that
  // nothing was made.
  auto [uuid, err] = client->CreatePhysicalDrive(ctx, device, dblFwd, restrictedSize);
  if (err) return {nullptr, err};
  auto [waiter, waitErr] =
      orch->NotifyAndWaitRefreshWithTimeout(refreshTimeout, {common::TOLVA_PD});
  if (waitErr) return {nullptr, waitErr};
  // False means `ctx` ended first; Result must not be read then, so the context's error is
  // answered.
  if (!waiter->WaitDone(ctx)) return {nullptr, ctx.Err()};
  if (Error refreshErr = waiter->Result()) {
    log::Errorf(
        "PhysicalDrive created successfully, but failed to retrieve information, "
        "reason:%s",
        refreshErr.Message());
    return {nullptr, refreshErr};
  }
  // The engine's answer gives only the uuid; the entity comes from the store. A good refresh that
  // lacks the drive ends in the store's not-found error.
  auto found = pdStore->Find(uuid);
  if (found.err) log::Debugf("[RAID] target pd not found, please check");
  return found;
}

Error PhysicalDriveUsecase::change(const services::Context& ctx, uint64_t uuid,
                                   const std::function<Error(int id)>& call) {
  auto [pd, err] = pdStore->Find(uuid);
  if (err) return err;
  // Lives until the function returns, so the mark outlasts the wait below.
  BusyMarks marks;
  if (Error markErr = marks.Mark(pdStore, pd->Uuid)) return markErr;
  if (Error callErr = call(pd->Id)) return callErr;
  // A failed wait is answered as the change's error even though the engine has accepted the
  // change.
  return waitRefresh(*orch, ctx, {common::TOLVA_PD});
}

Error PhysicalDriveUsecase::Delete(const services::Context& ctx, uint64_t uuid) {
  return change(ctx, uuid, [&](int id) { return client->DeletePhysicalDrive(ctx, id); });
}

Error PhysicalDriveUsecase::Replace(const services::Context& ctx, uint64_t uuid,
                                    const std::string& device) {
  return change(ctx, uuid, [&](int id) { return client->ReplacePhysicalDrive(ctx, id, device); });
}

Error PhysicalDriveUsecase::Edit(const services::Context& ctx, uint64_t uuid,
                                 const std::string& attr, const std::string& val) {
  return change(ctx, uuid, [&](int id) { return client->EditPhysicalDrive(ctx, id, attr, val); });
}

Error PhysicalDriveUsecase::Locate(const services::Context& ctx, uint64_t uuid, bool locate) {
  return Edit(ctx, uuid, "locating", locate ? "start" : "stop");
}

Error PhysicalDriveUsecase::SetHotspareGlobal(const services::Context& ctx, uint64_t uuid) {
  return Edit(ctx, uuid, "hotspare", "global");
}

Error PhysicalDriveUsecase::CancelHotspareGlobal(const services::Context& ctx, uint64_t uuid) {
  return Edit(ctx, uuid, "hotspare", "none");
}

Error PhysicalDriveUsecase::SetHotspare(const services::Context& ctx, uint64_t uuid,
                                        const std::vector<uint64_t>& dgUuids) {
  // Joining no ids would give an empty text, so the empty list is sent as "none".
  if (dgUuids.empty()) return Edit(ctx, uuid, "hotspare", "none");
  std::string ids;
  for (uint64_t dgUuid : dgUuids) {
    // Groups are resolved before the drive is marked, so one unknown uuid refuses the whole list
    // with nothing sent.
    auto [dg, err] = dgStore->Find(dgUuid);
    if (err) return err;
    // The caller's order and repeats are kept: groups with ids 5 and 3 give "5,3".
    if (!ids.empty()) ids += ",";
    ids += std::to_string(dg->Id);
  }
  return Edit(ctx, uuid, "hotspare", ids);
}

Error PhysicalDriveUsecase::Mark(const services::Context& ctx, uint64_t uuid,
                                 const std::string& maker) {
  return Edit(ctx, uuid, "marker", maker);
}

}  // namespace tolvamgr::usecases

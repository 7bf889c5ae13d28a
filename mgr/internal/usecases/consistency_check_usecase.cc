/*
 * Changes consistency-check settings and runs in a fixed order: take busy marks, call the engine's
 * client, then wait for the TOLVA_CC refresh. The first error ends the change and is returned as
 * it is. The marks live in a local BusyMarks, so they last through the wait and are released on
 * every return path. GetInfo only reads the store and takes no mark.
 */
#include "mgr/internal/usecases/consistency_check_usecase.h"

#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/usecases/wait_refresh.h"

namespace tolvamgr::usecases {

using common::Error;

// In the later initialisers `orch` is the parameter, not the member; moving it into the member
// would leave them a null pointer.
ConsistencyCheckUsecase::ConsistencyCheckUsecase(std::shared_ptr<ResourceOrchestrator> orch)
    : orch(orch),
      client(orch->GetSyncAPI()),
      ccStore(orch->GetCcStore()),
      dgStore(orch->GetDgStore()) {}

entity::ConsistencyCheckDetailRef ConsistencyCheckUsecase::GetInfo() const {
  return ccStore->Get();
}

// The caller owns `marks`, so the marks outlive this helper. If the third group fails, the first
// two stay marked until the caller returns, and no ids are handed back.
common::Result<std::vector<int>> ConsistencyCheckUsecase::markGroups(
    BusyMarks& marks, const std::vector<uint64_t>& dgUuids) {
  std::vector<int> ids;
  for (uint64_t uuid : dgUuids) {
    auto [dg, err] = dgStore->Find(uuid);
    if (err) return {{}, err};
    if (Error markErr = marks.Mark(dgStore, uuid)) return {{}, markErr};
    // The client takes the engine's int ids, not uuids.
    ids.push_back(dg->Id);
  }
  return {ids, {}};
}

Error ConsistencyCheckUsecase::SetExcludedDgs(const services::Context& ctx,
                                              const std::vector<uint64_t>& dgUuids) {
  BusyMarks marks;
  // An empty list takes no marks, and the client is still called with an empty id list.
  auto [ids, err] = markGroups(marks, dgUuids);
  if (err) return err;
  if (Error callErr = client->SetCcExcludedDGs(ctx, ids)) return callErr;
  return waitRefresh(*orch, ctx, {common::TOLVA_CC});
}

Error ConsistencyCheckUsecase::SetPolicy(const services::Context& ctx,
                                         common::ConsistencyCheckPolicy policy) {
  BusyMarks marks;
  if (Error err = marks.Mark(ccStore)) return err;
  if (Error err = client->SetCcPolicy(ctx, policy)) return err;
  return waitRefresh(*orch, ctx, {common::TOLVA_CC});
}

Error ConsistencyCheckUsecase::SetSchedule(const services::Context& ctx,
                                           common::ConsistencyCheckScheduleMode mode,
                                           uint64_t epoch) {
  BusyMarks marks;
  if (Error err = marks.Mark(ccStore)) return err;
  if (Error err = client->SetCcSchedule(ctx, mode, epoch)) return err;
  return waitRefresh(*orch, ctx, {common::TOLVA_CC});
}

Error ConsistencyCheckUsecase::StartManualTask(const services::Context& ctx,
                                               const std::vector<uint64_t>& dgUuids,
                                               common::ConsistencyCheckPolicy policy) {
  BusyMarks marks;
  // The check is marked before the groups, so a busy check fails before any group is touched.
  // Release runs backwards: for groups 5 and 8 it is 8, 5, then the check.
  if (Error err = marks.Mark(ccStore)) return err;
  auto [ids, err] = markGroups(marks, dgUuids);
  if (err) return err;
  if (Error callErr = client->StartCcManualTask(ctx, ids, policy)) return callErr;
  return waitRefresh(*orch, ctx, {common::TOLVA_CC});
}

Error ConsistencyCheckUsecase::StopCurrentTask(const services::Context& ctx) {
  BusyMarks marks;
  if (Error err = marks.Mark(ccStore)) return err;
  if (Error err = client->StopCcCurrentTask(ctx)) return err;
  return waitRefresh(*orch, ctx, {common::TOLVA_CC});
}

}  // namespace tolvamgr::usecases

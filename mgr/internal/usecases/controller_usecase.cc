/*
 * Reads controllers from the store and sends changes to the engine's client. Each of the four
 * changes supplies only its client call as a lambda; `change` does the shared work of finding the
 * controller, marking it busy, making the call and waiting for the TOLVA_CX refresh.
 */
#include "mgr/internal/usecases/controller_usecase.h"

#include <algorithm>

#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/usecases/busy_marks.h"
#include "mgr/internal/usecases/wait_refresh.h"

namespace tolvamgr::usecases {

using common::Error;
using entity::ControllerRef;

ControllerUsecase::ControllerUsecase(std::shared_ptr<ResourceOrchestrator> orch)
    : orch(orch), cxStore(orch->GetCxStore()), client(orch->GetSyncAPI()) {}

std::map<uint64_t, ControllerRef> ControllerUsecase::GetMap() const {
  return cxStore->Map();
}

std::vector<ControllerRef> ControllerUsecase::GetList() const {
  return cxStore->List();
}

std::vector<ControllerRef> ControllerUsecase::GetSortedList(const ControllerLess& sortFunc) const {
  std::vector<ControllerRef> list = cxStore->List();
  // Controllers that compare equal keep the store's order. `sortFunc` must be a strict weak
  // ordering, so false for equal elements; only the local list is reordered.
  std::stable_sort(list.begin(), list.end(), sortFunc);
  return list;
}

common::Result<ControllerRef> ControllerUsecase::GetDetail(uint64_t uuid) const {
  return cxStore->Find(uuid);
}

Error ControllerUsecase::change(const services::Context& ctx, uint64_t uuid,
                                const std::function<Error(int id)>& call) {
  // An unknown uuid ends here, before anything is marked. `marks` is released after waitRefresh
  // returns, so the controller stays busy until the wait is over.
  auto [cx, err] = cxStore->Find(uuid);
  if (err) return err;
  BusyMarks marks;
  if (Error markErr = marks.Mark(cxStore, uuid)) return markErr;
  if (Error callErr = call(cx->Id)) return callErr;
  return waitRefresh(*orch, ctx, {common::TOLVA_CX});
}

Error ControllerUsecase::Enable(const services::Context& ctx, uint64_t uuid) {
  // Capturing by reference is fine because `change` runs the lambda before it returns and does not
  // store it.
  return change(ctx, uuid, [&](int id) { return client->EnableController(ctx, id); });
}

Error ControllerUsecase::Disable(const services::Context& ctx, uint64_t uuid, bool force) {
  return change(ctx, uuid, [&](int id) { return client->DisableController(ctx, id, force); });
}

Error ControllerUsecase::Replace(const services::Context& ctx, uint64_t uuid) {
  return change(ctx, uuid, [&](int id) { return client->ReplaceController(ctx, id); });
}

Error ControllerUsecase::Delete(const services::Context& ctx, uint64_t uuid) {
  return change(ctx, uuid, [&](int id) { return client->DeleteController(ctx, id); });
}

}  // namespace tolvamgr::usecases

/*
 * Serves export targets from the store as they are, with nothing attached, and hands creation and
 * deletion to the engine client. A client error returns at once, so the refresh wait and any
 * lookup after it run only when the call succeeds. Deletion resolves the uuid first, since the
 * client takes the engine's id.
 */
#include "mgr/internal/usecases/export_target_usecase.h"

#include <algorithm>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/usecases/busy_marks.h"
#include "mgr/internal/usecases/wait_refresh.h"

namespace tolvamgr::usecases {

using common::Error;
using entity::ExportTargetRef;

ExportTargetUsecase::ExportTargetUsecase(std::shared_ptr<ResourceOrchestrator> orch)
    : orch(orch), client(orch->GetSyncAPI()), etStore(orch->GetEtStore()) {}

std::vector<ExportTargetRef> ExportTargetUsecase::GetList() const {
  return etStore->List();
}

std::vector<ExportTargetRef> ExportTargetUsecase::GetSortedList(
    const ExportTargetLess& sortFunc) const {
  std::vector<ExportTargetRef> list = etStore->List();
  std::stable_sort(list.begin(), list.end(), sortFunc);
  return list;
}

common::Result<ExportTargetRef> ExportTargetUsecase::GetDetail(uint64_t uuid) const {
  return etStore->Find(uuid);
}

common::Result<ExportTargetRef> ExportTargetUsecase::Create(
    const services::Context& ctx, const std::string& iface, const std::string& ip,
    common::ETTransType transType, common::ETAddrFam addrFam, const std::string& serviceId) {
  auto [uuid, err] = client->CreateExportTarget(ctx, iface, ip, transType, addrFam, serviceId);
  if (err) return {nullptr, err};
  if (Error waitErr = waitRefresh(*orch, ctx, {common::TOLVA_ET})) return {nullptr, waitErr};
  // Looked up only after the refresh; a target still missing returns the store's error.
  auto found = etStore->Find(uuid);
  if (found.err) log::Debugf("[RAID] target et not found, please check");
  return found;
}

Error ExportTargetUsecase::Delete(const services::Context& ctx, uint64_t uuid, bool force) {
  auto [et, err] = etStore->Find(uuid);
  if (err) return err;
  BusyMarks marks;
  // Follows the lookup, so an unknown uuid returns unmarked, and is held until the wait ends.
  if (Error markErr = marks.Mark(etStore, uuid)) return markErr;
  if (Error callErr = client->DeleteExportTarget(ctx, et->Id, force)) return callErr;
  return waitRefresh(*orch, ctx, {common::TOLVA_ET});
}

}  // namespace tolvamgr::usecases

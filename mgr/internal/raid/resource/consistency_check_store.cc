/*
 * Turns the engine's consistency-check report into one shared record and holds it in a single row
 * guarded by a mutex. Update parses a report, compares it with the row and replaces the row's
 * content only when something differs; the notifier is told once the lock is released. Get, the
 * two busy marks and Dispose take the same lock, so none of them meets a half-made change.
 */
#include "mgr/internal/raid/resource/consistency_check_store.h"

#include "mgr/internal/raid/resource/entity_equal.h"

namespace tolvamgr::raid::resource {

namespace {

entity::ConsistencyCheckTaskRef ParseTask(const quorvex::ConsistencyCheckTask& record) {
  auto task = std::make_shared<entity::ConsistencyCheckTask>();
  task->Running = record.Running;
  task->Manual = record.Manual;
  task->CxId = record.CtlrID;
  task->CxUuid = record.CtlrUUID;
  task->StartedEpoch = static_cast<uint64_t>(record.StartedEpoch);
  task->EndEpoch = static_cast<uint64_t>(record.EndEpoch);
  task->Policy = static_cast<common::ConsistencyCheckPolicy>(record.Policy);
  task->CurIdx = record.CurIdx;
  for (const auto& sub : record.SubTasks) {
    entity::ConsistencyCheckSubTask out;
    out.CurPos = sub.CurPos;
    out.EndPos = sub.EndPos;
    out.StartedEpoch = static_cast<uint64_t>(sub.StartedEpoch);
    out.EndEpoch = static_cast<uint64_t>(sub.EndEpoch);
    out.Aborted = sub.Aborted;
    out.NrCcErrors = static_cast<int>(sub.NrCCErrors);
    out.NrIcErrors = static_cast<int>(sub.NrICErrors);
    out.DgId = sub.DGID;
    out.DgUuid = sub.DGUUID;
    task->SubTasks.push_back(out);
  }
  return task;
}

}  // namespace

entity::ConsistencyCheckDetailRef parseConsistencyCheck(const quorvex::ConsistencyCheckInfo& info) {
  auto cc = std::make_shared<entity::ConsistencyCheckDetailEntity>();
  cc->ScheduleMode = static_cast<common::ConsistencyCheckScheduleMode>(info.Setting.ScheduleMode);
  cc->ScheduleBaseEpoch = static_cast<uint64_t>(info.Setting.ScheduleBaseEpoch);
  cc->NextScheduleEpoch = static_cast<uint64_t>(info.Setting.NextScheduleEpoch);
  cc->Policy = static_cast<common::ConsistencyCheckPolicy>(info.Setting.CCPolicy);
  cc->ExcludedDgIds.assign(info.Setting.ExcludedDGs.begin(), info.Setting.ExcludedDGs.end());
  cc->ExcludedDgUuids.assign(info.Setting.ExcludedDGUUIDs.begin(),
                             info.Setting.ExcludedDGUUIDs.end());
  entity::CcTasksById byId;
  entity::CcTasksByUuid byUuid;
  // The engine's own map key is ignored: tasks are indexed again by the controller id and uuid
  // they carry. Both maps point to the same task object. If two tasks carry one id, the later
  // replaces the earlier in the id map.
  for (const auto& [key, record] : info.CurTasks) {
    entity::ConsistencyCheckTaskRef task = ParseTask(record);
    byId[static_cast<uint32_t>(task->CxId)] = task;
    byUuid[task->CxUuid] = task;
    // One running task is enough to mark the whole check as running; an idle task after it does
    // not clear the flag.
    if (task->Running) cc->Running = true;
  }
  cc->CurIdTasks = std::move(byId);
  cc->CurUuidTasks = std::move(byUuid);
  return cc;
}

// Only the notifier's address is kept, so the notifier has to outlive the store.
ConsistencyCheckStore::ConsistencyCheckStore(notifier::Notifier& notifier)
    : notifier_(&notifier), data_(EmptyRow()) {}

std::shared_ptr<ConsistencyCheckStore::Row> ConsistencyCheckStore::EmptyRow() {
  return NewEntityRow(std::make_shared<entity::ConsistencyCheckDetailEntity>());
}

entity::ConsistencyCheckDetailRef ConsistencyCheckStore::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_->Get();
}

bool ConsistencyCheckStore::Update(const quorvex::ConsistencyCheckInfo& info) {
  {
    // Comparing and replacing happen under one lock, so no other update or Dispose can slip in
    // between. The block ends before the notification, so a listener that calls Get from it does
    // not wait on a mutex its own thread holds.
    std::lock_guard<std::mutex> lock(mu_);
    entity::ConsistencyCheckDetailRef parsed = parseConsistencyCheck(info);
    if (!data_->IsDifferentWith(parsed, cmpFunc<entity::ConsistencyCheckDetailEntity>)) {
      return false;
    }
    data_->Update(std::move(parsed));
  }
  notifier_->NotifyResourceChanged(common::TOLVA_CC);
  return true;
}

common::Error ConsistencyCheckStore::MarkBusy() {
  std::lock_guard<std::mutex> lock(mu_);
  return data_->SetProgressingState(true);
}

common::Error ConsistencyCheckStore::UnmarkBusy() {
  std::lock_guard<std::mutex> lock(mu_);
  return data_->SetProgressingState(false);
}

void ConsistencyCheckStore::Dispose() {
  std::lock_guard<std::mutex> lock(mu_);
  // Nothing is announced here; the next Update does that.
  data_ = EmptyRow();
}

}  // namespace tolvamgr::raid::resource

/*
 * Each call asks the service for the check manager first and answers an internal error when there
 * is none. The calls that change something take a snapshot of the configuration, let the manager
 * make the change and then save it through one shared helper, which makes the manager reload if
 * the save fails. Starting and stopping a check also relaunch the GPU kernels, but only once the
 * save has succeeded. Describing reads the manager and the drive groups and saves nothing.
 */
#include "engine/api/cc_operations.h"

#include "engine/api/config_not_saved.h"

#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/host/cc_manager.h"
#include "engine/host/config_store.h"
#include "engine/raid/drive_group.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// Enum fields keep numbers the enumeration does not know, so the handlers compare against these
// bounds themselves. A value added behind the last one is refused until the bound moves with it.
constexpr int32_t kLastScheduleMode = tvapi::CCS_MONTHLY;
constexpr int32_t kLastPolicy = tvapi::CCP_AUTO_FIX;

Status NoManager() {
  spdlog::error("CC manager is not available");
  return Status(StatusCode::kInternal, "CC manager is not available");
}

Status Refuse(StatusCode code, const std::string& text) {
  spdlog::error("{}", text);
  return Status(code, text);
}

// The save of a change of the manager's. When it fails the record is back
// as saved, and the manager takes its setting and task from it again.
Status Saved(CCService& service, CCManager& manager, const ConfigSnapshot& before) {
  // The reload has to come after the save call, because it is the failed save that puts the old
  // record back for the manager to read.
  if (service.save_config_and_notify(before) == 0) return Status();
  manager.Reload();
  return ConfigNotSaved();
}

}  // namespace

Status CCOperations::CCDescribe(const tvapi::Void& /*request*/, tvapi::CCDescribeReply* reply) {
  CCManager* manager = service_.cc_manager();
  if (manager == nullptr) return NoManager();
  reply->set_schedule_mode(static_cast<tvapi::CCScheduleMode>(manager->schedule_mode()));
  reply->set_schedule_base_epoch(manager->base_epoch());
  for (uint32_t id : manager->excluded_dgs()) reply->add_excluded_dgs(id);
  reply->set_cc_policy(static_cast<tvapi::CCPolicy>(manager->policy()));
  reply->set_next_schedule_epoch(manager->NextScheduleEpoch());
  // A copy, so the group identifiers can be filled in for the answer without touching the
  // manager's task. It goes out under key 0 even when no check runs.
  tvapi::CCTask task = manager->current_task();
  const auto& groups = service_.drive_groups();
  for (tvapi::CCSubTask& sub : *task.mutable_sub_tasks()) {
    auto group = groups.find(static_cast<int32_t>(sub.dg_id()));
    // A group named by the task but absent from the map keeps its entry, just without a uuid.
    if (group != groups.end()) sub.set_dg_uuid(group->second->uuid());
  }
  (*reply->mutable_cur_tasks())[0] = task;
  return Status();
}

Status CCOperations::CCSetScheduleMode(const tvapi::CCSetScheduleModeRequest& request,
                                       tvapi::Void* /*reply*/) {
  CCManager* manager = service_.cc_manager();
  if (manager == nullptr) return NoManager();
  // An unknown mode would be stored, reach the scheduler and be described
  // back as if it meant something.
  const int32_t mode = request.mode();
  if (mode < tvapi::CCS_OFF || mode > kLastScheduleMode)
    return Refuse(StatusCode::kInvalidArgument,
                  "Unknown CC schedule mode: " + std::to_string(mode));
  // Taken before the manager call, since the manager's change reaches the configuration that a
  // failed save must restore.
  const ConfigSnapshot before(service_.config());
  manager->SetScheduleMode(mode, static_cast<int64_t>(request.base_epoch()));
  return Saved(service_, *manager, before);
}

Status CCOperations::CCSetPolicy(const tvapi::CCSetPolicyRequest& request, tvapi::Void* /*reply*/) {
  CCManager* manager = service_.cc_manager();
  if (manager == nullptr) return NoManager();
  // The policy ends up in the drive group's GPU record.
  const int32_t policy = request.policy();
  if (policy < tvapi::CCP_NONE || policy > kLastPolicy)
    return Refuse(StatusCode::kInvalidArgument, "Unknown CC policy: " + std::to_string(policy));
  const ConfigSnapshot before(service_.config());
  manager->SetPolicy(policy);
  return Saved(service_, *manager, before);
}

Status CCOperations::CCSetExcludedDGs(const tvapi::CCSetExcludedDGsRequest& request,
                                      tvapi::Void* /*reply*/) {
  CCManager* manager = service_.cc_manager();
  if (manager == nullptr) return NoManager();
  const ConfigSnapshot before(service_.config());
  // The set drops duplicates and sorts: 2, 2, 0 becomes 0, 2. The ids are not compared with the
  // existing groups here.
  manager->SetExcludedDGs(std::set<uint32_t>(request.dg_ids().begin(), request.dg_ids().end()));
  return Saved(service_, *manager, before);
}

Status CCOperations::CCStartManualTask(const tvapi::CCStartManualTaskRequest& request,
                                       tvapi::Void* /*reply*/) {
  CCManager* manager = service_.cc_manager();
  if (manager == nullptr) return NoManager();
  const int32_t policy = request.policy();
  if (policy < tvapi::CCP_NONE || policy > kLastPolicy)
    return Refuse(StatusCode::kInvalidArgument, "Unknown CC policy: " + std::to_string(policy));
  // An empty set leaves the choice of groups to the manager.
  const std::set<uint32_t> dg_ids(request.dg_ids().begin(), request.dg_ids().end());
  const ConfigSnapshot before(service_.config());
  int result = manager->StartManualTask(dg_ids, policy, service_.drive_groups());
  // Both refusals return before the save, so a start that did not happen writes no configuration.
  if (result == -16)
    return Refuse(StatusCode::kAlreadyExists,
                  "Failed to start manual CC: Another CC task is running.");
  if (result == -2)
    return Refuse(StatusCode::kNotFound, "Failed to start manual CC: No suitable DGs for CC.");
  if (Status saved = Saved(service_, *manager, before); !saved.ok()) return saved;
  // Relaunched last, so a start whose save failed returns without disturbing the kernels. The call
  // waits for the relaunch, so the answer comes after it.
  service_.restart_gpu_kernels();
  return Status();
}

Status CCOperations::CCStopCurrentTask(const tvapi::Void& /*request*/, tvapi::Void* /*reply*/) {
  CCManager* manager = service_.cc_manager();
  if (manager == nullptr) return NoManager();
  const ConfigSnapshot before(service_.config());
  // Any negative result is answered as no running check, and nothing is saved or relaunched.
  if (manager->StopCurrentTask() < 0)
    return Refuse(StatusCode::kNotFound, "Failed to stop current CC: No running CC task.");
  if (Status saved = Saved(service_, *manager, before); !saved.ok()) return saved;
  service_.restart_gpu_kernels();
  return Status();
}

}  // namespace tolva

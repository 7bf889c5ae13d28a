// Consistency-check routes for outside callers: the current check tasks, the settings, a
// manual start, stopping the running check, and changing schedule, policy or the drive groups
// left out. A change is a task on the task manager, which the request waits for.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_CONSISTENCY_CHECK_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_CONSISTENCY_CHECK_HANDLER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/usecases/consistency_check_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"

namespace tolvamgr::api::external::raid {

// The manager's view of the check setting (the consistency-check service's GetSetting).
using CcSettingSource = std::function<::tolvamgr::common::ConsistencyCheckSetting()>;

class ConsistencyCheckHandler {
 public:
  // An empty `setting` leaves GET /consistency_check/config answering that it is not built.
  ConsistencyCheckHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                          CcSettingSource setting, task::TaskAdder& taskMgr);

  // GET /api/v1/consistency_check/tasks
  void GetCcTaskWin(httpserver::HttpContext& ctx);
  // POST /api/v1/consistency_check/tasks {"dg_uuids": [...], "policy": "auto_fix"}
  void StartCcManualTask(httpserver::HttpContext& ctx);
  // DELETE /api/v1/consistency_check/tasks
  void StopCcCurrentTask(httpserver::HttpContext& ctx);
  // GET /api/v1/consistency_check/config
  void GetCcSetting(httpserver::HttpContext& ctx);
  // PUT /api/v1/consistency_check/config/schedule {"mode": "daily", "base_epoch": seconds}
  void SetCcConfigSchedule(httpserver::HttpContext& ctx);
  // PUT /api/v1/consistency_check/config/policy {"policy": "stop_on_error" | "auto_fix"}
  void SetCcConfigPolicy(httpserver::HttpContext& ctx);
  // PUT /api/v1/consistency_check/config/excluded_dgs {"dg_uuids": [...]}; [] clears.
  void SetCcConfigExcludedDgs(httpserver::HttpContext& ctx);

 private:
  // One record per drive group of every current check task.
  std::vector<::tolvamgr::common::ConsistencyCheckTaskRecord> getTaskRecord() const;
  void runAndAnswer(httpserver::HttpContext& ctx, std::shared_ptr<task::taskAction> action);
  // Every text parsed as a drive group's uuid into `out`, in order; a text that is none is
  // answered 400 at once, a known group whose `refusal` is not 0 is answered with that code at
  // once, and unknown groups 1400 once all are read. False once answered.
  bool lookUpDgs(
      httpserver::HttpContext& ctx, const std::vector<std::string>& texts,
      const std::function<::tolvamgr::common::StatusCode(const entity::DriveGroupEntity&)>& refusal,
      std::vector<uint64_t>& out);

  std::shared_ptr<usecases::ConsistencyCheckUsecase> ccUsecase_;
  usecases::DriveGroupUsecase dgUsecase_;
  CcSettingSource setting_;
  task::TaskAdder& taskMgr_;
};

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_CONSISTENCY_CHECK_HANDLER_H_

// The consistency-check reads of the web API: the task of every drive group, the schedule
// setting, the drive groups a manual check or the exclusion list may pick, and the reports
// with their filter options.
#ifndef TOLVA_MGR_API_WEB_RAID_CC_READ_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_CC_READ_HANDLER_H_

#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/raid/cc_records.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::api::web::raid {

class ConsistencyCheckReadHandler {
 public:
  ConsistencyCheckReadHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                              std::shared_ptr<ConsistencyCheckRecords> records);

  void GetCcTask(httpserver::HttpContext& ctx);
  void GetCcSetting(httpserver::HttpContext& ctx);
  void GetCcManualTaskCandidates(httpserver::HttpContext& ctx);
  void GetCcExcludeDGCandidates(httpserver::HttpContext& ctx);
  void GetReport(httpserver::HttpContext& ctx);
  void CcReportListFilterOptions(httpserver::HttpContext& ctx);

 private:
  void AnswerCandidates(httpserver::HttpContext& ctx, bool forExclusion);

  usecases::DriveGroupUsecase dgUsecase_;
  std::shared_ptr<ConsistencyCheckRecords> records_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_CC_READ_HANDLER_H_

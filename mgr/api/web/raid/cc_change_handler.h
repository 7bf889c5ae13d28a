// Starting a manual consistency check, stopping the running one and changing the schedule
// settings. Each change is checked here and runs as one task.
#ifndef TOLVA_MGR_API_WEB_RAID_CC_CHANGE_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_CC_CHANGE_HANDLER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/api/web/raid/change_deps.h"
#include "mgr/internal/usecases/consistency_check_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"

namespace tolvamgr::api::web::raid {

struct CcStartManualTaskRequest {
  std::vector<std::string> DgUuids;
  std::string Policy;
  static const respond::RecordInfo& Describe();
};
struct CcUpdateSettingRequest {
  std::string Mode;
  uint64_t BaseEpoch = 0;  // Unix seconds
  std::string Policy;
  std::vector<std::string> ExcludedDgUuids;
  static const respond::RecordInfo& Describe();
};

class ConsistencyCheckChangeHandler {
 public:
  explicit ConsistencyCheckChangeHandler(const ChangeDeps& deps);

  void StartCcManualTask(httpserver::HttpContext& ctx);
  void StopCcCurrentTask(httpserver::HttpContext& ctx);
  void UpdateCcSetting(httpserver::HttpContext& ctx);

 private:
  std::shared_ptr<task::TaskAdder> tasks_;
  std::shared_ptr<task::SpecificTimeScheduleSetter> ccSchedule_;
  std::function<uint64_t()> now_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  std::shared_ptr<usecases::ConsistencyCheckUsecase> ccUsecase_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_CC_CHANGE_HANDLER_H_

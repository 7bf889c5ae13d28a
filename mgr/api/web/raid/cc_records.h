// What the consistency-check reads take from the consistency-check service: its setting, the
// task record of every drive group and the reports, and the adapter over the service itself.
#ifndef TOLVA_MGR_API_WEB_RAID_CC_RECORDS_H_
#define TOLVA_MGR_API_WEB_RAID_CC_RECORDS_H_

#include <memory>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"

namespace tolvamgr::api::web::raid {

class ConsistencyCheckRecords {
 public:
  virtual ~ConsistencyCheckRecords() = default;
  virtual ::tolvamgr::common::ConsistencyCheckSetting GetSetting() = 0;
  virtual std::vector<::tolvamgr::common::ConsistencyCheckTaskRecord> GetTasks() = 0;
  virtual ::tolvamgr::common::Result<std::vector<::tolvamgr::common::ConsistencyCheckReport>>
  GetReports() = 0;
};

template <typename Service>
class CcRecordsOver : public ConsistencyCheckRecords {
 public:
  explicit CcRecordsOver(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  ::tolvamgr::common::ConsistencyCheckSetting GetSetting() override {
    return service_->GetSetting();
  }
  std::vector<::tolvamgr::common::ConsistencyCheckTaskRecord> GetTasks() override {
    return service_->GetTasks();
  }
  ::tolvamgr::common::Result<std::vector<::tolvamgr::common::ConsistencyCheckReport>> GetReports()
      override {
    return service_->GetReports();
  }

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_CC_RECORDS_H_

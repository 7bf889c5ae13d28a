// The consistency-check service keeps the manager's record of the CC setting, of the last
// finished check of every drive group and of the CC reports (cc_info of the configuration
// file) in step with the engine's CC state; it starts the specific-time check, the one
// schedule the engine does not keep, as a queued task; and it turns the stored CC events into
// reports. It runs under the engine status check and listens to resource_changed.
//
// Built at start-up:
//   auto cc = std::make_shared<ConsistencyCheckService>(
//       std::make_shared<TaskManagerOver<task::TaskManager>>(taskManager),
//       std::make_shared<ConfigOver<mgrconfig::MGRConfig>>(mgrConfig),
//       std::make_shared<EventsOver<event::EventManager>>(eventManager),
//       std::make_shared<NotifierOver>(notifier::Global()),
//       usecases::NewResourceOrchestrator(orchestrator));
//   notifier::Global().Listen(cc, {common::NT_RESOURCE_CHANGED});
#ifndef TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_CONSISTENCY_CHECK_SERVICE_H_
#define TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_CONSISTENCY_CHECK_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/entity/consistency_check.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/services/consistencycheck/collaborators.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/services/service_base.h"
#include "mgr/internal/task/usecase_views.h"
#include "mgr/internal/usecases/consistency_check_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::services::consistencycheck {

inline constexpr char kServiceName[] = "ConsistencyCheckService";
inline constexpr size_t kNotifyQueueSize = 5;
inline constexpr size_t kMaxReports = 20;

// The schedule check's period and clock; tests set their own.
struct CCServiceOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
  std::function<uint64_t()> now_seconds;  // Unix seconds; the clock by default
};

// Whether `stored` (a drive group's record of its last finished check) changed by the
// finished sub-tasks of the engine's state; the error count alone is no change.
bool refreshTasks(std::map<int, common::ConsistencyCheckTaskRecord>& stored,
                  const entity::ConsistencyCheckDetailEntity& state);

class ConsistencyCheckService : public ServiceBase,
                                public notifier::Listener,
                                public task::SpecificTimeScheduleSetter {
 public:
  ConsistencyCheckService(std::shared_ptr<TaskManager> taskMgr,
                          std::shared_ptr<ConsistencyCheckConfig> consistencyCheckConfig,
                          std::shared_ptr<EventManager> eventManager,
                          std::shared_ptr<ResourceNotifier> resourceNotifier,
                          std::shared_ptr<usecases::ResourceOrchestrator> orchestrator,
                          CCServiceOptions options = {});

  // The queue of deliveries while the service runs; none otherwise.
  std::shared_ptr<notifier::ContentChan> ReceiveChan() override;

  common::ConsistencyCheckSetting GetSetting();
  // Stores mode and base epoch with Executed cleared and announces cc; never fails.
  common::Error SetScheduleSetting(common::ConsistencyCheckScheduleMode mode,
                                   uint64_t baseEpoch) override;
  std::vector<common::ConsistencyCheckTaskRecord> GetTasks();
  common::Result<std::vector<common::ConsistencyCheckReport>> GetReports();

  // The checks of the run loop, one at a time on its task.
  void doTaskCheck();
  void doScheduleCheck();
  void doEventCheck();
  void doResourceCheck(const notifier::NotifyContent& content);

 private:
  void doRun(const Context& ctx);
  // Requires confMu_.
  void submitSpecificTimeTask(const entity::ConsistencyCheckDetailEntity& state);
  uint64_t nowSeconds() const;

  std::vector<std::string> evnetNamesForQuery_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  std::shared_ptr<usecases::ConsistencyCheckUsecase> ccUsecase_;
  const std::shared_ptr<TaskManager> taskMgr_;
  const std::shared_ptr<ConsistencyCheckConfig> consistencyCheckConfig_;
  const std::shared_ptr<EventManager> eventManager_;
  const std::shared_ptr<ResourceNotifier> resourceNotifier_;
  const CCServiceOptions options_;

  std::mutex chMu_;  // guards notifyCh_
  std::shared_ptr<notifier::ContentChan> notifyCh_;
  std::mutex confMu_;  // serialises the read-modify-write sequences on cc_info
};

}  // namespace tolvamgr::services::consistencycheck

#endif  // TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_CONSISTENCY_CHECK_SERVICE_H_

// What the RAID change handlers are built over: the one resource orchestrator, the host
// facts some prechecks read, the task manager that runs every change and the records the
// consistency-check reads show.
#ifndef TOLVA_MGR_API_WEB_RAID_CHANGE_DEPS_H_
#define TOLVA_MGR_API_WEB_RAID_CHANGE_DEPS_H_

#include <cstdint>
#include <functional>
#include <memory>

// First: the answers and lists read "common" as the manager's own namespace.
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/raid/cc_records.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/task/usecase_views.h"
#include "mgr/internal/usecases/host_info.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::api::web::raid {

namespace core = ::tolvamgr::common;

struct ChangeDeps {
  std::shared_ptr<usecases::ResourceOrchestrator> orch;
  std::shared_ptr<const usecases::HostInfo> host;  // may be null: no MD drive checks then
  std::shared_ptr<task::TaskAdder> tasks;
  // The consistency-check service, which runs a specific-time check itself.
  std::shared_ptr<task::SpecificTimeScheduleSetter> ccSchedule;
  // Unix seconds; the system clock when empty.
  std::function<uint64_t()> nowSeconds;
  // The consistency-check service's records; without them the check reads are not mounted.
  std::shared_ptr<ConsistencyCheckRecords> ccRecords;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_CHANGE_DEPS_H_

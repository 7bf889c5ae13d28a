// What the consistency-check service uses of its neighbours, each through a view with only the
// calls it makes, and adapters over the manager's concrete parts.
#ifndef TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_COLLABORATORS_H_
#define TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_COLLABORATORS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/task/task.h"

namespace tolvamgr::services::consistencycheck {

// The cc_info record of the configuration file.
class ConsistencyCheckConfig {
 public:
  virtual ~ConsistencyCheckConfig() = default;
  virtual common::ConsistencyCheckInfo GetCCInfo() = 0;
  virtual void UpdateCCInfo(const common::ConsistencyCheckInfo& info) = 0;
};

// Where the specific-time check is queued.
class TaskManager {
 public:
  virtual ~TaskManager() = default;
  // The task id (from 1), or a lower number when nothing was queued.
  virtual int AddTask(std::shared_ptr<task::taskAction> action) = 0;
};

// The stored CC events.
class EventManager {
 public:
  virtual ~EventManager() = default;
  virtual common::Result<std::vector<common::Event>> GetEventsForCCReport(
      const std::vector<std::string>& names) = 0;
};

class ResourceNotifier {
 public:
  virtual ~ResourceNotifier() = default;
  virtual void NotifyResourceChanged(common::ResourceType type) = 0;
};

template <typename Conf>
class ConfigOver : public ConsistencyCheckConfig {
 public:
  explicit ConfigOver(std::shared_ptr<Conf> conf) : conf_(std::move(conf)) {}
  common::ConsistencyCheckInfo GetCCInfo() override { return conf_->GetCCInfo(); }
  void UpdateCCInfo(const common::ConsistencyCheckInfo& info) override {
    conf_->UpdateCCInfo(info);
  }

 private:
  std::shared_ptr<Conf> conf_;
};

template <typename Manager>
class TaskManagerOver : public TaskManager {
 public:
  explicit TaskManagerOver(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  int AddTask(std::shared_ptr<task::taskAction> action) override {
    return manager_->AddTask(std::move(action));
  }

 private:
  std::shared_ptr<Manager> manager_;
};

template <typename Events>
class EventsOver : public EventManager {
 public:
  explicit EventsOver(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  common::Result<std::vector<common::Event>> GetEventsForCCReport(
      const std::vector<std::string>& names) override {
    return events_->GetEventsForCCReport(names);
  }

 private:
  std::shared_ptr<Events> events_;
};

// The notifier; `notifier` outlives the view.
class NotifierOver : public ResourceNotifier {
 public:
  explicit NotifierOver(notifier::Notifier& notifier) : notifier_(notifier) {}
  void NotifyResourceChanged(common::ResourceType type) override {
    notifier_.NotifyResourceChanged(type);
  }

 private:
  notifier::Notifier& notifier_;
};

}  // namespace tolvamgr::services::consistencycheck

#endif  // TOLVA_MGR_INTERNAL_SERVICES_CONSISTENCYCHECK_COLLABORATORS_H_

// What the engine status check uses of its neighbours, each through a view with only the calls
// it makes: the engine (reachability and identity), the configuration file (the stored
// identity and the set-up flag) and the event history (emptied on a new identity). Adapters
// over the manager's concrete parts follow each view.
#ifndef TOLVA_MGR_INTERNAL_SERVICES_STATUSCHECK_COLLABORATORS_H_
#define TOLVA_MGR_INTERNAL_SERVICES_STATUSCHECK_COLLABORATORS_H_

#include <memory>
#include <string>
#include <utility>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::services::statuscheck {

// The engine.
class QUORVEXChecker {
 public:
  virtual ~QUORVEXChecker() = default;
  // None when the engine answered under `ctx`.
  virtual common::Error Ping(const Context& ctx) = 0;
  // The two halves of the identity of the engine's configuration.
  virtual common::Result<quorvex::EngineUUID> GetUUID(const Context& ctx) = 0;
};

// The configuration file: the identity last seen and the set-up flag.
class MGRConfigStore {
 public:
  virtual ~MGRConfigStore() = default;
  virtual std::string GetQUORVEXUUID() = 0;
  virtual common::Error SetQUORVEXUUID(const std::string& uuid) = 0;
  virtual bool IsSetup() = 0;
  virtual void Setup() = 0;
  virtual void UndoSetup() = 0;
};

// The event history.
class EventManager {
 public:
  virtual ~EventManager() = default;
  virtual void DeleteAllEvents() = 0;
};

// The checker over a repository with Ping and GetUUID (the common repository).
template <typename Repo>
class RepoChecker : public QUORVEXChecker {
 public:
  explicit RepoChecker(Repo repo) : repo_(std::move(repo)) {}
  common::Error Ping(const Context& ctx) override { return repo_.Ping(ctx); }
  common::Result<quorvex::EngineUUID> GetUUID(const Context& ctx) override {
    return repo_.GetUUID(ctx);
  }

 private:
  Repo repo_;
};

// The store over the configuration file (MGRConfig).
template <typename Conf>
class ConfStore : public MGRConfigStore {
 public:
  explicit ConfStore(std::shared_ptr<Conf> conf) : conf_(std::move(conf)) {}
  std::string GetQUORVEXUUID() override { return conf_->GetQUORVEXUUID(); }
  common::Error SetQUORVEXUUID(const std::string& uuid) override {
    return conf_->SetQUORVEXUUID(uuid);
  }
  bool IsSetup() override { return conf_->IsSetup(); }
  void Setup() override { conf_->Setup(); }
  void UndoSetup() override { conf_->UndoSetup(); }

 private:
  std::shared_ptr<Conf> conf_;
};

// The view over the event manager.
template <typename Events>
class EventsView : public EventManager {
 public:
  explicit EventsView(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  void DeleteAllEvents() override { events_->DeleteAllEvents(); }

 private:
  std::shared_ptr<Events> events_;
};

}  // namespace tolvamgr::services::statuscheck

#endif  // TOLVA_MGR_INTERNAL_SERVICES_STATUSCHECK_COLLABORATORS_H_

// One queued RAID change: the action it runs, and what callers may read of it while and after
// it runs. A task runs at most once; its end (completed or failed) is final, and every waiter
// wakes when it comes.
#ifndef TOLVA_MGR_INTERNAL_TASK_TASK_H_
#define TOLVA_MGR_INTERNAL_TASK_TASK_H_

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/chan/signal.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::task {

using TimePoint = std::chrono::system_clock::time_point;
using EventParams = std::map<std::string, std::string>;

// Where an action records its task-result event (the event manager, in the service).
class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual void LogEvent(uint64_t code, const EventParams& params) = 0;
};

// A recorder that hands each event to `logEvent`: how a part that records events under
// another shape (the event manager) serves the tasks.
std::shared_ptr<EventRecorder> RecorderOf(
    std::function<void(uint64_t code, const EventParams& params)> logEvent);

// The token an action runs under, with the collaborators it may use. It is also what the
// action passes to the use cases for cancellation, so a use case that waits stops when the
// task's token ends.
class TaskCtx : public services::Context {
 public:
  TaskCtx(services::Context token, const log::LoggerProvider* logger, EventRecorder* event,
          notifier::Notifier* notifier)
      : services::Context(std::move(token)), logger_(logger), event_(event), notifier_(notifier) {}

  EventRecorder& Event() const { return *event_; }
  const log::LoggerProvider& Logger() const { return *logger_; }
  notifier::Notifier& Notifier() const { return *notifier_; }

 private:
  const log::LoggerProvider* logger_;
  EventRecorder* event_;
  notifier::Notifier* notifier_;
};

// The value of an action that gives none.
struct Empty {};

// An action that ends with an error or none.
class taskAction {
 public:
  virtual ~taskAction() = default;
  virtual common::Error Execute(const TaskCtx& ctx) = 0;
  virtual std::string Name() const = 0;
  // The action's request fields, as the audit log's "params" shows them.
  virtual nlohmann::ordered_json MarshalJSON() const = 0;
};

// An action that also gives a value (the created entity); the value is handed on also beside
// an error.
template <typename T>
class resultTaskAction {
 public:
  virtual ~resultTaskAction() = default;
  virtual common::Result<T> Execute(const TaskCtx& ctx) = 0;
  virtual std::string Name() const = 0;
  virtual nlohmann::ordered_json MarshalJSON() const = 0;
};

using AnyAction = resultTaskAction<std::any>;

// A plain action seen as one that gives the empty value.
class TaskActionAdaptor : public AnyAction {
 public:
  explicit TaskActionAdaptor(std::shared_ptr<taskAction> origin) : Origin(std::move(origin)) {}
  common::Result<std::any> Execute(const TaskCtx& ctx) override {
    return {std::any(Empty{}), Origin->Execute(ctx)};
  }
  std::string Name() const override { return Origin->Name(); }
  nlohmann::ordered_json MarshalJSON() const override { return Origin->MarshalJSON(); }

  std::shared_ptr<taskAction> Origin;
};

// An action of a typed value seen as one of any value.
template <typename T>
class ResultTaskActionAdaptor : public AnyAction {
 public:
  explicit ResultTaskActionAdaptor(std::shared_ptr<resultTaskAction<T>> origin)
      : Origin(std::move(origin)) {}
  common::Result<std::any> Execute(const TaskCtx& ctx) override {
    auto [value, err] = Origin->Execute(ctx);
    return {std::any(std::move(value)), err};
  }
  std::string Name() const override { return Origin->Name(); }
  nlohmann::ordered_json MarshalJSON() const override { return Origin->MarshalJSON(); }

  std::shared_ptr<resultTaskAction<T>> Origin;
};

// What callers see of a task.
struct TaskDetail {
  uint32_t Id = 0;
  common::TaskStatus Status = common::TS_INIT;
  std::string ActionName;
  std::string Result;
  std::vector<std::string> Detail;  // never filled
  TimePoint CreatedAt;
  TimePoint FinishedAt;
};

// Keys "id", "status" (the number), "action_name", "message", "detail", "created_at" and
// "finished_at" (RFC 3339 times in UTC).
void to_json(nlohmann::json& j, const TaskDetail& detail);

class Task {
 public:
  Task(uint32_t id, std::shared_ptr<AnyAction> action, TimePoint createdAt);

  int GetId() const { return static_cast<int>(id_); }
  TaskDetail GetInfo() const;
  const AnyAction& Action() const { return *action_; }
  // Runs the action once; a task that has ended already does nothing and answers no error.
  // `now` gives the end time.
  common::Error Execute(const TaskCtx& ctx, const std::function<TimePoint()>& now);
  const chan::Signal& Done() const { return doneCh_; }
  // The value and the error the action ended with.
  std::pair<std::any, common::Error> GetData() const;

 private:
  // Requires mu_.
  void updateStatus(const TaskCtx& ctx, common::TaskStatus status, TimePoint now);

  const uint32_t id_;
  const std::shared_ptr<AnyAction> action_;
  const TimePoint createdAt_;
  chan::Signal doneCh_;

  mutable std::mutex mu_;
  common::TaskStatus status_ = common::TS_INIT;
  std::string result_;
  TimePoint finishedAt_{};
  std::any data_;
  common::Error err_;
  bool isDone_ = false;
  bool started_ = false;
};

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_TASK_H_

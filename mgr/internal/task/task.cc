/*
 * Runs a task's action once and publishes its state to other threads. Execute marks the task
 * running, calls the action without the lock, stores the outcome under the lock and then closes
 * the done signal; GetInfo and GetData take the same lock, so they see a consistent state at any
 * moment. Helpers adapt a plain function to an EventRecorder and write a task's details as JSON.
 */
#include "mgr/internal/task/task.h"

#include <ctime>

#include "mgr/internal/log/printf.h"

namespace tolvamgr::task {

namespace {

// logEvent_ is called without a check, so an empty function would make LogEvent throw
// std::bad_function_call.
class FuncRecorder : public EventRecorder {
 public:
  explicit FuncRecorder(std::function<void(uint64_t, const EventParams&)> logEvent)
      : logEvent_(std::move(logEvent)) {}
  void LogEvent(uint64_t code, const EventParams& params) override { logEvent_(code, params); }

 private:
  std::function<void(uint64_t, const EventParams&)> logEvent_;
};

// "2024-05-02T14:03:11.042000001Z"; whole seconds without a fraction.
std::string Rfc3339(TimePoint t) {
  auto since = t.time_since_epoch();
  // floor keeps the remainder non-negative before 1970 too: -0.5 s becomes second -1 plus
  // 500000000 ns, where a truncating cast would leave a negative fraction.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(text, n);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 42000000 ns becomes "042000000" and then "042".
    // The trimming loop ends because nanos is not zero.
    std::string fraction = log::Sprintf("%09d", static_cast<int64_t>(nanos));
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

}  // namespace

std::shared_ptr<EventRecorder> RecorderOf(
    std::function<void(uint64_t code, const EventParams& params)> logEvent) {
  return std::make_shared<FuncRecorder>(std::move(logEvent));
}

// A task that has not ended has a default FinishedAt, written as "1970-01-01T00:00:00Z".
void to_json(nlohmann::json& j, const TaskDetail& detail) {
  j = nlohmann::json{{"id", detail.Id},
                     {"status", static_cast<int>(detail.Status)},
                     {"action_name", detail.ActionName},
                     {"message", detail.Result},
                     {"detail", detail.Detail},
                     {"created_at", Rfc3339(detail.CreatedAt)},
                     {"finished_at", Rfc3339(detail.FinishedAt)}};
}

Task::Task(uint32_t id, std::shared_ptr<AnyAction> action, TimePoint createdAt)
    : id_(id), action_(std::move(action)), createdAt_(createdAt) {}

TaskDetail Task::GetInfo() const {
  std::lock_guard<std::mutex> lock(mu_);
  TaskDetail detail;
  detail.Id = id_;
  detail.Status = status_;
  detail.ActionName = action_->Name();
  detail.Result = result_;
  detail.CreatedAt = createdAt_;
  detail.FinishedAt = finishedAt_;
  return detail;
}

std::pair<std::any, common::Error> Task::GetData() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {data_, err_};
}

void Task::updateStatus(const TaskCtx& ctx, common::TaskStatus status, TimePoint now) {
  status_ = status;
  // Runs with mu_ held, so the notifier must not call back into this task's GetInfo or GetData on
  // the same thread. Readers on other threads wait for the lock and so also see finishedAt_.
  ctx.Notifier().NotifyResourceChanged(common::MGR_TASK);
  if (status >= common::TS_SUCCESS) finishedAt_ = now;
}

common::Error Task::Execute(const TaskCtx& ctx, const std::function<TimePoint()>& now) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A task runs once: a second Execute, while it runs or after it ended, does nothing.
    if (isDone_ || started_) return common::Error();
    started_ = true;
    ctx.Logger().Debugf("[Task] task %d starting", id_);
    updateStatus(ctx, common::TS_RUNNING, now());
  }

  // mu_ is free here, so callers can read the running state during a long action; started_ keeps a
  // second Execute out.
  auto [value, err] = action_->Execute(ctx);

  std::string result;
  common::TaskStatus status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // On an error data_ stays empty, even if the action returned a value beside it.
    if (err) {
      err_ = err;
      result_ = err.Message();
      updateStatus(ctx, common::TS_FAILED, now());
    } else {
      data_ = std::move(value);
      result_ = "Success";
      updateStatus(ctx, common::TS_SUCCESS, now());
    }
    isDone_ = true;
    result = result_;
    status = status_;
  }
  // Closed only after the outcome is stored, so a woken waiter finds the final data in GetData.
  doneCh_.Close();
  ctx.Logger().Debugf("[Task] task %d (%s) finished, state: %s, result: %s", id_, action_->Name(),
                      status, result);
  return err;
}

}  // namespace tolvamgr::task

// The request-side steps every RAID change handler shares: binding a body with its required
// members, answering a precheck's refusal, and queuing a task and answering its id.
#ifndef TOLVA_MGR_API_WEB_RAID_CHANGE_ANSWERS_H_
#define TOLVA_MGR_API_WEB_RAID_CHANGE_ANSWERS_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/raid/change_deps.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/task/task_manager.h"

namespace tolvamgr::api::web::raid {

using httpserver::HttpContext;

// The code of a request the handler cannot read or whose values it refuses, and the text of a
// body that does not decode.
inline constexpr core::StatusCode kBadRequest = 201;
inline constexpr char kInvalidBody[] = "invalid request body";

// A member the binder must find: present and not null (lists, records), or with `nonZero` a
// number other than 0.
struct Present {
  std::string_view key;
  std::string_view member;
  bool nonZero = false;
};

// The body decoded strictly into `out`, the required texts present and not empty, each of
// `present` there as its rule says. The binder's text on failure, empty on success.
std::string checkPresent(const HttpContext& ctx, std::string_view typeName,
                         std::initializer_list<Present> present);
template <respond::Described T>
std::string BindChange(const HttpContext& ctx, T& out, std::string_view typeName,
                       std::initializer_list<webcommon::Required> texts,
                       std::initializer_list<Present> present = {}) {
  std::string failure = webcommon::Bind(ctx, out, typeName, texts);
  if (failure.empty()) failure = checkPresent(ctx, typeName, present);
  return failure;
}

// Every item parsed as a uuid into `out`; at the first that isn't one, answers 201 with
// `invalidFormat` filled with the item and returns false.
bool ParseUuidsOrAnswer(HttpContext& ctx, const std::vector<std::string>& items,
                        const char* invalidFormat, std::vector<uint64_t>& out);

// A precheck's refusal: its code and its text (a failure without a code is a general one).
void AnswerRefusal(HttpContext& ctx, const core::Error& err);
// The same code with the empty text, as the routes that keep the check's reason to themselves.
void AnswerRefusalCode(HttpContext& ctx, const core::Error& err);

// Queues a task the caller need not wait for; -1 while the task manager is stopped.
int64_t Queue(task::TaskAdder& tasks, std::shared_ptr<task::taskAction> action);

// Answers the one id and tells the browsers.
void AnswerSubmitted(HttpContext& ctx, int64_t id, const std::string& notice);
// A precheck's refusal answered as AnswerRefusal does, or with none the change queued and
// its id answered.
void SubmitIfAllowed(HttpContext& ctx, const core::Error& refusal, task::TaskAdder& tasks,
                     std::shared_ptr<task::taskAction> change, const std::string& notice);
void AnswerSubmittedList(HttpContext& ctx, const std::vector<int64_t>& ids,
                         const std::string& notice);

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_CHANGE_ANSWERS_H_

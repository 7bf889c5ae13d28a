/*
 * Checks the members a change request must carry, parses its uuids and turns a precheck's outcome
 * into either an error answer or a queued task. Failures are answered on the context where they
 * are found, except in checkPresent, which returns a text for its caller to answer. On success a
 * task is queued first, because its id is what the answer carries, and the notice goes out after
 * the answer.
 */
#include "mgr/api/web/raid/change_answers.h"

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::raid {

std::string checkPresent(const HttpContext& ctx, std::string_view typeName,
                         std::initializer_list<Present> present) {
  if (present.size() == 0) return "";
  // Parsing doesn't throw: a malformed body gives a value that isn't an object, so the first
  // listed member is reported missing.
  respond::Json body = respond::Json::parse(ctx.Body(), nullptr, false);
  for (const Present& p : present) {
    auto it = body.is_object() ? body.find(std::string(p.key)) : body.end();
    bool missing = !body.is_object() || it == body.end() || it->is_null();
    // A number sent as text, such as "5", counts as missing just as 0 does.
    if (!missing && p.nonZero) missing = !it->is_number() || *it == 0;
    if (missing) {
      // Names the member, not its JSON key, and stops at the first one missing.
      return log::Sprintf(
          "Key: '%s.%s' Error:Field validation for '%s' failed on the 'required' tag", typeName,
          p.member, p.member);
    }
  }
  return "";
}

bool ParseUuidsOrAnswer(HttpContext& ctx, const std::vector<std::string>& items,
                        const char* invalidFormat, std::vector<uint64_t>& out) {
  for (const std::string& item : items) {
    auto [uuid, err] = core::ParseUint64(item);
    if (err) {
      respond::Error(ctx, kBadRequest, log::Sprintf(invalidFormat, item));
      return false;
    }
    // Items before a bad one stay in `out`: for "5", "x", "7" it holds 5 when false is returned,
    // so use it only after true.
    out.push_back(uuid);
  }
  return true;
}

void AnswerRefusal(HttpContext& ctx, const core::Error& err) {
  // The code comes from a StatusError if the error holds one; other failures get the general code.
  if (const auto* status = err.As<core::StatusError>()) {
    respond::Error(ctx, status->Code(), err.Message());
    return;
  }
  respond::Error(ctx, core::kGeneralErrorCode, err.Message());
}

void AnswerRefusalCode(HttpContext& ctx, const core::Error& err) {
  if (const auto* status = err.As<core::StatusError>()) {
    respond::Error(ctx, status->Code(), "");
    return;
  }
  respond::Error(ctx, core::kGeneralErrorCode, err.Message());
}

int64_t Queue(task::TaskAdder& tasks, std::shared_ptr<task::taskAction> action) {
  return tasks.AddTask(std::move(action));
}

void AnswerSubmitted(HttpContext& ctx, int64_t id, const std::string& notice) {
  respond::Submitted(ctx, id);
  webcommon::NotifyTaskSubmitted(notice);
}

void SubmitIfAllowed(HttpContext& ctx, const core::Error& refusal, task::TaskAdder& tasks,
                     std::shared_ptr<task::taskAction> change, const std::string& notice) {
  if (refusal) {
    AnswerRefusal(ctx, refusal);
    return;
  }
  AnswerSubmitted(ctx, Queue(tasks, std::move(change)), notice);
}

void AnswerSubmittedList(HttpContext& ctx, const std::vector<int64_t>& ids,
                         const std::string& notice) {
  respond::SubmittedList(ctx, ids);
  // One notice covers the whole list, however many ids it has.
  webcommon::NotifyTaskSubmitted(notice);
}

}  // namespace tolvamgr::api::web::raid

// An exchange over a body text that keeps the answer written to it, for the tests of the
// answers and of the handlers built on them.
#ifndef TOLVA_MGR_API_WEB_COMMON_RESPOND_TEST_EXCHANGE_H_
#define TOLVA_MGR_API_WEB_COMMON_RESPOND_TEST_EXCHANGE_H_

#include <optional>
#include <string>
#include <utility>

#include "mgr/api/web/common/respond/envelope.h"

namespace tolvamgr::api::web::respond {

class TestExchange : public Exchange {
 public:
  explicit TestExchange(std::string body = "") : body_(std::move(body)) {}
  const std::string& RequestBody() const override { return body_; }
  void Reply(Answer a) override { answer = std::move(a); }

  // The answer's body as JSON (null before an answer).
  Json Body() const { return answer ? Json::parse(answer->body) : Json(); }

  std::optional<Answer> answer;

 private:
  std::string body_;
};

}  // namespace tolvamgr::api::web::respond

#endif  // TOLVA_MGR_API_WEB_COMMON_RESPOND_TEST_EXCHANGE_H_

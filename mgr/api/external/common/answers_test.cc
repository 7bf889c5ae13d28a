/*
 * Runs each answer function on a fresh context and compares the status, the exact body text and
 * the content type with a table. Comparing text rather than parsed JSON also pins key order and
 * escaping. A separate death test covers data that is no object.
 */
#include "mgr/api/external/common/answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mgr/api/common/httpserver/beast_http_context.h"

namespace tolvamgr::api::external::extcommon {
namespace {

httpserver::BeastHttpContext NewContext() {
  httpserver::Request request{httpserver::http::verb::get, "/", 11};
  return httpserver::BeastHttpContext(std::move(request), "127.0.0.1",
                                      services::Context::Background());
}

struct AnswerCase {
  const char* name;
  std::function<void(httpserver::HttpContext&)> write;
  unsigned status;
  std::string body;
};

// The ReturnStatusError rows cover its branches: code 200 gives HTTP 500, 203 gives 400, 1400
// stays in the envelope without its text, and an error with no code falls back to HTTP 500.
TEST(AnswersTest, EveryAnswerHasItsStatusAndBody) {
  const AnswerCase cases[] = {
      {"empty data", [](auto& c) { Return(c, Json::object()); }, 200, R"({"code":0,"data":{}})"},
      {"data",
       [](auto& c) {
         // b stands before a on purpose: a Json type that sorts its keys would write a first and
         // fail this row.
         Return(c, Json{{"b", 1}, {"a", "x"}});
       },
       200, R"({"code":0,"data":{"b":1,"a":"x"}})"},
      {"empty list", [](auto& c) { ReturnList(c, {}); }, 200, R"({"code":0,"data":[]})"},
      {"list order kept",
       [](auto& c) {
         ReturnList(c, {Json{{"id", 2}}, Json{{"id", 1}}});
       },
       200, R"({"code":0,"data":[{"id":2},{"id":1}]})"},
      {"code", [](auto& c) { ReturnError(c, 402); }, 200, R"({"code":402,"data":{}})"},
      {"bad request escaped", [](auto& c) { ReturnBadRequest(c, "say \"no\"\n"); }, 400,
       R"("say \"no\"\n")"},
      {"invalid UTF-8 replaced",
       [](auto& c) {
         // The literal is split because b is a hex digit: written together, the escape would run
         // on as \xffb.
         ReturnInternalError(c,
                             "a\xff"
                             "b");
       },
       500,
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"unauthorized", [](auto& c) { ReturnUnauthorized(c, "token is invalided or expired"); }, 401,
       R"("token is invalided or expired")"},
      {"general failure",
       [](auto& c) { ReturnStatusError(c, common::NewStatusErrorWithMsg(200, "engine down")); },
       500, R"("engine down")"},
      {"busy",
       [](auto& c) { ReturnStatusError(c, common::NewStatusErrorWithMsg(203, "DG(7) is busy")); },
       400, R"("DG(7) is busy")"},
      {"other code drops its text",
       [](auto& c) { ReturnStatusError(c, common::NewStatusErrorWithMsg(1400, "secret detail")); },
       200, R"({"code":1400,"data":{}})"},
      {"plain error is a general failure",
       [](auto& c) { ReturnStatusError(c, common::NewError("disk I/O error")); }, 500,
       R"("disk I/O error")"},
  };
  for (const AnswerCase& tc : cases) {
    // A new context for each row keeps one answer's status and body out of the next.
    auto ctx = NewContext();
    tc.write(ctx);
    EXPECT_EQ(ctx.ResponseStatus(), tc.status) << tc.name;
    EXPECT_EQ(ctx.Res().body(), tc.body) << tc.name;
    EXPECT_EQ(std::string(httpserver::Std(ctx.Res()[httpserver::http::field::content_type])),
              "application/json; charset=utf-8")
        << tc.name;
  }
}

TEST(AnswersDeathTest, NonObjectDataEndsTheProcess) {
  // EXPECT_DEATH runs the block in a child process and matches its error output against the text,
  // so the test program itself goes on.
  EXPECT_DEATH(
      {
        auto ctx = NewContext();
        Return(ctx, Json::array());
      },
      "data type should be struct or map");
}

}  // namespace
}  // namespace tolvamgr::api::external::extcommon

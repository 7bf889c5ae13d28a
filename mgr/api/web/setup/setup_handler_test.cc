// The host-token check and the bind against a real configuration file and account store on
// the simulated machine, each request handed to the handler as the web server would.
#include "mgr/api/web/setup/setup_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mgr/api/common/auth/admin_auth.h"
#include "mgr/api/common/auth/signing_keys.h"
#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/external/common/common_handler.h"
#include "mgr/api/web/common/accounts_fixture.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/log/logger.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::setup {
namespace {

using Json = nlohmann::ordered_json;
namespace core = ::tolvamgr::common;

// The plain token as a caller would send it; the configuration only gets its hash.
constexpr char kHostToken[] = "host-token-1234";

// Builds a request context without a server. The handler methods are called directly, so the bind
// path in the request is used for verify calls too and selects nothing.
httpserver::BeastHttpContext Post(const Json& body) {
  httpserver::Request req{httpserver::http::verb::post, "/api/v1/setup/bind", 11};
  req.set(httpserver::http::field::content_type, "application/json");
  // A null Json stands for a request with no body at all; dumping it would send the text "null"
  // instead.
  req.body() = body.is_null() ? "" : body.dump();
  return httpserver::BeastHttpContext(std::move(req), "127.0.0.1", services::Context::Background());
}

std::string Envelope(int code, const std::string& message) {
  return respond::ErrorAnswer(code, message).body;
}

// Adds the set-up handler to the accounts fixture, whose configuration, users, roles and session
// it shares, so a test can check through those objects what a request really changed.
class SetupHandlerTest : public webcommon::AccountsTest {
 protected:
  SetupHandlerTest() {
    tokens_ = std::make_unique<MGRConfigHostTokens>(*conf_);
    handler_ = std::make_unique<Handler>(*users_, rbac_, *session_, *tokens_, clock_);
  }
  // Stored as a hash because the handler passes the stored value to ComparePassword. A failed
  // assert leaves only this helper, not the test that called it.
  void SetHostToken() { ASSERT_FALSE(conf_->SetHostToken(core::EncryptPassword(kHostToken))); }
  std::string Verify(const Json& body) {
    httpserver::BeastHttpContext c = Post(body);
    handler_->VerifyHostToken(c);
    return c.Res().body();
  }
  std::string BindBody(const Json& body) {
    httpserver::BeastHttpContext c = Post(body);
    handler_->BindHostUser(c);
    return c.Res().body();
  }

  // The handler keeps references to tokens_ and clock_, so it is declared after them and destroyed
  // before them.
  std::unique_ptr<MGRConfigHostTokens> tokens_;
  auth::ManualClock clock_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(SetupHandlerTest, VerifyHostToken) {
  // Runs before SetHostToken to reach the branch for an empty stored token, which must answer just
  // like a mismatch.
  EXPECT_EQ(Verify({{"host_token", kHostToken}}), Envelope(401, "wrong host token"))
      << "no token set yet";
  SetHostToken();
  struct Case {
    Json body;
    std::string answer;
  };
  // A missing body, a missing key, an empty token and a number in place of text are all bad
  // requests; only "x" gets as far as the comparison and earns a 401.
  const Case cases[] = {
      {nullptr, Envelope(201, "bad request")},
      {Json::object(), Envelope(201, "bad request")},
      {{{"host_token", ""}}, Envelope(201, "bad request")},
      {{{"host_token", 5}}, Envelope(201, "bad request")},
      {{{"host_token", "x"}}, Envelope(401, "wrong host token")},
      {{{"host_token", kHostToken}}, R"({"code":0,"data":null,"metadata":null})"},
  };
  for (const Case& k : cases) EXPECT_EQ(Verify(k.body), k.answer) << k.body.dump();
  // Verification does not read the bound flag, so setting it must not alter the answer.
  ASSERT_FALSE(conf_->SetHostTokenBind());
  EXPECT_EQ(Verify({{"host_token", kHostToken}}), R"({"code":0,"data":null,"metadata":null})")
      << "the check keeps working once bound";
}

TEST_F(SetupHandlerTest, BindRefusesInOrderAndChangesNothing) {
  SetHostToken();
  struct Case {
    Json body;
    std::string answer;
  };
  // Each row fails at one step of the bind. The long password is 73 letters and a digit, 74
  // characters in all.
  const Case cases[] = {
      {nullptr, Envelope(201, "bad request")},
      {{{"password", "Passw0rd!"}}, Envelope(201, "bad request")},
      // The password's format is judged before the host token.
      {{{"host_token", "x"}, {"password", "abc1234"}},
       Envelope(201, "format of password not valid")},
      {{{"host_token", kHostToken}, {"password", "abc1234"}},
       Envelope(201, "format of password not valid")},
      {{{"host_token", kHostToken}, {"password", std::string(73, 'a') + "1"}},
       Envelope(201, "format of password not valid")},
      {{{"host_token", "x"}, {"password", "Passw0rd!"}}, Envelope(401, "wrong host token")},
  };
  for (const Case& k : cases) EXPECT_EQ(BindBody(k.body), k.answer) << k.body.dump();
  EXPECT_FALSE(conf_->GetHostTokenBind().value);
  auto [admin, found] = users_->GetUserByAccount("admin");
  // Makes sure the account exists, so that the failed log-in below means the password was not
  // changed and not that there is no such user.
  ASSERT_TRUE(found);
  EXPECT_TRUE(users_->ValidUser("admin", "Passw0rd!").err);
}

TEST_F(SetupHandlerTest, BindSetsAdminPasswordAndLogsIn) {
  SetHostToken();
  httpserver::BeastHttpContext c = Post({{"host_token", kHostToken}, {"password", "Passw0rd!"}});
  handler_->BindHostUser(c);
  Json body = Json::parse(c.Res().body());
  ASSERT_EQ(body["code"], 0) << body.dump();
  EXPECT_TRUE(body["metadata"].is_null());
  const Json& data = body["data"];
  EXPECT_EQ(data["expired_time"], 3600);
  // That is 1766103600. An exact value can be expected because the handler is given clock_ instead
  // of the system clock.
  EXPECT_EQ(data["expired_timestamp"], 1766100000 + 3600);
  EXPECT_EQ(data["user"]["account"], "admin");
  // The token must be accepted by the same session object that the handler issued it from.
  EXPECT_FALSE(session_->ParseAccess(data["access_token"].get<std::string>()).err);
  EXPECT_TRUE(conf_->GetHostTokenBind().value);
  EXPECT_FALSE(users_->ValidUser("admin", "Passw0rd!").err);

  // Token and password are both acceptable here, so the bound flag is the only reason left to
  // refuse.
  EXPECT_EQ(BindBody({{"host_token", kHostToken}, {"password", "Other0ne!"}}),
            Envelope(402, "already bound"));
  EXPECT_FALSE(users_->ValidUser("admin", "Passw0rd!").err) << "a second bind changes nothing";
}

TEST_F(SetupHandlerTest, OfConcurrentBindsExactlyOneSucceeds) {
  SetHostToken();
  constexpr int kBinds = 4;
  // Sized before the threads start, so nothing reallocates while each one writes its own string.
  std::vector<std::string> answers(kBinds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBinds; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      answers[i] =
          BindBody({{"host_token", kHostToken}, {"password", "Passw0rd" + std::to_string(i)}});
    });
  }
  for (std::thread& t : threads) t.join();
  int won = -1;
  for (int i = 0; i < kBinds; ++i) {
    if (Json::parse(answers[i])["code"] == 0) {
      EXPECT_EQ(won, -1) << "two binds succeeded";
      won = i;
    } else {
      // Every request is valid, so a loser can fail only at the bound check, once the winner has
      // released the lock.
      EXPECT_EQ(answers[i], Envelope(402, "already bound"));
    }
  }
  ASSERT_NE(won, -1);
  // Each thread sent a different last digit, so the password that works shows whose write was
  // kept.
  EXPECT_FALSE(users_->ValidUser("admin", "Passw0rd" + std::to_string(won)).err)
      << "the winner's password is the one kept";
}

// The external API offers the same first-time set-up: a bind there and one here, sent at once,
// must not both set the admin password and both answer success.
TEST_F(SetupHandlerTest, OfBindsRacingOnBothApisExactlyOneSucceeds) {
  SetHostToken();
  auth::AdminAuth admin([this] { return conf_->GetUUID(); }, "secret", clock_);
  // Given the same users and configuration as handler_. MGRConfigHostTokens hands out the
  // configuration's own mutex, so both APIs can exclude each other through it.
  external::extcommon::CommonHandler external(admin, *users_, nullptr, *conf_, clock_);
  constexpr int kBinds = 6;
  std::vector<bool> succeeded(kBinds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBinds; ++i) {
    threads.emplace_back([&, i] {
      Json body = {{"host_token", kHostToken}, {"password", "Passw0rd" + std::to_string(i)}};
      httpserver::BeastHttpContext c = Post(body);
      // Even indexes use the web API and odd ones the external API, three binds each.
      if (i % 2 == 0) {
        handler_->BindHostUser(c);
        succeeded[i] = Json::parse(c.Res().body())["code"] == 0;
      } else {
        external.SetupAuthentication(c);
        // The external API's success answer has an empty data object and no metadata, so it is
        // matched as a whole body.
        succeeded[i] = c.Res().body() == R"({"code":0,"data":{}})";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int won = -1;
  for (int i = 0; i < kBinds; ++i) {
    if (!succeeded[i]) continue;
    EXPECT_EQ(won, -1) << "binds " << won << " and " << i << " both succeeded";
    won = i;
  }
  ASSERT_NE(won, -1);
  for (int i = 0; i < kBinds; ++i) {
    // All six passwords are tried: the winner's must work and the other five must fail, which
    // would also expose a loser that wrote its password before being refused.
    EXPECT_EQ(users_->ValidUser("admin", "Passw0rd" + std::to_string(i)).err.ok(), i == won)
        << "password " << i << ", the winner " << won;
  }
}

}  // namespace
}  // namespace tolvamgr::api::web::setup

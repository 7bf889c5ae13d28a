// The user routes over the real account store in the configuration file of the simulated
// machine, with real session tokens for the caller's own account.
#include "mgr/api/web/users/user_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/auth/signing_keys.h"
#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/web/common/accounts_fixture.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/log/logger.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::users {
namespace {

using Json = nlohmann::ordered_json;
namespace core = ::tolvamgr::common;

// The whole body of a change that succeeded. It is compared as text, so the order of the keys and
// both nulls are part of the check.
constexpr char kNoContent[] = R"({"code":0,"data":null,"metadata":null})";

// The expected text is built by respond::ErrorAnswer, so the cases below pin the code and the
// message without spelling out the envelope around them.
std::string Envelope(int code, const std::string& message) {
  return respond::ErrorAnswer(code, message).body;
}

using Route = void (UserHandler::*)(HttpContext&);

// Calls the handler's methods directly on the accounts and sessions that AccountsTest provides. No
// router and no login layer runs here, so what a test sees is the handler's own checks. Every test
// gets a new fixture with one administrator, ada, already in the store.
class UserHandlerTest : public webcommon::AccountsTest {
 protected:
  UserHandlerTest() {
    handler_ = std::make_unique<UserHandler>(*session_, *users_, rbac_);
    // The account has to exist first, because the token pair is issued for its id. The access
    // token, the first of the pair, stands for the caller in the "me" routes.
    ada_ = users_->AddUser("ada", "adapass12", "Ada", "", core::UR_ADMIN).value.ID;
    adaToken_ = session_->IssueTokenPair(ada_).value.first;
  }

  // Runs one route and returns the raw answer body. The verb and path are the same for every route
  // since nothing matches on them; what distinguishes a call is the method pointer, the body, the
  // id and the token.
  std::string Call(Route route, const Json& body, const std::string& id = "",
                   const std::string& token = "") {
    httpserver::Request req{httpserver::http::verb::put, "/api/v1/users", 11};
    // A null Json sends an empty body, not the four letters "null", which is how the tests make a
    // request without a body.
    req.body() = body.is_null() ? "" : body.dump();
    if (!token.empty()) req.set(httpserver::http::field::authorization, "Bearer " + token);
    httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
    // The path parameter is set by hand, as no route pattern is matched here. It is present even
    // when empty, as in the "me" calls.
    c.Start(nullptr, {{"id", id}});
    (handler_.get()->*route)(c);
    return c.Res().body();
  }
  std::string Create(const Json& body) { return Call(&UserHandler::CreateUser, body); }
  user::User Stored(uint64_t id) { return users_->GetUser(id).value; }

  std::unique_ptr<UserHandler> handler_;
  uint64_t ada_ = 0;
  std::string adaToken_;
};

// The smallest body the create route accepts. It leaves out "admin" and "email", so a case can
// spoil one field and keep the others valid.
Json Account(const std::string& account, const std::string& name = "Bob",
             const std::string& password = "bobpass12") {
  return {{"account", account}, {"password", password}, {"name", name}};
}

// Each refused body has one fault, so its answer names the check that caught it. The reserved
// names are matched without regard to case. All the "bob" cases but the last must leave no account
// behind, or the last would get the 303 that "ada" gets.
TEST_F(UserHandlerTest, CreateChecksInOrder) {
  struct Case {
    Json body;
    std::string answer;
  };
  const std::string taken = "the mgr server found the requested resource has already existed";
  Json badMail = Account("bob");
  badMail["email"] = "not a mail";
  // The limits are tested from both sides: a name of 257 bytes and a password of 73 are refused,
  // while the last case, with exactly 256 and 72, creates the account.
  const Case cases[] = {
      {Account("ROOT"), Envelope(308, "This account is reserved.")},
      {Account("Admin"), Envelope(308, "This account is reserved.")},
      {Account("administrator"), Envelope(308, "This account is reserved.")},
      {Account("ada"), Envelope(303, taken)},
      {Account("bob", std::string(257, 'n')), Envelope(201, "User name is too long")},
      {Account("bob", "Bob", std::string(73, 'p')), Envelope(201, "Password is too long")},
      {badMail, Envelope(201, "Email format is not valid")},
      {{{"account", "bob"}, {"password", "bobpass12"}},
       Envelope(201,
                "Key: 'UserCreateRequest.Name' Error:Field validation for 'Name' failed on the "
                "'required' tag")},
      {Account("bob", std::string(256, 'n'), std::string(72, 'p')), kNoContent},
  };
  // Cutting the dump to 80 characters keeps the long names and passwords from filling a failure
  // message.
  for (const Case& k : cases) EXPECT_EQ(Create(k.body), k.answer) << k.body.dump().substr(0, 80);
  auto [bob, found] = users_->GetUserByAccount("bob");
  ASSERT_TRUE(found);
  EXPECT_EQ(bob.Role, core::UR_GUEST) << "no \"admin\" key makes a guest";
}

// Covers refusals of the body, of the id and of the store in one table, then two edits that go
// through, to show which fields an edit touches.
TEST_F(UserHandlerTest, EditChecksAndStoreRefusals) {
  uint64_t bob = users_->AddUser("bob", "bobpass12", "Bob", "", core::UR_GUEST).value.ID;
  const std::string id = std::to_string(bob);
  struct Case {
    Json body;
    std::string id;
    std::string answer;
  };
  // The first five cases have a good id and a bad body: a role alone is not an accepted edit, and
  // role names are matched exactly, so "Admin" fails. The last three have a good body and a bad
  // id: not a number, the reserved 0, and 999, which no account has.
  const Case cases[] = {
      {{{"role", "admin"}}, id, Envelope(201, "Invalid request")},
      {{{"name", "B"}, {"role", "Admin"}}, id, Envelope(201, "invalid user role")},
      {{{"name", std::string(257, 'n')}}, id, Envelope(201, "Name is not valid")},
      {{{"email", "x@"}}, id, Envelope(201, "Email format is not valid")},
      {{{"password", std::string(73, 'p')}}, id, Envelope(201, "Password is too long")},
      {{{"name", "B"}}, "abc", Envelope(201, "failed to parse string: abc")},
      {{{"name", "B"}}, "0", Envelope(200, "should not update root user")},
      {{{"name", "B"}}, "999", Envelope(302, "user not found")},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Call(&UserHandler::EditUser, k.body, k.id), k.answer) << k.body.dump();
  }
  EXPECT_EQ(Stored(bob).Name, "Bob") << "nothing changes on a refusal";

  // The same role that was refused alone is accepted here next to other fields. The e-mail set now
  // gives the next edit something to clear.
  ASSERT_EQ(Call(&UserHandler::EditUser,
                 {{"name", "Robert"}, {"email", "bob@example.com"}, {"role", "admin"}}, id),
            kNoContent);
  EXPECT_EQ(Stored(bob).Name, "Robert");
  EXPECT_EQ(Stored(bob).Role, core::UR_ADMIN);
  ASSERT_EQ(Call(&UserHandler::EditUser, {{"email", ""}, {"name", nullptr}}, id), kNoContent);
  EXPECT_EQ(Stored(bob).Email, "") << "an empty e-mail clears it";
  EXPECT_EQ(Stored(bob).Name, "Robert") << "null leaves the name";
}

// Ids 0 and 1 are refused by the handler's rule for protected accounts, while 999 passes that rule
// and fails because there is no such account. Reading bob after his deletion shows that he is
// really gone.
TEST_F(UserHandlerTest, DeleteAndRead) {
  uint64_t bob = users_->AddUser("bob", "bobpass12", "Bob", "", core::UR_GUEST).value.ID;
  EXPECT_EQ(Call(&UserHandler::DeleteUser, nullptr, "1"),
            Envelope(200, "should not delete root or admin user"));
  EXPECT_EQ(Call(&UserHandler::DeleteUser, nullptr, "0"),
            Envelope(200, "should not delete root or admin user"));
  EXPECT_EQ(Json::parse(Call(&UserHandler::DeleteUser, nullptr, "999"))["code"], 302);
  EXPECT_EQ(Call(&UserHandler::DeleteUser, nullptr, std::to_string(bob)), kNoContent);
  EXPECT_EQ(Call(&UserHandler::GetUser, nullptr, std::to_string(bob)),
            Envelope(302, "user not found"));

  // No id is passed, so the account shown can only have come from the token.
  Json me = Json::parse(Call(&UserHandler::GetUserMe, nullptr, "", adaToken_));
  EXPECT_EQ(me["code"], 0);
  EXPECT_EQ(me["data"]["account"], "ada");
  EXPECT_EQ(me["data"]["role"], "admin");
  EXPECT_EQ(Json::parse(Call(&UserHandler::GetUserMe, nullptr, "", "not-a-token"))["code"], 301);
}

// An administrator's new password for another account, or its deletion, ends that account's
// sessions at once; other edits, and one's own password change, leave sessions as they are.
TEST_F(UserHandlerTest, APasswordSetByAnAdminOrADeletionEndsTheUsersSessions) {
  uint64_t bob = users_->AddUser("bob", "bobpass12", "Bob", "", core::UR_GUEST).value.ID;
  uint64_t cy = users_->AddUser("cy", "cypass123", "Cy", "", core::UR_GUEST).value.ID;
  // Three holders for three outcomes: bob gets a new password from ada, cy is deleted, and ada is
  // the one acting. In each pair the first text is the access token and the second the refresh
  // token.
  auto bobTokens = session_->IssueTokenPair(bob).value;
  auto cyTokens = session_->IssueTokenPair(cy).value;
  auto adaTokens = session_->IssueTokenPair(ada_).value;
  // A refresh replaces the pair's access token; the new one is what the holder uses next.
  auto works = [&](std::pair<std::string, std::string>& pair) {
    // Both tokens must be accepted, and the access token from the refresh must parse too. The pair
    // is changed on success, so a later check on it tests the renewed token.
    if (session_->ParseAccess(pair.first).err) return false;
    auto [access, err] = session_->Refresh(pair.second);
    if (err) return false;
    pair.first = access;
    return !session_->ParseAccess(pair.first).err;
  };
  // Both tokens must be refused: if only one were, the holder could go on working, at once or
  // after a refresh.
  auto ends = [&](const std::pair<std::string, std::string>& pair) {
    return session_->ParseAccess(pair.first).err && session_->Refresh(pair.second).err;
  };

  ASSERT_EQ(
      Call(&UserHandler::EditUser, {{"name", "Robert"}}, std::to_string(bob), adaTokens.first),
      kNoContent);
  EXPECT_TRUE(works(bobTokens)) << "a new name leaves the sessions";
  ASSERT_EQ(Call(&UserHandler::EditUser, {{"password", "newpass12"}}, std::to_string(bob),
                 adaTokens.first),
            kNoContent);
  // The earlier works() call put a refreshed access token into bobTokens, so this also proves that
  // a token obtained by refresh ends with the session.
  EXPECT_TRUE(ends(bobTokens));
  EXPECT_TRUE(works(adaTokens)) << "the administrator's own session goes on";

  ASSERT_EQ(Call(&UserHandler::EditUserMe,
                 {{"password", "newpass34"}, {"old_password", "adapass12"}}, "", adaTokens.first),
            kNoContent);
  EXPECT_TRUE(works(adaTokens)) << "one's own new password keeps one's session";

  ASSERT_EQ(Call(&UserHandler::DeleteUser, nullptr, std::to_string(cy)), kNoContent);
  EXPECT_TRUE(ends(cyTokens));
}

// Ids are compared as text, not as numbers: 1, 2 and 10 would be listed as "1", "10", "2". A
// change to numeric order would alter what clients receive.
TEST_F(UserHandlerTest, ListSortsByTheIdText) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(
        users_->AddUser("u" + std::to_string(i), "upass1234", "U", "", core::UR_GUEST).err);
  }
  Json list = Json::parse(Call(&UserHandler::ListUsers, Json::object()));
  ASSERT_EQ(list["code"], 0);
  std::vector<std::string> ids;
  for (const Json& row : list["data"]) ids.push_back(row["id"]);
  // Ada and the three accounts just added make at least four rows.
  ASSERT_GE(ids.size(), 4u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), "1");

  Json admins =
      Json::parse(Call(&UserHandler::ListUsers,
                       {{"filter", {{"role", {{"operator", "in"}, {"values", {"admin"}}}}}}}));
  for (const Json& row : admins["data"]) EXPECT_EQ(row["role"], "admin");
  Json options = Json::parse(Call(&UserHandler::UserListFilterOptions, nullptr));
  EXPECT_EQ(options["data"]["role"]["options"], Json({"admin", "guest"}));
}

// The old password is demanded only with a new one, and is tested before the new one is stored.
// The overlong password comes with the right old one, so its refusal is about length alone.
TEST_F(UserHandlerTest, EditMeNeedsTheOldPasswordAndKeepsTheRole) {
  auto me = [&](const Json& body) { return Call(&UserHandler::EditUserMe, body, "", adaToken_); };
  EXPECT_EQ(me({{"password", "newpass12"}}), Envelope(201, "Must input the old password"));
  EXPECT_EQ(me({{"password", "newpass12"}, {"old_password", "wrong"}}),
            Envelope(304, "password invalid"));
  EXPECT_EQ(me({{"password", std::string(73, 'p')}, {"old_password", "adapass12"}}),
            Envelope(201, "Password is too long"));
  EXPECT_EQ(Json::parse(Call(&UserHandler::EditUserMe, {{"name", "A"}}, "", "bad"))["code"], 301);

  // A role in this body is neither refused nor applied: the edit succeeds, the name and password
  // change, and the role stays.
  ASSERT_EQ(me({{"password", "newpass12"},
                {"old_password", "adapass12"},
                {"role", "guest"},
                {"name", "Ada L"}}),
            kNoContent);
  EXPECT_EQ(Stored(ada_).Role, core::UR_ADMIN) << "one's own role is not changed";
  EXPECT_EQ(Stored(ada_).Name, "Ada L");
  EXPECT_FALSE(users_->ValidUser("ada", "newpass12").err);
}

// Checks the refusals first, then two edits in a row by the two routes, by id and by token, which
// write the same account, so the final reading shows what the second edit kept and what it
// replaced.
TEST_F(UserHandlerTest, NotificationPreferences) {
  const std::string id = std::to_string(ada_);
  auto edit = [&](const Json& body) { return Call(&UserHandler::EditUserNotification, body, id); };
  // Category and severity are both wrong here, and the category is the one told.
  EXPECT_EQ(edit({{"categories", {"raid", "bogus"}}, {"severity", "nope"}}),
            Envelope(201, "Invalid event category"));
  EXPECT_EQ(edit({{"categories", {"raid"}}, {"severity", "nope"}}),
            Envelope(201, "Invalid event severity"));
  EXPECT_EQ(Json::parse(edit({{"severity", "info"}}))["code"], 201) << "the list is required";
  // An empty list counts as given, unlike the absent one above, so this answer is about account 0.
  EXPECT_EQ(Json::parse(Call(&UserHandler::EditUserNotification,
                             {{"categories", Json::array()}, {"severity", "info"}}, "0"))["code"],
            200)
      << "the reserved account";

  // Mixed case is accepted on input and shown in lower case: "Task" reads back as "task".
  ASSERT_EQ(edit({{"categories", {"raid", "Task"}}, {"severity", "Warning"}, {"on", true}}),
            kNoContent);
  // This body has no "on", which defaults to false in the request, so the mail switched on by the
  // previous edit is switched off, while the severity goes from warning to critical.
  ASSERT_EQ(Call(&UserHandler::EditUserNotificationMe,
                 {{"categories", Json::array()}, {"severity", "CRITICAL"}}, "", adaToken_),
            kNoContent);
  Json shown = Json::parse(Call(&UserHandler::GetUser, nullptr, id))["data"]["notification"];
  EXPECT_EQ(shown["categories"], Json({"raid", "task"})) << "an empty list keeps the categories";
  EXPECT_EQ(shown["severity"], "critical");
  EXPECT_EQ(shown["on"], false);
}

}  // namespace
}  // namespace tolvamgr::api::web::users

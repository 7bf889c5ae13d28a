/*
 * Tests the helpers around the web handlers: path-to-permission lookup, query and body reading,
 * token redaction, origin comparison and the JSON views of users and events. Most cases are table
 * rows run through one loop, with the input streamed so a failing row can be found. The request
 * helpers work on an in-memory context made by Request, without a server. The view tests need
 * roles from a database, so they run on a fixture with a simulated machine.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/web/common/auth_middleware.h"
#include "mgr/api/web/common/parse_resource.h"
#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/views.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::webcommon {
namespace {

using namespace ::tolvamgr::common;  // NOLINT: the enumerators read as the tables do

using namespace ::tolvamgr::testing;  // the manager's file paths

// The verb is GET even when a body is given, and 11 is Beast's number for HTTP/1.1. The context
// owns the moved request, so it stays usable after this function returns.
httpserver::BeastHttpContext Request(const std::string& target, std::string body = "") {
  httpserver::Request req(httpserver::http::verb::get, target, 11);
  req.body() = std::move(body);
  return httpserver::BeastHttpContext(std::move(req), "127.0.0.1", services::Context::Background());
}

// Rows cover ids dropped from the middle or end of a path, fallback to a parent, and misses. A
// miss must give unknown for both resource and action.
TEST(ParseResourceTest, DropsThePrefixAndIdsAndShortensUntilAHit) {
  struct Case {
    std::string path, method;
    RBACResource resource;
    RBACAction action;
  } cases[] = {
      {"/api/v1/raid/pds/1234", "GET", RBACR_PD, RBACA_GET},
      {"/api/v1/raid/pds/1234/hotspare", "POST", RBACR_PD, RBACA_UPDATE},
      {"/api/v1/raid/dgs/create", "POST", RBACR_DG, RBACA_CREATE},
      // A trailing piece the table lacks falls back to its parent.
      {"/api/v1/raid/dgs/whatever", "GET", RBACR_DG, RBACA_GET},
      {"/api/v1/events/all", "DELETE", RBACR_EVENT, RBACA_DELETE},
      {"/api/v1/raid/pds", "PATCH", RBACR_UNKNOWN, RBACA_UNKNOWN},
      {"/api/v1", "GET", RBACR_UNKNOWN, RBACA_UNKNOWN},
      {"/api/v1/nothing/here", "GET", RBACR_UNKNOWN, RBACA_UNKNOWN},
      // Empty pieces stay, so a doubled slash names no route.
      {"/api/v1//raid/pds", "GET", RBACR_UNKNOWN, RBACA_UNKNOWN},
  };
  // Both halves of the pair are checked separately, so a row with the right resource but the wrong
  // action still fails.
  for (const Case& c : cases) {
    auto [resource, action] = parseResource(c.path, c.method);
    EXPECT_EQ(resource, c.resource) << c.method << " " << c.path;
    EXPECT_EQ(action, c.action) << c.method << " " << c.path;
  }
}

TEST(RequestHelpersTest, QueryIntegersBodiesAndRedaction) {
  // Text that is not a whole integer gives 0, as does a missing or empty value. An encoded plus
  // ("%2B7") reads as 7 while a raw "+7" gives 0. Of two values the first counts, and a number too
  // large for 64 bits gives 0 rather than the largest value.
  struct QueryCase {
    std::string target;
    int64_t value;
  } queries[] = {{"/x?n=-5", -5}, {"/x?n=%2B7", 7},
                 {"/x?n=abc", 0}, {"/x", 0},
                 {"/x?n=", 0},    {"/x?n=3&n=4", 3},
                 {"/x?n=1.5", 0}, {"/x?n=%2B-1", 0},
                 {"/x?n=+7", 0},  {"/x?n=99999999999999999999", 0}};
  for (const QueryCase& q : queries) {
    EXPECT_EQ(GetQueryWithInt(Request(q.target), "n"), q.value) << q.target;
  }

  auto ctx = Request("/x");
  UpdateContextPayload(ctx, std::map<std::string, std::string>{{"k", "<a>&"}});
  EXPECT_EQ(ctx.Body(), R"({"k":"\u003ca\u003e\u0026"})");

  // An empty string counts as missing for a required field: the row with "account":"" fails in the
  // same way as one that lacks the key. The messages use the field names from the map given to
  // Bind, not the JSON keys.
  struct BindCase {
    std::string body, error;
  } binds[] = {
      {R"({"account":"a","password":"p"})", ""},
      {R"({"account":"a"})",
       "Key: 'LoginRequest.Password' Error:Field validation for 'Password' failed on the "
       "'required' tag"},
      {R"({"account":"","password":"p"})",
       "Key: 'LoginRequest.Account' Error:Field validation for 'Account' failed on the "
       "'required' tag"},
      {"{",
       "syntax error while parsing object key - unexpected end of input; expected string "
       "literal"},
  };
  for (const BindCase& b : binds) {
    LoginRequest req;
    auto c = Request("/x", b.body);
    std::string err =
        Bind(c, req, "LoginRequest", {{"account", "Account"}, {"password", "Password"}});
    // A substring match, so the parser may put its own position text around the expected part.
    EXPECT_NE(err.find(b.error), std::string::npos) << b.body << ": " << err;
    // Every string contains the empty one, so the check above proves nothing for a good body; this
    // one demands no error at all.
    if (b.error.empty()) {
      EXPECT_EQ(err, "");
    }
  }

  EXPECT_EQ(RedactTokenQuery("/api/v1/socket?token=eyJabc.def.ghi&x=1"),
            "/api/v1/socket?token=REDACTED&x=1");
  // A parameter without an equals sign is redacted too, and gains "=REDACTED".
  EXPECT_EQ(RedactTokenQuery("/api/v1/socket?x=1&token"), "/api/v1/socket?x=1&token=REDACTED");
  EXPECT_EQ(RedactTokenQuery("/api/v1/status"), "/api/v1/status");
  // The server reads the parameter's name percent-decoded: every spelling it reads as "token"
  // is redacted, and only those.
  const std::pair<std::string, std::string> spellings[] = {
      {"/api/v1/socket?%74oken=eyJabc.def.ghi", "/api/v1/socket?token=REDACTED"},
      {"/api/v1/socket?x=1&t%6Fk%65n=eyJabc.def.ghi", "/api/v1/socket?x=1&token=REDACTED"},
      {"/api/v1/socket?%74%6F%6B%65%6E", "/api/v1/socket?token=REDACTED"},
      {"/api/v1/socket?tokens=1&Token=2", "/api/v1/socket?tokens=1&Token=2"},
  };
  for (const auto& [uri, logged] : spellings) EXPECT_EQ(RedactTokenQuery(uri), logged) << uri;

  // Case is ignored in the host but the port must match. "null" has no scheme separator, so it
  // equals no host.
  struct OriginCase {
    std::string origin, host;
    bool same;
  } origins[] = {{"https://127.0.0.1:50060", "127.0.0.1:50060", true},
                 {"https://LOCALHOST:50060", "localhost:50060", true},
                 {"https://evil.example", "127.0.0.1:50060", false},
                 {"https://127.0.0.1:50061", "127.0.0.1:50060", false},
                 {"null", "127.0.0.1:50060", false}};
  for (const OriginCase& o : origins) EXPECT_EQ(SameOrigin(o.origin, o.host), o.same) << o.origin;
}

// Members are built in this order and destroyed in reverse, so the simulated machine exists before
// the database opens its files and outlasts it. The database must be initialised before the roles
// are loaded from it.
class ViewsTest : public ::testing::Test {
 protected:
  ViewsTest() : db_(kConfDir, kDbPath) {
    log::New(kLogPath, log::OptNoStderr);
    db_.init();
    rbac_.init(db_);
  }
  sim::TestMachine t_;
  db::DB db_;
  user::RBACManager rbac_;
};

TEST_F(ViewsTest, UserAndEventViews) {
  user::User guest;
  guest.ID = 42;
  guest.Account = "gina";
  guest.Name = "Gina";
  guest.Role = UR_GUEST;
  guest.Email = "g@example.com";
  guest.Notification = {{EC_RAID, EC_TASK}, ES_ERR, true};
  guest.CreatedTimestamp = 1;
  guest.ModifiedTimestamp = 2;
  UserInfo info = GetUserInfo(rbac_, guest);
  // Reads info by reference, so the permission checks must come before the list is cleared below.
  auto has = [&](const std::string& p) {
    return std::find(info.Permissions.begin(), info.Permissions.end(), p) != info.Permissions.end();
  };
  EXPECT_TRUE(has("raid-read"));
  EXPECT_TRUE(has("pd-get"));
  EXPECT_FALSE(has("pd-update"));
  // Cleared so that the exact JSON comparison does not depend on the guest role's full permission
  // list.
  info.Permissions.clear();
  EXPECT_EQ(respond::Encode(info).dump(),
            R"({"id":"42","account":"gina","name":"Gina","role":"guest","permissions":[],)"
            R"("email":"g@example.com","notification":{"categories":["raid","task"],)"
            R"("severity":"error","on":true},"created_at":1,"modified_at":2})");

  // ID and Role keep their defaults: the view shows them as "0" and "root", with no permissions
  // listed.
  user::User root;
  root.Account = "root";
  UserInfo rootInfo = GetUserInfo(rbac_, root);
  EXPECT_EQ(rootInfo.ID, "0");
  EXPECT_EQ(rootInfo.Role, "root");
  EXPECT_TRUE(rootInfo.Permissions.empty());

  ::tolvamgr::common::Event event;
  // Id 0 is written as an empty string, unlike a user's 0, which shows as "0".
  event.Id = 0;
  event.Timestamp = 1766100000;
  event.Brand = EB_MGR;
  event.Category = EC_TASK;
  event.Severity = ES_WARN;
  event.Name = "task.delete_dg";
  // Neither the message nor IsSent appears in the expected JSON, while the name comes out in upper
  // case.
  event.Message = "not shown";
  event.Params = {{"id", "3"}};
  event.IsSent = true;
  event.IsChecked = true;
  EXPECT_EQ(respond::Encode(ParseEvent(event)).dump(),
            R"({"id":"","brand":"mgr","category":"task","severity":"warning",)"
            R"("name":"TASK.DELETE_DG","params":{"id":"3"},"is_checked":true,)"
            R"("timestamp":1766100000})");
  // A non-zero id becomes its decimal text.
  event.Id = 77;
  EXPECT_EQ(ParseEvent(event).Id, "77");
}

}  // namespace
}  // namespace tolvamgr::api::web::webcommon

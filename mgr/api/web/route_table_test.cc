// The route table as the browser's UI relies on it: every route with its group, the
// permission the token check derives for it, and whether a guest may call it; the table and
// the permission map must agree for every route.
#include "mgr/api/web/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "mgr/api/web/common/parse_resource.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/user/rbac_manager.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web {
namespace {

namespace core = ::tolvamgr::common;

// One row of expected values, held as plain text so that a failure prints words rather than enum
// numbers. GroupName and PermissionText turn the real table's values into the same words before
// the two are compared.
struct Expected {
  const char* method;
  const char* path;
  const char* group;
  const char* permission;  // "-" without a token check
  const char* guest;       // "yes", "no", or "-" without a token check
};

// Every route of the web API, in registration order.
const Expected kRoutes[] = {
    {"GET", "/ping", "plain", "-", "-"},
    {"GET", "/version", "plain", "-", "-"},
    {"POST", "/login", "engine", "-", "-"},
    {"POST", "/login/perpetual", "engine", "-", "-"},
    {"POST", "/logout", "plain", "-", "-"},
    {"PUT", "/token", "plain", "-", "-"},
    {"GET", "/status", "plain", "-", "-"},
    {"GET", "/time", "plain", "-", "-"},
    {"DELETE", "/users/:id/token", "plain", "-", "-"},
    {"GET", "/socket", "engine", "-", "-"},
    {"POST", "/setup/host_token/verify", "setup", "-", "-"},
    {"POST", "/setup/bind", "setup", "-", "-"},
    {"POST", "/users", "users", "user get", "no"},
    {"GET", "/users/filter_options", "users", "user get", "no"},
    {"POST", "/users/create", "users", "user create", "no"},
    {"GET", "/users/:id", "users", "user get", "no"},
    {"DELETE", "/users/:id", "users", "user delete", "no"},
    {"PUT", "/users/:id", "users", "user update", "no"},
    {"PUT", "/users/:id/notification", "users", "user update", "no"},
    {"GET", "/users/me", "users", "userme get", "yes"},
    {"PUT", "/users/me", "users", "userme update", "yes"},
    {"PUT", "/users/me/notification", "users", "userme update", "yes"},
    {"GET", "/dashboard", "dashboard", "stat get", "yes"},
    {"POST", "/statistics/dgs", "statistics", "stat get", "yes"},
    {"POST", "/statistics/dgs/candidates", "statistics", "stat get", "yes"},
    {"POST", "/statistics/vds", "statistics", "stat get", "yes"},
    {"POST", "/statistics/vds/candidates", "statistics", "stat get", "yes"},
    {"POST", "/statistics/pds", "statistics", "stat get", "yes"},
    {"POST", "/statistics/pds/candidates", "statistics", "stat get", "yes"},
    {"POST", "/events", "events", "event get", "yes"},
    {"GET", "/events/filter_options", "events", "event get", "yes"},
    {"PUT", "/events", "events", "event update", "no"},
    {"POST", "/events/unchecked", "events", "event get", "yes"},
    {"GET", "/events/:id", "events", "event get", "yes"},
    {"PUT", "/events/:id", "events", "event update", "no"},
    {"DELETE", "/events", "events", "event delete", "no"},
    {"DELETE", "/events/all", "events", "event delete", "no"},
    {"DELETE", "/events/:id", "events", "event delete", "no"},
    {"POST", "/tasks", "tasks", "task get", "no"},
    {"GET", "/tasks/:id", "tasks", "task get", "no"},
    {"GET", "/config/notifications", "config", "system get", "no"},
    {"PUT", "/config/notifications", "config", "system update", "no"},
    {"POST", "/config/notifications/testmail", "config", "system create", "no"},
    {"POST", "/hosts/gpus", "hosts", "host get", "yes"},
    {"POST", "/hosts/cpu", "hosts", "host get", "yes"},
    {"POST", "/hosts/procs", "hosts", "host get", "yes"},
    {"GET", "/hosts/local/sleep", "hosts", "host get", "yes"},
    {"GET", "/hosts/local", "hosts", "host get", "yes"},
    {"GET", "/hosts/local/time", "hosts", "host get", "yes"},
    {"POST", "/hosts/local/netifaces", "hosts", "host get", "yes"},
    {"POST", "/raid/sds", "raid", "sd get", "yes"},
    {"GET", "/raid/sds/filter_options", "raid", "sd get", "yes"},
    {"GET", "/raid/sds/:wwid", "raid", "sd get", "yes"},
    {"POST", "/raid/nds", "raid", "nd get", "yes"},
    {"GET", "/raid/nds/filter_options", "raid", "nd get", "yes"},
    {"GET", "/raid/nds/:nqn", "raid", "nd get", "yes"},
    {"POST", "/raid/pds", "raid", "pd get", "yes"},
    {"GET", "/raid/pds/filter_options", "raid", "pd get", "yes"},
    {"DELETE", "/raid/pds", "raid", "pd delete", "no"},
    {"POST", "/raid/pds/create", "raid", "pd create", "no"},
    {"POST", "/raid/pds/create/candidates/nds", "raid", "pd create", "no"},
    {"POST", "/raid/pds/create/candidates/sds", "raid", "pd create", "no"},
    {"PUT", "/raid/pds/locate", "raid", "pd update", "no"},
    {"PUT", "/raid/pds/marker", "raid", "pd update", "no"},
    {"GET", "/raid/pds/:uuid", "pd item", "pd get", "yes"},
    {"DELETE", "/raid/pds/:uuid", "pd item", "pd delete", "no"},
    {"PUT", "/raid/pds/:uuid/locate", "pd item", "pd update", "no"},
    {"POST", "/raid/pds/:uuid/hotspare", "pd item", "pd update", "no"},
    {"POST", "/raid/pds/:uuid/hotspare/global", "pd item", "pd update", "no"},
    {"DELETE", "/raid/pds/:uuid/hotspare/global", "pd item", "pd update", "no"},
    {"PUT", "/raid/pds/:uuid/marker", "pd item", "pd update", "no"},
    {"POST", "/raid/pds/:uuid/replace", "pd item", "pd update", "no"},
    {"POST", "/raid/pds/:uuid/replace/candidates", "pd item", "pd get", "yes"},
    {"POST", "/raid/dgs", "raid", "dg get", "yes"},
    {"GET", "/raid/dgs/filter_options", "raid", "dg get", "yes"},
    {"POST", "/raid/dgs/create", "raid", "dg create", "no"},
    {"POST", "/raid/dgs/create/candidates", "raid", "dg create", "no"},
    {"DELETE", "/raid/dgs", "raid", "dg delete", "no"},
    {"GET", "/raid/dgs/:uuid", "dg item", "dg get", "yes"},
    {"DELETE", "/raid/dgs/:uuid", "dg item", "dg delete", "no"},
    {"POST", "/raid/dgs/:uuid/pds", "dg item", "dg get", "yes"},
    {"POST", "/raid/dgs/:uuid/vds", "dg item", "dg get", "yes"},
    {"PUT", "/raid/dgs/:uuid/rebuild_speed", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/init_speed", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/resync_speed", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/cc_speed", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/controller", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/spdk_bdev", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/journal_mode", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/auto_failover", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/locate", "dg item", "dg update", "no"},
    {"PUT", "/raid/dgs/:uuid/rescue", "dg item", "dg update", "no"},
    {"POST", "/raid/dgs/:uuid/hotspares", "dg item", "dg get", "yes"},
    {"POST", "/raid/dgs/:uuid/hotspares/candidates", "dg item", "dg get", "yes"},
    {"POST", "/raid/dgs/:uuid/hotspares/pds", "dg item", "dg update", "no"},
    {"DELETE", "/raid/dgs/:uuid/hotspares/pds", "dg item", "dg update", "no"},
    {"DELETE", "/raid/dgs/:uuid/hotspares/pds/:pd_uuid", "dg item", "dg update", "no"},
    {"POST", "/raid/vds", "raid", "vd get", "yes"},
    {"GET", "/raid/vds/filter_options", "raid", "vd get", "yes"},
    {"DELETE", "/raid/vds", "raid", "vd delete", "no"},
    {"POST", "/raid/vds/create", "raid", "vd create", "no"},
    {"POST", "/raid/vds/create/candidates", "raid", "vd create", "no"},
    {"GET", "/raid/vds/:uuid", "raid", "vd get", "yes"},
    {"DELETE", "/raid/vds/:uuid", "raid", "vd delete", "no"},
    {"DELETE", "/raid/vds/:uuid/force", "raid", "vd delete", "no"},
    {"POST", "/raid/vds/:uuid/cache", "raid", "vd update", "no"},
    {"DELETE", "/raid/vds/:uuid/cache", "raid", "vd update", "no"},
    {"POST", "/raid/vds/:uuid/cache/candidates", "raid", "vd get", "yes"},
    {"POST", "/raid/vds/:uuid/ets", "raid", "vd get", "yes"},
    {"POST", "/raid/vds/:uuid/ets/candidates", "raid", "vd get", "yes"},
    {"POST", "/raid/cxs", "raid", "cx get", "yes"},
    {"GET", "/raid/cxs/:uuid", "raid", "cx get", "yes"},
    {"POST", "/raid/cc/tasks", "raid", "cc get", "yes"},
    {"POST", "/raid/cc/tasks/start", "raid", "cc create", "no"},
    {"DELETE", "/raid/cc/tasks/stop", "raid", "cc update", "no"},
    {"GET", "/raid/cc/setting", "raid", "cc get", "yes"},
    {"PUT", "/raid/cc/setting", "raid", "cc update", "no"},
    {"POST", "/raid/cc/manual/candidates", "raid", "cc get", "yes"},
    {"POST", "/raid/cc/schedule/candidates", "raid", "cc get", "yes"},
    {"POST", "/raid/cc/reports", "raid", "cc get", "yes"},
    {"GET", "/raid/cc/reports/filter_options", "raid", "cc get", "yes"},
};

// Gives a permission in the form kRoutes uses: the resource, a space and the action, as in "dg
// update". An unknown resource gives "-", the mark of a route without a token check, and its
// action is then ignored.
std::string PermissionText(const Permission& p) {
  if (p.resource == core::RBACR_UNKNOWN) return "-";
  return std::string(core::String(p.resource)) + " " + std::string(core::String(p.action));
}

// Each test gets its own machine, database and RBAC manager, because gtest builds a new fixture
// object per test. Only the role-grant test queries rbac_; the other two work on the route table
// and the path parser alone.
class RouteTableTest : public ::testing::Test {
 protected:
  // The second path is a file inside the folder named by the first, so the two have to be changed
  // together.
  RouteTableTest()
      : db_("C:\\Program Files\\Quorvex Management Console\\conf",
            "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.db") {
    // The database is initialised first because the RBAC manager is set up from it; only then can
    // CheckPermission be asked in a test body.
    db_.init();
    rbac_.init(db_);
  }
  // Members are built in this order and destroyed in reverse, so the machine exists before the
  // database object and outlives it. For the same reason rbac_ stands after db_, from which it is
  // initialised.
  sim::TestMachine machine_;
  db::DB db_;
  user::RBACManager rbac_;
};

// Walks the real table and kRoutes in step, so a route that is added, dropped or merely moved
// fails here until kRoutes is changed to match. Position counts as much as content.
TEST_F(RouteTableTest, EveryRouteWithGroupPermissionAndRoleGrants) {
  const auto& routes = WebRoutes();
  // This must stop the test rather than just record a failure: the loop runs to the real table's
  // length and uses the same index in kRoutes, so a longer table would read past the end of the
  // array.
  ASSERT_EQ(routes.size(), std::size(kRoutes));
  for (size_t i = 0; i < routes.size(); ++i) {
    const RouteSpec& route = routes[i];
    const Expected& want = kRoutes[i];
    // Adds the row's name, for example "GET /ping", to each failure in this pass; a bare mismatch
    // between two group names would not tell which row it came from.
    SCOPED_TRACE(std::string(want.method) + " " + want.path);
    EXPECT_EQ(route.method, want.method);
    EXPECT_EQ(route.path, want.path);
    EXPECT_EQ(GroupName(route.group), want.group);
    // Compared before the login question is settled, so that routes without a token check are also
    // held to having no permission: theirs must come out as "-".
    EXPECT_EQ(PermissionText(route.permission), want.permission);
    // A group that needs no login has no role to ask about. For /ping the guest column must be
    // "-", and the role checks further down are skipped because there is no resource to put to
    // them.
    if (!NeedsLogin(route.group)) {
      EXPECT_STREQ(want.guest, "-");
      continue;
    }
    auto [resource, action] = route.permission;
    // The admin role must hold the permission of every route behind a login, so this needs no
    // column of its own in kRoutes.
    EXPECT_TRUE(rbac_.CheckPermission(core::UR_ADMIN, resource, action));
    // Reading is not enough for a guest to be let in: "stat get" is "yes" while "user get" and
    // "task get" are "no", and "userme update" is "yes" although it writes. The grant belongs to
    // the permission, so rows with the same permission text must have the same guest value.
    EXPECT_EQ(rbac_.CheckPermission(core::UR_GUEST, resource, action) ? "yes" : "no",
              std::string(want.guest));
  }
}

// A route is identified by method and path together. The path alone may recur, as /raid/pds does
// with POST and DELETE, but the same pair twice would be a duplicate.
TEST_F(RouteTableTest, CountsByAnswerShapeAndNoDuplicates) {
  // The set holds views of the table's text, not copies; once the loop is over only its size is
  // used.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const RouteSpec& route : WebRoutes()) {
    // The second part of insert's result is false when the pair was already present, so a
    // duplicate is reported with its own path and also leaves the total below short.
    EXPECT_TRUE(seen.insert({route.method, route.path}).second) << route.path;
  }
  // Adding or removing a route means updating this number and kRoutes, and usually the 119
  // expected by MissingHandlersTest, which is worked out from it.
  EXPECT_EQ(seen.size(), 121u);
}

// Looks at the agreement from two sides: a check that must report no mismatches, then complete
// request paths, with the /api/v1 prefix and filled-in parameters, put through parseResource.
TEST_F(RouteTableTest, RegisteredPermissionsAgreeWithTheDerivedOnes) {
  EXPECT_TRUE(PermissionMismatches().empty());
  // Parameters that are words, not numbers, stay in the derived key and still reach the
  // prefix's permission; both numbers of a nested route are dropped.
  struct Case {
    const char* method;
    const char* path;
    const char* permission;
  } cases[] = {
      {"GET", "/api/v1/raid/sds/6001405abcdef", "sd get"},
      {"GET", "/api/v1/raid/sds/123456789", "sd get"},
      {"GET", "/api/v1/raid/nds/nqn.2014-08.org.example:disk1", "nd get"},
      {"DELETE", "/api/v1/raid/dgs/1234/hotspares/pds/5678", "dg update"},
      {"POST", "/api/v1/raid/pds/1234/hotspare", "pd update"},
      {"POST", "/api/v1/raid/pds/create/candidates/nds", "pd create"},
      {"DELETE", "/api/v1/events/all", "event delete"},
  };
  // The HTTP method alone does not decide the action. DELETE on /raid/dgs/1234/hotspares/pds/5678
  // loses both numbers and must give "dg update", not a delete, and POST on
  // /raid/pds/1234/hotspare must give "pd update", not a create.
  for (const Case& c : cases) {
    // The path goes first and the method second, the reverse of their order in Case. Both are
    // plain text, so swapping them would still compile.
    auto [resource, action] = webcommon::parseResource(c.path, c.method);
    EXPECT_EQ(PermissionText({resource, action}), c.permission) << c.path;
  }
}

// SamplePath makes a concrete path from a route's pattern by adding the /api/v1 prefix and
// replacing the parameters. It needs no machine or database, hence a plain TEST without the
// fixture.
TEST(SamplePathTest, FillsEachParameterKind) {
  RouteSpec route{"DELETE",
                  "/raid/dgs/:uuid/hotspares/pds/:pd_uuid",
                  RouteGroupId::kDgItem,
                  "RemoveDGHotsparePD",
                  {}};
  // Both :uuid and :pd_uuid take the first value, "7"; the "x" is left unused because this pattern
  // has no :nqn.
  EXPECT_EQ(SamplePath(route, "7", "x"), "/api/v1/raid/dgs/7/hotspares/pds/7");
  RouteSpec nd{"GET", "/raid/nds/:nqn", RouteGroupId::kRaid, "GetND", {}};
  // Here the second value is the one used, and its dot and colon come through unescaped.
  EXPECT_EQ(SamplePath(nd, "7", "nqn.a:b"), "/api/v1/raid/nds/nqn.a:b");
}

// Checks that the names the table needs but the given map lacks are listed without repeats.
TEST(MissingHandlersTest, NamesEachAbsentHandlerOnce) {
  // An empty function is enough, since the expectations below concern the handler's name and not
  // what it does.
  Handlers some = {{"Ping", [](httpserver::HttpContext&) {}}};
  std::vector<std::string> missing = MissingHandlers(some);
  // Two routes share this handler name, so a list made row by row would hold it twice. Counting,
  // rather than just finding it, is what catches that.
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "Login"), 1);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "Ping"), 0);
  EXPECT_EQ(missing.size(), 119u);  // 121 routes, two share Login, one is given
}

}  // namespace
}  // namespace tolvamgr::api::web

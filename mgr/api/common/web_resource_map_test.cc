/*
 * Checks the permission table in two ways: a sample of rows is compared value by value, and rules
 * on the form of the keys are applied to the whole map. Find looks up one exact key and does no
 * shortening to prefixes, so the tests can tell a row that exists from a path covered only by a
 * shorter one.
 */
#include "mgr/api/common/web_resource_map.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvamgr::api::common {
namespace {

using namespace ::tolvamgr::common;

// Returns a copy of the permission, or none when that exact pair of path and method has no row.
std::optional<WebResourcePermission> Find(const std::string& url, const std::string& method) {
  const auto& map = WebResourceMap();
  auto it = map.find(WebResourceKey{url, method});
  if (it == map.end()) return std::nullopt;
  return it->second;
}

TEST(WebResourceMapTest, HoldsEveryRow) {
  // The sample below leaves most rows out; this count notices one added or lost, and has to change
  // along with the table.
  EXPECT_EQ(WebResourceMap().size(), 78u);
  struct Row {
    const char* method;
    const char* url;
    RBACResource resource;
    RBACAction action;
  };
  // The action does not follow from the method: POST /events only needs RBACA_GET, and DELETE
  // /raid/cc/tasks/stop needs RBACA_UPDATE.
  const Row rows[] = {
      {"GET", "/config/notifications", RBACR_SYSTEM, RBACA_GET},
      {"POST", "/config/notifications/testmail", RBACR_SYSTEM, RBACA_CREATE},
      {"GET", "/dashboard", RBACR_STAT, RBACA_GET},
      {"POST", "/events", RBACR_EVENT, RBACA_GET},
      {"DELETE", "/events", RBACR_EVENT, RBACA_DELETE},
      {"DELETE", "/raid/cc/tasks/stop", RBACR_CC, RBACA_UPDATE},
      {"PUT", "/raid/dgs/locate", RBACR_DG, RBACA_UPDATE},
      {"DELETE", "/raid/dgs/hotspares/pds", RBACR_DG, RBACA_UPDATE},
      {"POST", "/raid/pds/hotspare", RBACR_PD, RBACA_UPDATE},
      {"POST", "/raid/pds/replace/candidates", RBACR_PD, RBACA_GET},
      {"POST", "/raid/rts/connect", RBACR_RT, RBACA_CREATE},
      {"GET", "/raid/sds", RBACR_SD, RBACA_GET},
      {"GET", "/raid/nds", RBACR_ND, RBACA_GET},
      {"POST", "/raid/ets/create", RBACR_ET, RBACA_CREATE},
      {"GET", "/raid/cxs", RBACR_CX, RBACA_GET},
      {"DELETE", "/raid/vds/ets/export", RBACR_VD, RBACA_UPDATE},
      {"GET", "/hosts", RBACR_HOST, RBACA_GET},
      {"POST", "/tasks", RBACR_TASK, RBACA_GET},
      {"GET", "/users/me", RBACR_USERME, RBACA_GET},
      {"PUT", "/users/me", RBACR_USERME, RBACA_UPDATE},
      {"DELETE", "/users", RBACR_USER, RBACA_DELETE},
      {"POST", "/quick_setup/nds", RBACR_QUICKSETUP, RBACA_GET},
      {"POST", "/quick_setup/start", RBACR_QUICKSETUP, RBACA_CREATE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.url);
    auto found = Find(row.url, row.method);
    // Ends the test here, as the lines below would read an empty optional.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Resource, row.resource);
    EXPECT_EQ(found->Action, row.action);
  }
}

TEST(WebResourceMapTest, KeysAreExactPathsAndMethods) {
  std::set<std::string> methods;
  for (const auto& [key, permission] : WebResourceMap()) {
    methods.insert(key.Method);
    EXPECT_EQ(key.Url.front(), '/') << key.Url;
    EXPECT_EQ(key.Url.find("/api/v1"), std::string::npos);
    EXPECT_NE(permission.Resource, RBACR_UNKNOWN);
    EXPECT_NE(permission.Action, RBACA_UNKNOWN);
  }
  // Comparing the whole set also catches a misspelled or lower-case method, which would appear as
  // an extra element.
  EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "GET", "POST", "PUT"}));
  // Rows the permission check reaches only through a shorter prefix.
  EXPECT_FALSE(Find("/raid/vds/cache", "GET").has_value());
  // GET /raid/vds/cache has no row of its own, so the prefix search ends at this one.
  EXPECT_EQ(Find("/raid/vds", "GET"), (WebResourcePermission{RBACR_VD, RBACA_GET}));
  EXPECT_FALSE(Find("/raid/pds/marker", "PUT").has_value());
  EXPECT_EQ(Find("/raid/pds", "PUT"), (WebResourcePermission{RBACR_PD, RBACA_UPDATE}));
  EXPECT_FALSE(Find("/raid/pds", "get").has_value());  // methods are upper case
}

}  // namespace
}  // namespace tolvamgr::api::common

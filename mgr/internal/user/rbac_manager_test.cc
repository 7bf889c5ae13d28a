/*
 * Checks the permission trees, the decisions drawn from them and their copy in the database, using
 * a database opened on a simulated machine. The tree tests need no fixture; tests that use an
 * RBACManager call init before asking it anything. Rows reads the stored table back as text so
 * that it can be compared whole with BuiltInRows, and Exec changes the table without the manager's
 * knowledge. The last two tests cover failure: a save that is refused and a table that cannot be
 * read.
 */
#include "mgr/internal/user/rbac_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mgr/internal/db/statement.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/testing/manager_paths.h"
#include "mgr/internal/user/policy_store.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::user {
namespace {

using namespace ::tolvamgr::common;  // NOLINT: the enumerators read as the table does

using namespace ::tolvamgr::testing;  // the manager's file paths

class RBACTest : public ::testing::Test {
 protected:
  RBACTest() : db_(kConfDir, kDbPath) {
    log::New(kLogPath, log::OptNoStderr);
    db_.init();
  }

  // Joins the seven columns of each row with commas, in rowid order. An empty column still leaves
  // its comma, so a rule with three values ends in three commas, as in "p,admin,all,all,,,".
  // EXPECT is used because ASSERT cannot return from a function with a result.
  std::vector<std::string> Rows() {
    db::Statement q(db_.GetDBInst(),
                    "SELECT p_type, v0, v1, v2, v3, v4, v5 FROM rbac_policy_v1 ORDER BY rowid");
    std::vector<std::string> rows;
    while (q.Next()) {
      std::string row;
      for (int i = 0; i < 7; ++i) row += (i ? "," : "") + q.Text(i);
      rows.push_back(row);
    }
    EXPECT_TRUE(q.ok()) << q.error();
    return rows;
  }
  // A failed ASSERT leaves only this function; the calling test goes on with its next line.
  void Exec(const std::string& sql) {
    db::Statement q(db_.GetDBInst(), sql);
    ASSERT_TRUE(q.Run()) << q.error();
  }

  // The rows init must leave, in table order: the rules of each role, then the resource tree, then
  // the action tree. A change to the tables in rbac_tables.cc needs the same change here.
  static std::vector<std::string> BuiltInRows() {
    return {"p,admin,all,all,,,",   "p,guest,host,read,,,",  "p,guest,raid,read,,,",
            "p,guest,stat,read,,,", "p,guest,event,read,,,", "p,guest,userme,all,,,",
            "gr,all,host,,,,",      "gr,all,raid,,,,",       "gr,all,system,,,,",
            "gr,all,userme,,,,",    "gr,host,sd,,,,",        "gr,host,nd,,,,",
            "gr,host,et,,,,",       "gr,host,rt,,,,",        "gr,raid,pd,,,,",
            "gr,raid,dg,,,,",       "gr,raid,vd,,,,",        "gr,raid,cx,,,,",
            "gr,raid,cc,,,,",       "gr,system,user,,,,",    "gr,system,stat,,,,",
            "gr,system,event,,,,",  "gr,system,task,,,,",    "ga,all,read,,,,",
            "ga,all,write,,,,",     "ga,read,get,,,,",       "ga,write,create,,,,",
            "ga,write,update,,,,",  "ga,write,delete,,,,"};
  }

  // Declared before db_, so the machine exists when the database is built and outlives it.
  sim::TestMachine t_;
  db::DB db_;
};

TEST(RBACTreesTest, ExtractWalksEachTreeDepthFirst) {
  EXPECT_EQ(extractActions(RBACA_ALL),
            (std::vector<RBACAction>{RBACA_ALL, RBACA_READ, RBACA_GET, RBACA_WRITE, RBACA_CREATE,
                                     RBACA_UPDATE, RBACA_DELETE}));
  EXPECT_EQ(
      extractResources(RBACR_RAID),
      (std::vector<RBACResource>{RBACR_RAID, RBACR_PD, RBACR_DG, RBACR_VD, RBACR_CX, RBACR_CC}));
  EXPECT_EQ(extractResources(RBACR_PD), (std::vector<RBACResource>{RBACR_PD}));
  EXPECT_EQ(extractResources(RBACR_USERME), (std::vector<RBACResource>{RBACR_USERME}));
  // The root, host with 4 children, raid with 5, system with 4, and userme: 1 + 5 + 6 + 5 + 1.
  EXPECT_EQ(extractResources(RBACR_ALL).size(), 18u);
}

TEST_F(RBACTest, CheckPermissionFollowsRolesAndBothTrees) {
  RBACManager rbac;
  rbac.init(db_);
  struct Case {
    // Held as int so that the last case can carry 7; the loop casts it to UserRole.
    int role;
    RBACResource resource;
    RBACAction action;
    bool allowed;
  };
  const Case cases[] = {
      {UR_GUEST, RBACR_PD, RBACA_GET, true},       // raid read covers pd get
      {UR_GUEST, RBACR_RAID, RBACA_READ, true},    // the rule itself
      {UR_GUEST, RBACR_PD, RBACA_UPDATE, false},   // read does not reach write's children
      {UR_GUEST, RBACR_USER, RBACA_GET, false},    // only stat and event under system
      {UR_GUEST, RBACR_SYSTEM, RBACA_GET, false},  // a child's rule does not cover its parent
      {UR_GUEST, RBACR_STAT, RBACA_GET, true},
      {UR_GUEST, RBACR_EVENT, RBACA_DELETE, false},
      {UR_GUEST, RBACR_USERME, RBACA_UPDATE, true},
      {UR_GUEST, RBACR_SD, RBACA_GET, true},  // host covers its devices
      {UR_GUEST, RBACR_QUICKSETUP, RBACA_GET, false},
      {UR_ADMIN, RBACR_VD, RBACA_DELETE, true},  // two levels down both trees
      {UR_ADMIN, RBACR_ALL, RBACA_ALL, true},
      {UR_ADMIN, RBACR_TASK, RBACA_GET, true},
      {UR_ADMIN, RBACR_QUICKSETUP, RBACA_GET, false},  // in no tree
      {UR_ADMIN, RBACR_UNKNOWN, RBACA_GET, false},
      {UR_ROOT, RBACR_USERME, RBACA_GET, false},  // root has no rule at all
      {UR_ROOT, RBACR_ALL, RBACA_ALL, false},
      {7, RBACR_PD, RBACA_GET, false},  // a role outside the enumeration
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rbac.CheckPermission(static_cast<UserRole>(c.role), c.resource, c.action), c.allowed)
        << "role " << c.role << " " << String(c.resource) << " " << String(c.action);
  }
}

TEST_F(RBACTest, RolePermissionsExpandEachRule) {
  RBACManager rbac;
  rbac.init(db_);
  EXPECT_TRUE(rbac.GetRolePermissions(UR_ROOT).empty());

  std::vector<Permission> admin = rbac.GetRolePermissions(UR_ADMIN);
  // The single rule all/all expands to 18 resources times 7 actions.
  ASSERT_EQ(admin.size(), 126u);
  std::vector<RBACAction> order = extractActions(RBACA_ALL);
  std::vector<RBACResource> resources = extractResources(RBACR_ALL);
  for (size_t i = 0; i < admin.size(); ++i) {
    // Resources change slowly and actions fast: entry 8 is resource 8 / 7 = 1, host, with action 8
    // % 7 = 1, read.
    EXPECT_EQ(admin[i], (Permission{resources[i / 7], order[i % 7]})) << i;
  }

  std::vector<Permission> guest = rbac.GetRolePermissions(UR_GUEST);
  // Read expands to read and get, so host gives 5 x 2, raid 6 x 2, stat and event 2 each, and
  // userme 1 x 7: 10 + 12 + 4 + 7.
  EXPECT_EQ(guest.size(), 33u);
  auto count = [&](RBACResource r) {
    return std::count_if(guest.begin(), guest.end(),
                         [&](const Permission& p) { return p.Resource == r; });
  };
  EXPECT_EQ(count(RBACR_USERME), 7);
  EXPECT_EQ(count(RBACR_PD), 2);
  EXPECT_EQ(count(RBACR_USER), 0);
  for (const Permission& p : guest) {
    if (p.Resource != RBACR_USERME) {
      EXPECT_TRUE(p.Action == RBACA_READ || p.Action == RBACA_GET) << String(p.Action);
    }
  }
}

TEST_F(RBACTest, EveryStartRewritesTheTableWithTheBuiltInRows) {
  {
    // The inner scope destroys this manager before the table is changed, so the second one has to
    // start from the table alone.
    RBACManager first;
    first.init(db_);
  }
  EXPECT_EQ(Rows(), BuiltInRows());
  // A tampered table: a foreign grant, a missing rule, a stray line type.
  Exec("INSERT INTO rbac_policy_v1 (p_type, v0, v1, v2) VALUES ('p', 'guest', 'user', 'all')");
  Exec("INSERT INTO rbac_policy_v1 (p_type, v0, v1) VALUES ('g', 'alice', 'admin')");
  Exec("DELETE FROM rbac_policy_v1 WHERE p_type = 'p' AND v0 = 'admin'");

  RBACManager second;
  second.init(db_);
  EXPECT_EQ(Rows(), BuiltInRows());
  // With the foreign grant still in force this would be allowed, and without the restored admin
  // rule the next check would be refused.
  EXPECT_FALSE(second.CheckPermission(UR_GUEST, RBACR_USER, RBACA_DELETE));
  EXPECT_TRUE(second.CheckPermission(UR_ADMIN, RBACR_USER, RBACA_DELETE));

  db::Statement index(db_.GetDBInst(),
                      "SELECT name FROM pragma_index_info('idx_rbac_policy_v1') ORDER BY seqno");
  std::vector<std::string> columns;
  while (index.Next()) columns.push_back(index.Text(0));
  EXPECT_EQ(columns, (std::vector<std::string>{"p_type", "v0", "v1"}));
}

TEST_F(RBACTest, SaveLeavesTheTableWholeWhenItFails) {
  // The store is used without an RBACManager, so the table holds just what this test saves.
  PolicyStore store(db_);
  ASSERT_TRUE(store.Open().ok());
  ASSERT_TRUE(store.Save({{"p", {"guest", "pd", "get"}}}).ok());
  // The first rule is acceptable and the second, with its 256 characters, is not. The earlier row
  // must survive and the admin rule must not appear.
  auto err = store.Save({{"p", {"admin", "all", "all"}}, {"p", {std::string(256, 'x')}}});
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"p,guest,pd,get,,,"}));
}

TEST_F(RBACTest, UnreadableTableEndsTheProcess) {
  // A table of that name but another shape: creating it is skipped, reading it fails.
  Exec("CREATE TABLE rbac_policy_v1 (x TEXT)");
  // This style runs the test program again for the child, so the fixture and the CREATE TABLE
  // above are repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::TempInside child_machines(t_);
  // The empty pattern accepts whatever is written to stderr; the exit code 1 is what counts, so a
  // crash by signal would fail the test.
  EXPECT_EXIT(
      {
        RBACManager rbac;
        rbac.init(db_);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tolvamgr::user

// Decides for each web API request whether the user's role allows the action on that kind of
// resource. Every start rewrites the built-in rules and trees into the manager's database,
// over whatever the table held; the checks themselves run in memory.
#ifndef TOLVA_MGR_INTERNAL_USER_RBAC_MANAGER_H_
#define TOLVA_MGR_INTERNAL_USER_RBAC_MANAGER_H_

#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/user/policy_enforcer.h"
#include "mgr/internal/user/rbac_tables.h"

namespace tolvamgr::user {

struct Permission {
  RBACResource Resource = common::RBACR_UNKNOWN;
  RBACAction Action = common::RBACA_UNKNOWN;

  bool operator==(const Permission&) const = default;
};

class RBACManager {
 public:
  RBACManager() = default;
  RBACManager(const RBACManager&) = delete;
  RBACManager& operator=(const RBACManager&) = delete;

  // Builds the evaluator over the table rbac_policy_v1 of `db` (an opened database) and
  // rewrites the table with the built-in rules. Called once at start-up, before any check;
  // every failure ends the process.
  void init(db::DB& db);

  // Safe from any thread after init.
  bool CheckPermission(UserRole role, RBACResource resource, RBACAction action) const;
  // Every (resource, action) that the role's rules grant, each rule expanded through both
  // trees: resources outer, actions inner, in tree order; duplicates are kept.
  std::vector<Permission> GetRolePermissions(UserRole role) const;

 private:
  PolicyEnforcer enforcer_;
};

}  // namespace tolvamgr::user

#endif  // TOLVA_MGR_INTERNAL_USER_RBAC_MANAGER_H_

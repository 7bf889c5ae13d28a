// The fixed shape of the permission check: the action tree, the resource tree (a rule on a
// parent covers every descendant) and the rules of each role. Filled once at process start and
// never changed; read from any thread.
#ifndef TOLVA_MGR_INTERNAL_USER_RBAC_TABLES_H_
#define TOLVA_MGR_INTERNAL_USER_RBAC_TABLES_H_

#include <map>
#include <vector>

#include "mgr/internal/common/enums.h"

namespace tolvamgr::user {

using common::RBACAction;
using common::RBACResource;
using common::UserRole;

// Parent -> children in their order. Keys are iterated in enumeration order, which is also
// the order the trees are written down in.
const std::map<RBACAction, std::vector<RBACAction>>& actions();
const std::map<RBACResource, std::vector<RBACResource>>& resources();
// Role -> resource -> action. The role root has no rule, so it is refused everything.
const std::map<UserRole, std::map<RBACResource, RBACAction>>& policies();

// The node followed by all its descendants, depth first in child order.
std::vector<RBACResource> extractResources(RBACResource resource);
std::vector<RBACAction> extractActions(RBACAction action);

}  // namespace tolvamgr::user

#endif  // TOLVA_MGR_INTERNAL_USER_RBAC_TABLES_H_

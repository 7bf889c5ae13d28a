// From the names stored in the role policies back to the permission-check values.
#ifndef TOLVA_MGR_INTERNAL_COMMON_RBAC_H_
#define TOLVA_MGR_INTERNAL_COMMON_RBAC_H_

#include <string_view>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

// The named value from RBACR_ALL to RBACR_END whose name is exactly `name` (case matters);
// anything else, "unknown" included, gives 0 and "rbac resource not found: <name>".
Result<RBACResource> GetRBACResource(std::string_view name);
// The same over RBACA_ALL to RBACA_END: "rbac action not found: <name>".
Result<RBACAction> GetRBACAction(std::string_view name);

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_RBAC_H_

// The role rules' table rbac_policy_v1 in the manager's database. Each row is one rule line:
// p_type "p" with role, resource and action in v0..v2, or "gr"/"ga" with a parent and a child
// in v0 and v1; unused columns hold the empty text.
#ifndef TOLVA_MGR_INTERNAL_USER_POLICY_STORE_H_
#define TOLVA_MGR_INTERNAL_USER_POLICY_STORE_H_

#include <array>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/db/db.h"

namespace tolvamgr::user {

inline constexpr char kPolicyTable[] = "rbac_policy_v1";
inline constexpr size_t kPolicyTypeMaxChars = 32;
inline constexpr size_t kPolicyValueMaxChars = 255;

struct PolicyLine {
  std::string PType;
  std::array<std::string, 6> V;

  bool operator==(const PolicyLine&) const = default;
};

class PolicyStore {
 public:
  explicit PolicyStore(db::DB& db) : db_(db) {}

  // Creates the table and its index when absent.
  common::Error Open();
  // Every stored line, in table order.
  common::Result<std::vector<PolicyLine>> Load();
  // Replaces the table's whole content by `lines` in one transaction: on any failure the
  // table keeps what it held. A text longer than its column allows is refused up front.
  common::Error Save(const std::vector<PolicyLine>& lines);

 private:
  db::DB& db_;
};

}  // namespace tolvamgr::user

#endif  // TOLVA_MGR_INTERNAL_USER_POLICY_STORE_H_

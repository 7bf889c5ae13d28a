// Evaluates the role rules, over the names of roles, resources and actions. A request (role,
// resource, action) passes if a rule (role', resource', action') has role' equal to the role,
// resource' equal to the resource or above it in relation "gr", and action' equal to the
// action or above it in relation "ga". "Above" follows the (parent, child) pairs of a
// relation, through any number of them.
//
// Not safe for concurrent change: it is filled once at start and only read afterwards, which
// any number of threads may do at once.
#ifndef TOLVA_MGR_INTERNAL_USER_POLICY_ENFORCER_H_
#define TOLVA_MGR_INTERNAL_USER_POLICY_ENFORCER_H_

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/user/policy_store.h"

namespace tolvamgr::user {

// One rule: subject (role), object (resource), action.
using PolicyRule = std::array<std::string, 3>;

class PolicyEnforcer {
 public:
  // Replaces the rules and relations held in memory by the stored lines: "p" lines become
  // rules, "gr" and "ga" lines relation pairs; lines of any other type are ignored.
  void LoadPolicy(const std::vector<PolicyLine>& lines);
  // Forgets every rule and relation pair held in memory.
  void ClearPolicy();
  // A pair of relation "gr" or "ga"; any other relation name is refused. A pair held already
  // is not added twice.
  common::Error AddNamedGroupingPolicy(std::string_view relation, std::string parent,
                                       std::string child);
  // A rule held already is not added twice.
  common::Error AddPolicy(std::string role, std::string resource, std::string action);
  // The stored form of what is held: rules first, then "gr", then "ga" pairs, each in the
  // order they were added.
  std::vector<PolicyLine> Lines() const;

  bool Enforce(std::string_view role, std::string_view resource, std::string_view action) const;
  // The rules whose subject is `role`, in the order they were added.
  std::vector<PolicyRule> GetFilteredPolicy(std::string_view role) const;

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  static bool Reaches(const Pairs& relation, std::string_view from, std::string_view to);

  std::vector<PolicyRule> rules_;
  Pairs resourceTree_;  // "gr"
  Pairs actionTree_;    // "ga"
};

}  // namespace tolvamgr::user

#endif  // TOLVA_MGR_INTERNAL_USER_POLICY_ENFORCER_H_

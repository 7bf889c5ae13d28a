/*
 * Keeps the rules and both trees as plain vectors and answers a request by scanning them. Rules
 * are stored unexpanded: Enforce tries them in turn and has Reaches walk the resource tree, then
 * the action tree, at check time. Rules can only grant, so a request that no rule covers is
 * refused, as is every request while the enforcer is empty.
 */
#include "mgr/internal/user/policy_enforcer.h"

#include <algorithm>
#include <set>

namespace tolvamgr::user {

// The results of the Add calls can be dropped: only "gr" and "ga" get to the grouping call, and it
// accepts both.
void PolicyEnforcer::LoadPolicy(const std::vector<PolicyLine>& lines) {
  ClearPolicy();
  for (const PolicyLine& line : lines) {
    if (line.PType == "p") {
      AddPolicy(line.V[0], line.V[1], line.V[2]);
    } else if (line.PType == "gr" || line.PType == "ga") {
      AddNamedGroupingPolicy(line.PType, line.V[0], line.V[1]);
    }
  }
}

void PolicyEnforcer::ClearPolicy() {
  rules_.clear();
  resourceTree_.clear();
  actionTree_.clear();
}

common::Error PolicyEnforcer::AddNamedGroupingPolicy(std::string_view relation, std::string parent,
                                                     std::string child) {
  Pairs* pairs = relation == "gr" ? &resourceTree_ : relation == "ga" ? &actionTree_ : nullptr;
  if (pairs == nullptr) return common::NewError("unknown relation: " + std::string(relation));
  std::pair<std::string, std::string> pair{std::move(parent), std::move(child)};
  if (std::find(pairs->begin(), pairs->end(), pair) == pairs->end()) {
    pairs->push_back(std::move(pair));
  }
  return {};
}

common::Error PolicyEnforcer::AddPolicy(std::string role, std::string resource,
                                        std::string action) {
  PolicyRule rule{std::move(role), std::move(resource), std::move(action)};
  if (std::find(rules_.begin(), rules_.end(), rule) == rules_.end()) {
    rules_.push_back(std::move(rule));
  }
  return {};
}

std::vector<PolicyLine> PolicyEnforcer::Lines() const {
  std::vector<PolicyLine> lines;
  for (const PolicyRule& rule : rules_) lines.push_back({"p", {rule[0], rule[1], rule[2]}});
  for (const auto& [parent, child] : resourceTree_) lines.push_back({"gr", {parent, child}});
  for (const auto& [parent, child] : actionTree_) lines.push_back({"ga", {parent, child}});
  return lines;
}

// A name reaches itself even without pairs. With pairs (a, b) and (b, c), a reaches c: the first
// round puts b in the next frontier and the second meets c. From c to a the answer is false, since
// pairs are followed from parent to child. The views point into the strings of relation, which
// must not change during the walk.
bool PolicyEnforcer::Reaches(const Pairs& relation, std::string_view from, std::string_view to) {
  if (from == to) return true;
  // Breadth first over the children; the visited set ends any cycle a stored pair might form.
  std::set<std::string_view> seen{from};
  std::vector<std::string_view> frontier{from};
  while (!frontier.empty()) {
    std::vector<std::string_view> next;
    for (std::string_view node : frontier) {
      for (const auto& [parent, child] : relation) {
        if (parent != node || !seen.insert(child).second) continue;
        if (child == to) return true;
        next.push_back(child);
      }
    }
    frontier = std::move(next);
  }
  return false;
}

// Roles must match exactly, as they have no tree; testing them first spares the walks for other
// roles' rules.
bool PolicyEnforcer::Enforce(std::string_view role, std::string_view resource,
                             std::string_view action) const {
  return std::any_of(rules_.begin(), rules_.end(), [&](const PolicyRule& rule) {
    return rule[0] == role && Reaches(resourceTree_, rule[1], resource) &&
           Reaches(actionTree_, rule[2], action);
  });
}

std::vector<PolicyRule> PolicyEnforcer::GetFilteredPolicy(std::string_view role) const {
  std::vector<PolicyRule> out;
  for (const PolicyRule& rule : rules_) {
    if (rule[0] == role) out.push_back(rule);
  }
  return out;
}

}  // namespace tolvamgr::user

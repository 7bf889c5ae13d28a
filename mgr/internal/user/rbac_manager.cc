/*
 * Fills the enforcer from resources(), actions() and policies(), copies the result to the
 * database, and from then on answers from memory. Name turns enum values into text both when
 * filling and when checking, so the enforcer compares the same spellings. Before init has run the
 * enforcer holds no rules, so every check is refused and every permission list is empty.
 */
#include "mgr/internal/user/rbac_manager.h"

#include <string>

#include "mgr/internal/common/rbac.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::user {

namespace {

std::string Name(auto value) {
  return std::string(common::String(value));
}

}  // namespace

void RBACManager::init(db::DB& db) {
  PolicyStore store(db);
  if (auto err = store.Open()) {
    log::Fatalf("[User] Load init adapter of policy from db failed, err: %s", err.Message());
  }
  auto [lines, loadErr] = store.Load();
  if (loadErr) log::Fatalf("[User] Load policy failed, err: %s", loadErr.Message());
  enforcer_.LoadPolicy(lines);
  // What the table held is dropped: the rules are the program's, not the database's.
  enforcer_.ClearPolicy();
  for (const auto& [parent, children] : resources()) {
    for (RBACResource child : children) {
      if (auto err = enforcer_.AddNamedGroupingPolicy("gr", Name(parent), Name(child))) {
        log::Fatalf("[RBAC] failed to AddNamedGroupingPolicy gr: %v", err);
      }
    }
  }
  for (const auto& [parent, children] : actions()) {
    for (RBACAction child : children) {
      if (auto err = enforcer_.AddNamedGroupingPolicy("ga", Name(parent), Name(child))) {
        log::Fatalf("[RBAC] failed to AddNamedGroupingPolicy ga: %v", err);
      }
    }
  }
  for (const auto& [role, rules] : policies()) {
    for (const auto& [resource, action] : rules) {
      if (auto err = enforcer_.AddPolicy(Name(role), Name(resource), Name(action))) {
        log::Fatalf("[RBAC] failed to AddPolicy: %v", err);
      }
    }
  }
  // Saving comes after all pairs and rules are in, so the table receives the complete set.
  if (auto err = store.Save(enforcer_.Lines())) {
    log::Fatalf("[RBAC] failed to Save Policy: %v", err);
  }
}

bool RBACManager::CheckPermission(UserRole role, RBACResource resource, RBACAction action) const {
  return enforcer_.Enforce(Name(role), Name(resource), Name(action));
}

// Rules hold names, so they are parsed back into enum values before the trees expand them. A rule
// that expands to 2 resources and 3 actions adds 6 entries, the three of the first resource ahead
// of those of the second. A role without rules gives an empty list.
std::vector<Permission> RBACManager::GetRolePermissions(UserRole role) const {
  std::vector<Permission> out;
  for (const PolicyRule& rule : enforcer_.GetFilteredPolicy(Name(role))) {
    auto [resource, resourceErr] = common::GetRBACResource(rule[1]);
    if (resourceErr) log::Panicf("parse rbac resource failed: %s", rule[1]);
    auto [action, actionErr] = common::GetRBACAction(rule[2]);
    if (actionErr) log::Panicf("parse rbac action failed: %s", rule[2]);
    for (RBACResource r : extractResources(resource)) {
      for (RBACAction a : extractActions(action)) out.push_back({r, a});
    }
  }
  return out;
}

}  // namespace tolvamgr::user

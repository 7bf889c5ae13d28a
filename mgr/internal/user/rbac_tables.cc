/*
 * Holds the action tree, the resource tree and the rules of each role as function-local statics,
 * built on first use and handed out by const reference. The extract functions expand one node of a
 * tree into the list of nodes that a rule on it covers.
 */
#include "mgr/internal/user/rbac_tables.h"

namespace tolvamgr::user {

namespace {

// Recurses once per level, so a tree must have no cycle.
template <typename Node>
void appendSubtree(const std::map<Node, std::vector<Node>>& tree, Node node,
                   std::vector<Node>& out) {
  // Added before the lookup, so a leaf or a node in no tree still yields itself:
  // extractResources(RBACR_PD) is just {RBACR_PD}.
  out.push_back(node);
  auto it = tree.find(node);
  if (it == tree.end()) return;
  for (Node child : it->second) appendSubtree(tree, child, out);
}

}  // namespace

const std::map<RBACAction, std::vector<RBACAction>>& actions() {
  using enum RBACAction;
  static const std::map<RBACAction, std::vector<RBACAction>> tree = {
      {RBACA_ALL, {RBACA_READ, RBACA_WRITE}},
      {RBACA_READ, {RBACA_GET}},
      {RBACA_WRITE, {RBACA_CREATE, RBACA_UPDATE, RBACA_DELETE}},
  };
  return tree;
}

const std::map<RBACResource, std::vector<RBACResource>>& resources() {
  using enum RBACResource;
  static const std::map<RBACResource, std::vector<RBACResource>> tree = {
      {RBACR_ALL, {RBACR_HOST, RBACR_RAID, RBACR_SYSTEM, RBACR_USERME}},
      {RBACR_HOST, {RBACR_SD, RBACR_ND, RBACR_ET, RBACR_RT}},
      {RBACR_RAID, {RBACR_PD, RBACR_DG, RBACR_VD, RBACR_CX, RBACR_CC}},
      {RBACR_SYSTEM, {RBACR_USER, RBACR_STAT, RBACR_EVENT, RBACR_TASK}},
      {RBACR_USERME, {}},
  };
  return tree;
}

const std::map<UserRole, std::map<RBACResource, RBACAction>>& policies() {
  using common::UR_ADMIN;
  using common::UR_GUEST;
  // The written order does not matter, since std::map sorts by key: userme stands first here but
  // comes out after event.
  static const std::map<UserRole, std::map<RBACResource, RBACAction>> rules = {
      {UR_ADMIN, {{common::RBACR_ALL, common::RBACA_ALL}}},
      {UR_GUEST,
       {{common::RBACR_USERME, common::RBACA_ALL},
        {common::RBACR_HOST, common::RBACA_READ},
        {common::RBACR_RAID, common::RBACA_READ},
        {common::RBACR_STAT, common::RBACA_READ},
        {common::RBACR_EVENT, common::RBACA_READ}}},
  };
  return rules;
}

std::vector<RBACResource> extractResources(RBACResource resource) {
  std::vector<RBACResource> out;
  appendSubtree(resources(), resource, out);
  return out;
}

std::vector<RBACAction> extractActions(RBACAction action) {
  std::vector<RBACAction> out;
  appendSubtree(actions(), action, out);
  return out;
}

}  // namespace tolvamgr::user

/*
 * Turns permission names back into enum values. Each lookup goes through a table built on first
 * use by asking String for the name of every value in the range, so a newly named value inside the
 * range is found without a change here.
 */
#include "mgr/internal/common/rbac.h"

#include <map>
#include <string>

namespace tolvamgr::common {

namespace {

// Every value from `first` to `last` that has a name, under that name.
template <typename E>
std::map<std::string, E, std::less<>> NamedValues(int first, int last, std::string_view type) {
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, E, std::less<>> table;
  for (int v = first; v <= last; ++v) {
    std::string_view name = String(static_cast<E>(v));
    // The type argument includes the opening bracket and must match the start of String's text for
    // unnamed values, or those would enter the table.
    if (name.starts_with(type) && name.ends_with(")")) continue;  // "<Type>(n)": no name
    table.emplace(std::string(name), static_cast<E>(v));
  }
  return table;
}

const auto& rbacResources() {
  // A function-local static is built once even when several threads arrive together.
  static const auto table = NamedValues<RBACResource>(RBACR_ALL, RBACR_END, "RBACResource(");
  return table;
}

const auto& rbacActions() {
  static const auto table = NamedValues<RBACAction>(RBACA_ALL, RBACA_END, "RBACAction(");
  return table;
}

}  // namespace

Result<RBACResource> GetRBACResource(std::string_view name) {
  auto it = rbacResources().find(name);
  if (it == rbacResources().end()) {
    return {RBACR_UNKNOWN, NewError("rbac resource not found: " + std::string(name))};
  }
  return {it->second, Error()};
}

Result<RBACAction> GetRBACAction(std::string_view name) {
  auto it = rbacActions().find(name);
  if (it == rbacActions().end()) {
    return {RBACA_UNKNOWN, NewError("rbac action not found: " + std::string(name))};
  }
  return {it->second, Error()};
}

}  // namespace tolvamgr::common

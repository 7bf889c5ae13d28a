// The role-based permission of every web API path and method. The permission check forms the
// key from a request (the path below /api/v1 without its numeric segments) and looks up that
// path and then ever shorter prefixes of it, so one row also covers the routes below it.
#ifndef TOLVA_MGR_API_COMMON_WEB_RESOURCE_MAP_H_
#define TOLVA_MGR_API_COMMON_WEB_RESOURCE_MAP_H_

#include <map>
#include <string>

#include "mgr/internal/common/enums.h"

namespace tolvamgr::api::common {

struct WebResourceKey {
  std::string Url;     // below /api/v1, with a leading "/", no id segment
  std::string Method;  // upper case

  auto operator<=>(const WebResourceKey&) const = default;
};

struct WebResourcePermission {
  ::tolvamgr::common::RBACResource Resource;
  ::tolvamgr::common::RBACAction Action;

  bool operator==(const WebResourcePermission&) const = default;
};

// Built once, on first use; read-only afterwards.
const std::map<WebResourceKey, WebResourcePermission>& WebResourceMap();

}  // namespace tolvamgr::api::common

#endif  // TOLVA_MGR_API_COMMON_WEB_RESOURCE_MAP_H_

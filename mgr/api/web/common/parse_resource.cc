/*
 * Turns a request path and method into a permission by looking up a key without ids, dropping the
 * last piece after each miss until the table answers or nothing is left.
 */
#include "mgr/api/web/common/parse_resource.h"

#include <string>
#include <vector>

#include "mgr/api/common/web_resource_map.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::web::webcommon {

namespace core = ::tolvamgr::common;

std::pair<core::RBACResource, core::RBACAction> parseResource(std::string_view path,
                                                              std::string_view method) {
  if (path.size() >= 7 && path.starts_with("/api/v1")) path.remove_prefix(7);
  std::vector<std::string> pieces;
  while (true) {
    size_t slash = path.find('/');
    std::string piece(path.substr(0, slash));
    // Ids are left out of the key; the empty pieces around slashes stay.
    if (piece.empty() || !core::ParseUint64(piece).ok()) pieces.push_back(std::move(piece));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  const auto& map = api::common::WebResourceMap();
  // "/api/v1/raid/dgs/whatever" first tries "/raid/dgs/whatever", then finds "/raid/dgs". The
  // empty first piece gives the key its leading slash.
  while (!pieces.empty()) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) joined += "/";
      joined += pieces[i];
    }
    auto it = map.find(api::common::WebResourceKey{joined, std::string(method)});
    if (it != map.end()) return {it->second.Resource, it->second.Action};
    // The method stays the same while the path shrinks, so a parent answers only for that method.
    pieces.pop_back();
  }
  return {core::RBACR_UNKNOWN, core::RBACA_UNKNOWN};
}

}  // namespace tolvamgr::api::web::webcommon

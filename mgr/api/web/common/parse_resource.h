// The permission a web request needs, from its path and method: the path below "/api/v1"
// without its numeric segments, looked up in the resource map and then ever shorter until a
// row matches.
#ifndef TOLVA_MGR_API_WEB_COMMON_PARSE_RESOURCE_H_
#define TOLVA_MGR_API_WEB_COMMON_PARSE_RESOURCE_H_

#include <string_view>
#include <utility>

#include "mgr/internal/common/enums.h"

namespace tolvamgr::api::web::webcommon {

// (unknown, unknown) when nothing matches.
std::pair<::tolvamgr::common::RBACResource, ::tolvamgr::common::RBACAction> parseResource(
    std::string_view path, std::string_view method);

}  // namespace tolvamgr::api::web::webcommon

#endif  // TOLVA_MGR_API_WEB_COMMON_PARSE_RESOURCE_H_

// The guards the web API server mounts: the token-and-role check of every protected route,
// and the admission of the websocket, which needs a valid session access token (query
// "token", since browsers cannot set headers on a websocket) and, when the browser names an
// Origin, one equal to the Host it asked for: a page of another site cannot open the feed.
#ifndef TOLVA_MGR_API_WEB_COMMON_AUTH_MIDDLEWARE_H_
#define TOLVA_MGR_API_WEB_COMMON_AUTH_MIDDLEWARE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "mgr/api/common/auth/tokens.h"
#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/wsocket/ws_conn_hub.h"
#include "mgr/internal/user/rbac_manager.h"

namespace tolvamgr::api::web::webcommon {

// The permission a route declares, from its method and registered path pattern; unknown for
// a route that declares none.
using RoutePermission =
    std::function<std::pair<::tolvamgr::common::RBACResource, ::tolvamgr::common::RBACAction>(
        std::string_view method, std::string_view pattern)>;

// A refused token: HTTP 401 and the JSON text "token is invalided or expired". A route without
// a declared permission: code 200 "the resource cannot be identified, please check.". A role
// without the permission: code 202 "access denied". Each stops the chain. The permission is the
// matched route's own, never one derived from the request's path: a path whose id is not a
// number must not borrow the right of a shorter route.
httpserver::Handler AuthMiddleware(auth::Authenticator& auth, const user::RBACManager& rbac,
                                   RoutePermission permissionOf);

// GET /api/v1/socket. A refused token answers 401 as above, a foreign Origin 403; either way
// no upgrade happens and no peer is added. An accepted connection becomes a peer of the hub.
httpserver::Handler SocketHandler(auth::Authenticator& auth,
                                  std::shared_ptr<wsocket::WsConnHub> hub);

// The request target with the value of every "token" query parameter replaced, for logs.
std::string RedactTokenQuery(std::string_view uri);

// Whether an Origin header value names the same host and port as the Host header.
bool SameOrigin(std::string_view origin, std::string_view host);

}  // namespace tolvamgr::api::web::webcommon

#endif  // TOLVA_MGR_API_WEB_COMMON_AUTH_MIDDLEWARE_H_

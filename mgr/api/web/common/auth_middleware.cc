/*
 * Builds the handlers that admit requests by access token, and the string helpers for origins and
 * logged targets. The route guard takes the token from the Authorization header, then looks up the
 * route's permission and asks the token's role for it. The websocket handler compares the origin
 * first, then checks the token from the query, and only then upgrades and hands the connection to
 * the hub. Each refusal writes its answer before it aborts the chain.
 */
#include "mgr/api/web/common/auth_middleware.h"

#include <cctype>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/utils/bearer.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::webcommon {

namespace core = ::tolvamgr::common;

namespace {

constexpr char kTokenRefused[] = "token is invalided or expired";

// The cast to unsigned char is needed because tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

httpserver::Handler AuthMiddleware(auth::Authenticator& auth, const user::RBACManager& rbac,
                                   RoutePermission permissionOf) {
  // Both references are captured as such, so the authenticator and the role manager must outlive
  // the handler. A request that passes every check returns without Abort.
  return [&auth, &rbac, permissionOf = std::move(permissionOf)](httpserver::HttpContext& c) {
    auto [token, err] = auth.ParseAccess(utils::BearerFromCtx(c));
    if (err) {
      c.JSON(401, kTokenRefused);
      return c.Abort();
    }
    // Route() is the registered pattern, so ids in the request's path play no part in the lookup.
    auto [resource, action] = permissionOf(c.Method(), c.Route());
    if (resource == core::RBACR_UNKNOWN || action == core::RBACA_UNKNOWN) {
      respond::Error(c, 200, "the resource cannot be identified, please check.");
      return c.Abort();
    }
    if (!token->HasPermission(rbac, resource, action)) {
      respond::Error(c, 202, "access denied");
      return c.Abort();
    }
  };
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  return !authority.empty() && EqualFold(authority, host);
}

std::string RedactTokenQuery(std::string_view uri) {
  size_t question = uri.find('?');
  if (question == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, question + 1));
  std::string_view query = uri.substr(question + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    // With no further ampersand, amp is npos and the pair is all that remains; the loop ends after
    // handling it.
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    // The name as the server reads it: "%74oken" is the token too.
    if (httpserver::PercentDecode(pair.substr(0, pair.find('=')), true) == "token") {
      out += "token=REDACTED";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

httpserver::Handler SocketHandler(auth::Authenticator& auth,
                                  std::shared_ptr<wsocket::WsConnHub> hub) {
  return [&auth, hub](httpserver::HttpContext& c) {
    log::Debugf("[API] Start Websocket notifier API");
    // A request without an Origin header goes straight to the token check.
    if (c.HasHeader("Origin") && !SameOrigin(c.Header("Origin"), c.Header("Host"))) {
      log::Warnf("[API] websocket refused: origin %s is not this server", c.Header("Origin"));
      c.JSON(403, "origin not allowed");
      return c.Abort();
    }
    if (auto refused = auth.ParseAccess(c.Query("token")).err) {
      log::Warnf("[API] websocket refused: %s", refused.Message());
      c.JSON(401, kTokenRefused);
      return c.Abort();
    }
    // The callback holds its own share of the hub, so the hub lives until the connection has been
    // added as a peer.
    bool upgraded = c.UpgradeWebsocket([hub](std::shared_ptr<httpserver::WebSocketConn> conn) {
      hub->AddPeer(std::make_shared<wsocket::WsPeer>(wsocket::NewWsConn(std::move(conn))));
    });
    if (!upgraded) log::Errorf("[API] failed to init websocket, please check");
  };
}

}  // namespace tolvamgr::api::web::webcommon

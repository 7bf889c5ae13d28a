/*
 * Keeps routes as flat handler chains and picks one per request. Registration does the joining:
 * global middlewares, then those of the group, then the handlers are copied into one chain, so
 * Serve only compares segments and starts the winner. Routes are scanned linearly, and the context
 * is given a pointer into the table, so registration must be finished before serving begins.
 */
#include "mgr/api/common/httpserver/router.h"

#include <map>
#include <utility>

namespace tolvamgr::api::httpserver {

namespace {

// "/a/b" gives {"a", "b"}, while "/a/" gives {"a", ""}, so a trailing slash makes a different
// path. Both "/" and "" give one empty segment.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

HandlerChain Join(const HandlerChain& first, HandlerChain second) {
  HandlerChain out = first;
  for (auto& h : second) out.push_back(std::move(h));
  return out;
}

}  // namespace

RouteGroup RouteGroup::Group(const std::string& prefix, HandlerChain middlewares) const {
  // Prefixes are joined as plain text, with no slash added: "/api" and "v1" would make "/apiv1".
  // The parent's middlewares come first.
  return RouteGroup(router_, prefix_ + prefix, Join(middlewares_, std::move(middlewares)));
}

void RouteGroup::Handle(const std::string& method, const std::string& path,
                        HandlerChain handlers) const {
  router_->Add(method, prefix_ + path, Join(middlewares_, std::move(handlers)));
}

void Router::Use(HandlerChain middlewares) {
  for (auto& h : middlewares) global_.push_back(std::move(h));
}

RouteGroup Router::Group(const std::string& prefix, HandlerChain middlewares) {
  // The group keeps a pointer to this router, so add its routes before the router is moved or
  // destroyed.
  return RouteGroup(this, prefix, std::move(middlewares));
}

void Router::Handle(const std::string& method, const std::string& path, HandlerChain handlers) {
  Add(method, path, std::move(handlers));
}

void Router::Add(const std::string& method, const std::string& path, HandlerChain chain) {
  // Copies the global chain as it is now; a later Use does not change routes already added.
  routes_.push_back(Route{method, path, Split(path), Join(global_, std::move(chain))});
}

void Router::NoRoute(HandlerChain handlers) {
  fallback_ = Join(global_, std::move(handlers));
  // A flag of its own, so that a fallback with an empty chain still counts as one.
  has_fallback_ = true;
}

void Router::Serve(HttpContext& ctx) const {
  std::vector<std::string> segments = Split(ctx.Path());
  const Route* best = nullptr;
  size_t best_literals = 0;
  std::map<std::string, std::string> best_params;
  for (const Route& route : routes_) {
    if (route.method != ctx.Method() || route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    size_t literals = 0;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const std::string& want = route.segments[i];
      if (!want.empty() && want[0] == ':') {
        // Takes any segment, even an empty one: "/pds/" matches "/pds/:uuid" with uuid "".
        params[want.substr(1)] = segments[i];
      } else if (want == segments[i]) {
        ++literals;
      } else {
        match = false;
      }
    }
    // Strictly greater, so on a tie the route added first stays: for "/a/b", "/a/:x" and "/:y/b"
    // both score 1.
    if (match && (best == nullptr || literals > best_literals)) {
      best = &route;
      best_literals = literals;
      best_params = std::move(params);
    }
  }
  if (best != nullptr) {
    ctx.Start(&best->chain, std::move(best_params), best->path);
  } else if (has_fallback_) {
    ctx.Start(&fallback_, {});
  } else {
    // The global middlewares run for unmatched requests too; the 404 is added only if none of them
    // answered or aborted.
    ctx.Start(&global_, {});
    if (!ctx.Written() && !ctx.IsAborted()) {
      ctx.Respond(404, "text/plain; charset=utf-8", "404 page not found");
    }
  }
}

}  // namespace tolvamgr::api::httpserver

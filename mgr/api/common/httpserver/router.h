// The route table: method and path pattern to a chain of handlers. A pattern's segments are
// literal or ":name" (one segment, any text, available as Param("name")); where two routes
// match, the one with more literal segments wins. Middlewares given to Use run before every
// route and before the fallback, in the order given; a group adds its own after them.
#ifndef TOLVA_MGR_API_COMMON_HTTPSERVER_ROUTER_H_
#define TOLVA_MGR_API_COMMON_HTTPSERVER_ROUTER_H_

#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"

namespace tolvamgr::api::httpserver {

class Router;

// A prefix and the middlewares that every route added through it runs first.
class RouteGroup {
 public:
  RouteGroup Group(const std::string& prefix, HandlerChain middlewares = {}) const;
  void Handle(const std::string& method, const std::string& path, HandlerChain handlers) const;
  void Get(const std::string& path, HandlerChain handlers) const {
    Handle("GET", path, std::move(handlers));
  }
  void Post(const std::string& path, HandlerChain handlers) const {
    Handle("POST", path, std::move(handlers));
  }
  void Put(const std::string& path, HandlerChain handlers) const {
    Handle("PUT", path, std::move(handlers));
  }
  void Delete(const std::string& path, HandlerChain handlers) const {
    Handle("DELETE", path, std::move(handlers));
  }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, HandlerChain middlewares)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

  Router* router_;
  std::string prefix_;
  HandlerChain middlewares_;
};

class Router {
 public:
  // Must come before the routes and groups that should run them.
  void Use(HandlerChain middlewares);
  RouteGroup Group(const std::string& prefix, HandlerChain middlewares = {});
  void Handle(const std::string& method, const std::string& path, HandlerChain handlers);
  // What runs (after the Use middlewares) for a request no route matches, a known path asked
  // with another method included. Without one, such requests get 404.
  void NoRoute(HandlerChain handlers);

  // Runs the chain of the route that matches the request.
  void Serve(HttpContext& ctx) const;

 private:
  friend class RouteGroup;
  struct Route {
    std::string method;
    std::string path;
    std::vector<std::string> segments;
    HandlerChain chain;
  };
  void Add(const std::string& method, const std::string& path, HandlerChain chain);

  HandlerChain global_;
  std::vector<Route> routes_;
  HandlerChain fallback_;
  bool has_fallback_ = false;
};

}  // namespace tolvamgr::api::httpserver

#endif  // TOLVA_MGR_API_COMMON_HTTPSERVER_ROUTER_H_

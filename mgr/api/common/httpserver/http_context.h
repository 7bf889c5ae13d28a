// One request as the handlers see it: the request, its path parameters and query, the answer
// being built, and the chain of handlers it passes through. A middleware does its part, calls
// Next() to run the rest of the chain, and may work on the answer afterwards; Abort() keeps the
// handlers after the current one from running. The messages themselves live in the server's
// context (beast_http_context.h), so the units that only handle requests never compile the
// HTTP library.
#ifndef TOLVA_MGR_API_COMMON_HTTPSERVER_HTTP_CONTEXT_H_
#define TOLVA_MGR_API_COMMON_HTTPSERVER_HTTP_CONTEXT_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mgr/internal/services/context.h"

namespace tolvamgr::api::httpserver {

class HttpContext;
class WebSocketConn;
using Handler = std::function<void(HttpContext&)>;
using HandlerChain = std::vector<Handler>;
using WebSocketOpened = std::function<void(std::shared_ptr<WebSocketConn>)>;

class HttpContext {
 public:
  virtual ~HttpContext() = default;

  virtual std::string_view Method() const = 0;
  // The path, percent-decoded, without the query.
  const std::string& Path() const { return path_; }
  // The request target as sent (path and query).
  virtual std::string_view URI() const = 0;
  // The first value of the header, or "".
  virtual std::string Header(std::string_view name) const = 0;
  virtual bool HasHeader(std::string_view name) const = 0;
  // The first value of the query parameter, or "" (HasQuery tells an empty value from none).
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
  // The value of a ":name" segment of the matched route, or "".
  std::string Param(const std::string& name) const;
  // The path pattern of the matched route as it was registered ("/api/v1/raid/pds/:uuid"),
  // or "" when no route matched.
  const std::string& Route() const { return route_; }
  const std::string& ClientIP() const { return client_ip_; }
  virtual const std::string& Body() const = 0;
  // Replaces the request's body for the handlers that follow.
  virtual void SetBody(std::string body) = 0;
  // Ends when the server stops past its deadline; handlers pass it to what they call.
  const services::Context& Ctx() const { return ctx_; }

  // The chain.
  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // The answer. Each call replaces what an earlier one set.
  virtual void Respond(unsigned status, std::string content_type, std::string body) = 0;
  void JSON(unsigned status, const nlohmann::ordered_json& value);
  virtual void Status(unsigned status) = 0;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual unsigned ResponseStatus() const = 0;
  bool Written() const { return written_; }
  // The answer's body, and the answer's headers as the middlewares that rework it see them.
  virtual const std::string& ResponseBody() const = 0;
  // Sets the body and the Content-Length that goes with it.
  virtual void ReplaceResponseBody(std::string body) = 0;
  virtual bool HasResponseHeader(std::string_view name) const = 0;
  virtual void EraseResponseHeader(std::string_view name) = 0;

  // Turns this request into a websocket once the chain has ended and the handshake answer is
  // sent; `opened` then gets the connection, on a worker thread. A request that is no
  // websocket handshake is answered 400 and false is returned.
  virtual bool UpgradeWebsocket(WebSocketOpened opened) = 0;
  const WebSocketOpened& PendingUpgrade() const { return upgrade_; }

  // Used by the router.
  void Start(const HandlerChain* chain, std::map<std::string, std::string> params,
             std::string route = {});

 protected:
  // `target` is the request target as sent, from which the path and query are read.
  HttpContext(std::string_view target, std::string client_ip, services::Context ctx);

  void MarkWritten() { written_ = true; }
  void SetPendingUpgrade(WebSocketOpened opened) { upgrade_ = std::move(opened); }

 private:
  std::string path_;
  std::multimap<std::string, std::string> query_;
  std::map<std::string, std::string> params_;
  std::string route_;
  std::string client_ip_;
  services::Context ctx_;
  const HandlerChain* chain_ = nullptr;
  std::ptrdiff_t index_ = -1;
  bool aborted_ = false;
  bool written_ = false;
  WebSocketOpened upgrade_;
};

// "%XX" and, in queries, "+" decoded; a malformed escape is kept as it stands.
std::string PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace tolvamgr::api::httpserver

#endif  // TOLVA_MGR_API_COMMON_HTTPSERVER_HTTP_CONTEXT_H_

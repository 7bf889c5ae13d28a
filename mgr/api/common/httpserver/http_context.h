// One request as the handlers see it: the request, its path parameters and query, the answer
// being built, and the chain of handlers it passes through. A middleware does its part, calls
// Next() to run the rest of the chain, and may work on the answer afterwards; Abort() keeps the
// handlers after the current one from running.
#ifndef TOLVA_MGR_API_COMMON_HTTPSERVER_HTTP_CONTEXT_H_
#define TOLVA_MGR_API_COMMON_HTTPSERVER_HTTP_CONTEXT_H_

#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mgr/internal/services/context.h"

namespace tolvamgr::api::httpserver {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class HttpContext;
class WebSocketConn;
using Handler = std::function<void(HttpContext&)>;
using HandlerChain = std::vector<Handler>;
using WebSocketOpened = std::function<void(std::shared_ptr<WebSocketConn>)>;

inline std::string_view Std(boost::beast::string_view text) {
  return std::string_view(text.data(), text.size());
}

class HttpContext {
 public:
  HttpContext(Request request, std::string client_ip, services::Context ctx);

  const Request& Req() const { return request_; }
  std::string_view Method() const { return Std(request_.method_string()); }
  // The path, percent-decoded, without the query.
  const std::string& Path() const { return path_; }
  // The request target as sent (path and query).
  std::string_view URI() const { return Std(request_.target()); }
  // The first value of the header, or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of the query parameter, or "" (HasQuery tells an empty value from none).
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
  // The value of a ":name" segment of the matched route, or "".
  std::string Param(const std::string& name) const;
  // The path pattern of the matched route as it was registered ("/api/v1/raid/pds/:uuid"),
  // or "" when no route matched.
  const std::string& Route() const { return route_; }
  const std::string& ClientIP() const { return client_ip_; }
  const std::string& Body() const { return request_.body(); }
  // Replaces the request's body for the handlers that follow.
  void SetBody(std::string body) { request_.body() = std::move(body); }
  // Ends when the server stops past its deadline; handlers pass it to what they call.
  const services::Context& Ctx() const { return ctx_; }

  // The chain.
  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // The answer. Each call replaces what an earlier one set.
  void Respond(unsigned status, std::string content_type, std::string body);
  void JSON(unsigned status, const nlohmann::ordered_json& value);
  void Status(unsigned status) { response_.result(status); }
  void SetHeader(std::string_view name, std::string_view value);
  unsigned ResponseStatus() const { return response_.result_int(); }
  Response& Res() { return response_; }
  bool Written() const { return written_; }

  // Turns this request into a websocket once the chain has ended and the handshake answer is
  // sent; `opened` then gets the connection, on a worker thread. A request that is no
  // websocket handshake is answered 400 and false is returned.
  bool UpgradeWebsocket(WebSocketOpened opened);
  const WebSocketOpened& PendingUpgrade() const { return upgrade_; }

  // Used by the server once the chain has ended.
  Request TakeRequest() { return std::move(request_); }
  // Used by the router.
  void Start(const HandlerChain* chain, std::map<std::string, std::string> params,
             std::string route = {});

 private:
  Request request_;
  Response response_;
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

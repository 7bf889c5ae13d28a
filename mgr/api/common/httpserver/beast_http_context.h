// The request context over the HTTP library's messages: what the server makes of each request,
// and what tests make to call handlers directly. Handlers see only HttpContext.
#ifndef TOLVA_MGR_API_COMMON_HTTPSERVER_BEAST_HTTP_CONTEXT_H_
#define TOLVA_MGR_API_COMMON_HTTPSERVER_BEAST_HTTP_CONTEXT_H_

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "mgr/api/common/httpserver/http_context.h"

namespace tolvamgr::api::httpserver {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Views the same characters without a copy, so the result must not outlive the message it came
// from.
inline std::string_view Std(boost::beast::string_view text) {
  return std::string_view(text.data(), text.size());
}

// Owns both messages. The views and references it gives out, such as URI() and Body(), point into
// them, so they end with the context, and those into the request already when SetBody() or
// TakeRequest() changes it.
class BeastHttpContext final : public HttpContext {
 public:
  BeastHttpContext(Request request, std::string client_ip, services::Context ctx);

  const Request& Req() const { return request_; }
  std::string_view Method() const override { return Std(request_.method_string()); }
  std::string_view URI() const override { return Std(request_.target()); }
  std::string Header(std::string_view name) const override;
  bool HasHeader(std::string_view name) const override;
  const std::string& Body() const override { return request_.body(); }
  // The request's headers stay as received, so Content-Length still tells the old body's size.
  void SetBody(std::string body) override { request_.body() = std::move(body); }

  void Respond(unsigned status, std::string content_type, std::string body) override;
  // Sets the code without marking the answer as written: Written() stays false until Respond() or
  // UpgradeWebsocket() is called.
  void Status(unsigned status) override { response_.result(status); }
  void SetHeader(std::string_view name, std::string_view value) override;
  unsigned ResponseStatus() const override { return response_.result_int(); }
  const std::string& ResponseBody() const override { return response_.body(); }
  void ReplaceResponseBody(std::string body) override;
  bool HasResponseHeader(std::string_view name) const override;
  void EraseResponseHeader(std::string_view name) override;
  // Lets the server move the finished answer out, or replace it whole after a handler has thrown.
  Response& Res() { return response_; }

  bool UpgradeWebsocket(WebSocketOpened opened) override;

  // Used by the server once the chain has ended.
  Request TakeRequest() { return std::move(request_); }

 private:
  // Moved from by TakeRequest(), after which the request getters no longer describe the request.
  Request request_;
  Response response_;
};

}  // namespace tolvamgr::api::httpserver

#endif  // TOLVA_MGR_API_COMMON_HTTPSERVER_BEAST_HTTP_CONTEXT_H_

/*
 * Keeps the request and the growing answer as Beast messages and serves the HttpContext calls from
 * them. The answer starts as a 404, so a chain that sets nothing answers "not found". An upgrade
 * is only noted here; the stream changes hands after the chain has ended.
 */
#include "mgr/api/common/httpserver/beast_http_context.h"

#include <boost/beast/websocket/rfc6455.hpp>
#include <utility>

namespace tolvamgr::api::httpserver {

namespace {

boost::beast::string_view Beast(std::string_view text) {
  return boost::beast::string_view(text.data(), text.size());
}

}  // namespace

// The base class is built before request_, so it reads the target while `request` still holds it.
BeastHttpContext::BeastHttpContext(Request request, std::string client_ip, services::Context ctx)
    : HttpContext(Std(request.target()), std::move(client_ip), std::move(ctx)),
      request_(std::move(request)) {
  response_.version(request_.version());
  response_.keep_alive(request_.keep_alive());
  response_.result(http::status::not_found);
}

std::string BeastHttpContext::Header(std::string_view name) const {
  auto it = request_.find(Beast(name));
  return it == request_.end() ? std::string() : std::string(it->value());
}

bool BeastHttpContext::HasHeader(std::string_view name) const {
  return request_.find(Beast(name)) != request_.end();
}

// Headers set earlier stay, apart from the content type. Content-Length is not set here but by
// prepare_payload before sending.
void BeastHttpContext::Respond(unsigned status, std::string content_type, std::string body) {
  response_.result(status);
  response_.set(http::field::content_type, content_type);
  response_.body() = std::move(body);
  MarkWritten();
}

void BeastHttpContext::SetHeader(std::string_view name, std::string_view value) {
  response_.set(Beast(name), Beast(value));
}

bool BeastHttpContext::UpgradeWebsocket(WebSocketOpened opened) {
  // Checked before the upgrade is noted, so a bad handshake can still get a plain HTTP answer; 13
  // is the version RFC 6455 defines.
  bool handshake = boost::beast::websocket::is_upgrade(request_) &&
                   request_.method() == http::verb::get && !Header("Sec-WebSocket-Key").empty() &&
                   Header("Sec-WebSocket-Version") == "13";
  if (!handshake) {
    Respond(400, "text/plain; charset=utf-8", "Bad Request");
    return false;
  }
  SetPendingUpgrade(std::move(opened));
  MarkWritten();
  return true;
}

void BeastHttpContext::ReplaceResponseBody(std::string body) {
  response_.body() = std::move(body);
  response_.prepare_payload();
}

bool BeastHttpContext::HasResponseHeader(std::string_view name) const {
  return response_.find(Beast(name)) != response_.end();
}

void BeastHttpContext::EraseResponseHeader(std::string_view name) {
  response_.erase(Beast(name));
}

}  // namespace tolvamgr::api::httpserver

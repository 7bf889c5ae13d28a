/*
 * Lets any thread write to a websocket whose stream is used on its own executor. WriteText posts
 * the write there and blocks on a promise until it completes or times out, so it must not be
 * called from the I/O thread, which would then wait for itself. The atomic closed_ flag links the
 * reading, writing and closing sides.
 */
#include "mgr/api/common/httpserver/websocket_conn.h"

#include <boost/asio/post.hpp>
#include <future>
#include <utility>

namespace tolvamgr::api::httpserver {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

WebSocketConn::WebSocketConn(std::shared_ptr<boost::asio::io_context> io, WsStream stream,
                             std::chrono::milliseconds write_timeout)
    : io_(std::move(io)), ws_(std::move(stream)), write_timeout_(write_timeout) {}

WebSocketConn::~WebSocketConn() = default;

void WebSocketConn::StartReading() {
  boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
}

void WebSocketConn::ReadNext() {
  // The handler's shared pointer keeps the connection alive as long as a read is pending.
  ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->closed_ = true;
      return;
    }
    self->read_buffer_.consume(self->read_buffer_.size());
    self->ReadNext();
  });
}

common::Error WebSocketConn::WriteText(const std::string& text) {
  // Held until the write ends, because the stream allows only one outstanding write. Later writers
  // queue here.
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (closed_) return common::NewError("websocket: close sent");
  auto done = std::make_shared<std::promise<beast::error_code>>();
  std::future<beast::error_code> result = done->get_future();
  // The text and the promise are shared with the handlers, since after a time-out the write can
  // outlive this call.
  auto message = std::make_shared<std::string>(text);
  boost::asio::post(ws_.get_executor(), [self = shared_from_this(), message, done] {
    // Checked again, as the connection may have closed between the post and this point.
    if (self->closed_) {
      done->set_value(websocket::error::closed);
      return;
    }
    self->ws_.text(true);
    self->ws_.async_write(boost::asio::buffer(*message),
                          [self, message, done](beast::error_code ec, size_t) {
                            if (ec) self->closed_ = true;
                            done->set_value(ec);
                          });
  });
  if (result.wait_for(write_timeout_) != std::future_status::ready) {
    Close();
    return common::NewError("websocket: write timed out");
  }
  beast::error_code ec = result.get();
  if (ec) return common::NewError("websocket: " + ec.message());
  return common::Error();
}

common::Error WebSocketConn::Close() {
  // Also after a failed read or write has marked it closed: the socket goes either way.
  closed_ = true;
  boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseOnStrand(); });
  return common::Error();
}

void WebSocketConn::CloseOnStrand() {
  beast::error_code ignored;
  // Shuts down TCP directly, with no closing handshake that a stalled peer could hold up. Pending
  // reads and writes then end with an error.
  beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                 ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace tolvamgr::api::httpserver

// One accepted websocket. Writes come from any thread, one at a time, and each has a time-out:
// a write that does not finish in time closes the connection, so a browser that stopped
// reading never holds its writer up for longer than that. The connection reads only to answer
// the peer's pings and to notice its close; what the peer sends is dropped.
#ifndef TOLVA_MGR_API_COMMON_HTTPSERVER_WEBSOCKET_CONN_H_
#define TOLVA_MGR_API_COMMON_HTTPSERVER_WEBSOCKET_CONN_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::api::httpserver {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class WebSocketConn : public std::enable_shared_from_this<WebSocketConn> {
 public:
  using WsStream = boost::beast::websocket::stream<TlsStream>;

  WebSocketConn(std::shared_ptr<boost::asio::io_context> io, WsStream stream,
                std::chrono::milliseconds write_timeout);
  ~WebSocketConn();

  // Sends one text message; an error once closed, on a failed write or past the time-out.
  common::Error WriteText(const std::string& text);
  // Closes the connection; later writes fail at once. Safe to call more than once.
  common::Error Close();
  bool IsClosed() const { return closed_.load(); }

  // Used by the server: the stream for the handshake, then the start of the reads.
  WsStream& stream() { return ws_; }
  void StartReading();

 private:
  void ReadNext();
  void CloseOnStrand();

  // Kept first so that the stream, whose executor it owns, goes before it.
  std::shared_ptr<boost::asio::io_context> io_;
  WsStream ws_;
  boost::beast::flat_buffer read_buffer_;
  const std::chrono::milliseconds write_timeout_;
  std::mutex write_mutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace tolvamgr::api::httpserver

#endif  // TOLVA_MGR_API_COMMON_HTTPSERVER_WEBSOCKET_CONN_H_

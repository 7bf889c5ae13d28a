/*
 * Drives asynchronous Beast operations from blocking calls. Each operation starts with a
 * completion handler that sets a flag, and RunUntil then runs the io_context on the calling thread
 * until the flag is set or the deadline passes. HttpsTestClient builds a context and a stream for
 * each request, while WsTestClient keeps them in Impl between calls, so a read that timed out is
 * still pending for the next one. Nothing progresses between calls, because no other thread runs
 * the context.
 */
#include "mgr/api/common/testing/https_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tolvamgr::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The certificate is added as an authority, so a self-signed one can vouch for itself. The mode is
// set as well because a client context by default completes the handshake whatever certificate it
// is shown.
void Trust(ssl::context& ctx, const std::string& cert_pem) {
  ctx.add_certificate_authority(asio::buffer(cert_pem));
  ctx.set_verify_mode(ssl::verify_peer);
}

// Runs the context until `done` or the deadline.
template <typename Done>
bool RunUntil(asio::io_context& io, Clock::time_point deadline, Done done) {
  // A context that ran out of work in an earlier call stays stopped and would run nothing more
  // without this.
  io.restart();
  while (!done() && Clock::now() < deadline) {
    // Zero handlers with the context stopped means no work is left, so waiting longer could not
    // make `done` true.
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  return done();
}

// Connects and does the TLS handshake; false when either fails in time.
bool Open(asio::io_context& io, beast::ssl_stream<beast::tcp_stream>& stream, uint16_t port,
          Clock::time_point deadline) {
  // Chain verification does not compare names by itself; this adds the expected address to it and
  // has to come before the handshake.
  SSL_set1_host(stream.native_handle(), "127.0.0.1");
  bool done = false;
  beast::error_code result;
  beast::get_lowest_layer(stream).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) {
          result = ec;
          done = true;
          return;
        }
        stream.async_handshake(ssl::stream_base::client, [&](beast::error_code hec) {
          result = hec;
          done = true;
        });
      });
  // The handlers refer to locals of this function. After a time-out they may still be pending, so
  // a caller that gets false must not run the context again.
  return RunUntil(io, deadline, [&] { return done; }) && !result;
}

// Names are kept as the server spelled them and lookups are case-sensitive. A repeated header
// keeps only its last value.
HttpAnswer FromResponse(const http::response<http::string_body>& res) {
  HttpAnswer answer;
  answer.status = res.result_int();
  for (const auto& field : res) {
    answer.headers[std::string(field.name_string())] = std::string(field.value());
  }
  answer.body = res.body();
  return answer;
}

}  // namespace

HttpsTestClient::HttpsTestClient(uint16_t port, std::string trusted_cert_pem,
                                 std::chrono::milliseconds timeout)
    : port_(port), cert_(std::move(trusted_cert_pem)), timeout_(timeout) {}

HttpAnswer HttpsTestClient::Do(const std::string& method, const std::string& target,
                               const std::string& body, const Headers& headers) {
  // One deadline covers connecting, the handshake and the exchange: if opening takes 4 of 10
  // seconds, 6 remain for the answer.
  auto deadline = Clock::now() + timeout_;
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  // Comes before the stream is built, since the stream takes over the verify mode at construction.
  Trust(ctx, cert_);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  if (!Open(io, stream, port_, deadline)) return {};

  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  // `set` replaces, so a caller's header wins over the Host and Content-Type set above.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Derives Content-Length from the body, so the body must be assigned first.
  req.prepare_payload();
  req.keep_alive(false);

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  bool done = false;
  beast::error_code result;
  // The read starts inside the write's handler, so the single RunUntil below covers both steps.
  // The request, buffer and response must outlive it, as the operations hold references to them.
  http::async_write(stream, req, [&](beast::error_code ec, size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    http::async_read(stream, buffer, res, [&](beast::error_code rec, size_t) {
      result = rec;
      done = true;
    });
  });
  if (!RunUntil(io, deadline, [&] { return done; }) || result) return {};
  return FromResponse(res);
}

// Declaration order matters: `ws` is built from `io` and `ctx` and must be destroyed before them.
// The read handler captures `this`, so an Impl must stay at one address while a read is pending.
struct WsTestClient::Impl {
  Impl() : ctx(ssl::context::tls_client), ws(io, ctx) {}
  asio::io_context io;
  ssl::context ctx;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  bool reading = false;
  bool ended = false;
  std::optional<std::string> message;

  void StartRead() {
    // A websocket stream allows one read at a time, and after an error there is nothing more to
    // read.
    if (reading || ended) return;
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        ended = true;
        return;
      }
      message = beast::buffers_to_string(buffer.data());
      // The buffer appends, so without this "a" followed by "b" would be read as "ab".
      buffer.consume(buffer.size());
    });
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsTestClient::~WsTestClient() {
  if (!impl_) return;
  beast::error_code ignored;
  // Closing the socket cancels a pending read; the poll below then runs its handler while Impl
  // still exists. No websocket close frame is sent.
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->io.restart();
  impl_->io.poll();
}

std::unique_ptr<WsTestClient> WsTestClient::Connect(uint16_t port, const std::string& cert_pem,
                                                    const std::string& target,
                                                    const Headers& headers, HttpAnswer* refused) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  auto impl = std::make_unique<Impl>();
  Trust(impl->ctx, cert_pem);
  // Cleared first, so status 0 afterwards means that no HTTP answer was stored.
  if (refused != nullptr) *refused = HttpAnswer{};
  if (!Open(impl->io, impl->ws.next_layer(), port, deadline)) return nullptr;
  // Has to be set before the handshake that sends the request. The headers are captured by value
  // because the stream keeps the decorator.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  bool done = false;
  beast::error_code result;
  impl->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target,
                           [&](beast::error_code ec) {
                             result = ec;
                             done = true;
                           });
  if (!RunUntil(impl->io, deadline, [&] { return done; }) || result) {
    // After a time-out `done` is still false and `refused` keeps status 0.
    if (refused != nullptr && done) {
      refused->status = res.result_int();
      for (const auto& field : res) {
        refused->headers[std::string(field.name_string())] = std::string(field.value());
      }
      refused->body = res.body();
    }
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
}

// A time-out leaves the read pending, and the next call waits for that same read, so a late
// message is not lost. Once the socket has ended it returns none at once.
std::optional<std::string> WsTestClient::Read(std::chrono::milliseconds timeout) {
  impl_->StartRead();
  RunUntil(impl_->io, Clock::now() + timeout,
           [&] { return impl_->message.has_value() || impl_->ended; });
  std::optional<std::string> out = std::move(impl_->message);
  // A moved-from optional still has a value; without the reset the next Read would return
  // immediately with a leftover string.
  impl_->message.reset();
  return out;
}

// The end of the connection shows only as a failed read, so this keeps reading and drops the
// messages it meets. Any read error counts as the end.
bool WsTestClient::ClosedByServer(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!impl_->ended && Clock::now() < deadline) {
    Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return impl_->ended;
}

}  // namespace tolvamgr::api::testing

/*
 * Serves HTTPS with one I/O thread for the network and a pool of workers for the handlers. Each
 * accepted connection becomes a Session that goes round from Read() through OnRead(), Work() on a
 * worker and Answer(), or leaves the round by giving its stream to a WebSocketConn. Both sides
 * share the count of admitted requests, the stopping flag and the lists of peers, all under one
 * mutex. Shutdown() ends the workers before the I/O thread, because workers post their answers to
 * it.
 */
#include "mgr/api/common/httpserver/https_server.h"

#include <windows.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/common/httpserver/websocket_conn.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

class Session;

// Sessions use this through a plain pointer, so it must live until the pool and the I/O thread are
// joined. The order of the members matters: `io` comes before the acceptor that needs it, and
// `requests` before the two references into it.
struct HttpsServer::Impl {
  Impl(ServerOptions o, Router r)
      : options(std::move(o)),
        router(std::move(r)),
        io(std::make_shared<asio::io_context>(1)),
        ssl_ctx(ssl::context::tls_server),
        acceptor(*io),
        pool(options.workers),
        requests(services::Context::WithCancel(services::Context::Background())),
        request_ctx(requests.first),
        cancel_requests(requests.second) {}

  void Accept();
  // Takes a request for the workers unless the server stops or every place is taken.
  bool Admit() {
    std::lock_guard<std::mutex> lock(mutex);
    // `pending` counts running and waiting requests together: with 4 workers and 16 waiting places
    // the 21st is refused. Each true answer must be matched by one Done().
    if (stopping || pending >= options.workers + options.max_waiting) return false;
    ++pending;
    return true;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mutex);
    --pending;
    idle.notify_all();
  }
  void Track(const std::shared_ptr<Session>& session);
  void Track(const std::shared_ptr<WebSocketConn>& conn) {
    std::lock_guard<std::mutex> lock(mutex);
    websockets.push_back(conn);
  }

  ServerOptions options;
  Router router;
  std::shared_ptr<asio::io_context> io;
  ssl::context ssl_ctx;
  tcp::acceptor acceptor;
  asio::thread_pool pool;
  // Keeps the I/O thread running once the acceptor is closed, while workers may still post
  // answers.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  // Ready when the I/O thread's run() has returned; a thread's join() takes no time limit, a
  // future's wait does.
  std::future<void> io_ended;
  std::pair<services::Context, services::CancelFunc> requests;
  services::Context& request_ctx;
  services::CancelFunc& cancel_requests;

  std::mutex mutex;
  std::condition_variable idle;
  // Admitted requests whose answer is not yet written; an upgraded one is no longer counted.
  size_t pending = 0;
  bool stopping = false;
  bool started = false;
  bool stopped = false;
  // Weak, so the list does not keep ended connections alive.
  std::vector<std::weak_ptr<Session>> sessions;
  std::vector<std::weak_ptr<WebSocketConn>> websockets;
};

// One TLS connection: requests read and answered one after another (keep-alive), each
// answered by a worker; a websocket upgrade hands the stream to a WebSocketConn.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // executor_ is declared before stream_, so it is taken from the socket before the socket is
  // moved.
  Session(tcp::socket socket, HttpsServer::Impl* server, std::string client_ip)
      : server_(server),
        executor_(socket.get_executor()),
        stream_(beast::tcp_stream(std::move(socket)), server->ssl_ctx),
        client_ip_(std::move(client_ip)) {}

  // Must be called on a session owned by a shared_ptr. Every pending step holds a copy of it, so
  // the session lives while an operation is outstanding and goes away when a step returns without
  // starting another.
  void Run() {
    asio::dispatch(executor_, [self = shared_from_this()] { self->Handshake(); });
  }

  // Called from the thread that stops the server, so the work is posted to the session's strand.
  // Closing the socket makes a pending read or write fail, which ends the round.
  void Close() {
    asio::post(executor_, [self = shared_from_this()] {
      if (self->upgraded_) return;  // the websocket owns the stream now
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

 private:
  void Handshake() {
    // When the time runs out the stream closes its socket and the handshake ends with an error, so
    // a silent client cannot hold the connection.
    beast::get_lowest_layer(stream_).expires_after(server_->options.handshake_timeout);
    stream_.async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
          if (ec) {
            log::Debugf("[HTTPS] TLS handshake with %s failed: %s", self->client_ip_, ec.message());
            return;
          }
          self->Read();
        });
  }

  void Read() {
    // A parser takes in one message only, so each request gets a new one.
    parser_.emplace();
    parser_->body_limit(server_->options.body_limit);
    buffer_.consume(buffer_.size());
    beast::get_lowest_layer(stream_).expires_after(server_->options.read_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // The client closed the connection between two requests, so the TLS side is closed in turn.
    // Other read errors, timeouts among them, just let the session end.
    if (ec == http::error::end_of_stream) return Shutdown();
    if (ec == http::error::body_limit) return Answer(Plain(413, "Request Entity Too Large"));
    if (ec) return;
    Request request = parser_->release();
    if (!server_->Admit()) {
      auto res = Plain(503, "Service Unavailable");
      res.keep_alive(false);
      return Answer(std::move(res));
    }
    // Tells Finished() that a place must be given back; the 413 and 503 answers pass through there
    // without holding one.
    admitted_ = true;
    asio::post(server_->pool, [self = shared_from_this(), request = std::move(request)]() mutable {
      self->Work(std::move(request));
    });
  }

  // On a worker thread.
  void Work(Request request) {
    // Read now, because the request is moved into the context on the next line.
    unsigned version = request.version();
    BeastHttpContext ctx(std::move(request), client_ip_, server_->request_ctx);
    try {
      server_->router.Serve(ctx);
    } catch (const std::exception& e) {
      // The web servers' own recovery layer answers and logs first; this keeps a worker alive
      // when a chain has none.
      log::Errorf("[HTTPS] handler failed: %s", e.what());
      // Replaces the whole answer, so no header or body the handler had half built is sent.
      ctx.Res() = Response(http::status::internal_server_error, version);
    } catch (...) {
      log::Errorf("[HTTPS] handler failed");
      ctx.Res() = Response(http::status::internal_server_error, version);
    }
    // This and the next two are taken out of ctx, which ends with this function, while the posted
    // step runs later on the I/O thread.
    WebSocketOpened upgrade = ctx.PendingUpgrade();
    Response res = std::move(ctx.Res());
    Request kept = ctx.TakeRequest();
    // The request counts as in flight until its answer is written.
    asio::post(executor_, [self = shared_from_this(), kept = std::move(kept), res = std::move(res),
                           upgrade]() mutable {
      if (upgrade) {
        self->Upgrade(std::move(kept), std::move(upgrade));
      } else {
        // The client's request decides about keep-alive, over whatever the handler left in the
        // answer; Answer() may still turn it off.
        res.keep_alive(kept.keep_alive());
        self->Answer(std::move(res));
      }
    });
  }

  // 11 is Beast's number for HTTP/1.1. The connection is not kept: after a 413 the rest of the
  // body is still unread, and the next request could not be told from it.
  Response Plain(unsigned status, const std::string& text) {
    Response res(static_cast<http::status>(status), 11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = text;
    res.keep_alive(false);
    return res;
  }

  void Answer(Response res) {
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      // During a stop the connection must end after this answer instead of waiting for another
      // request.
      if (server_->stopping) res.keep_alive(false);
    }
    // The write refers to the message until it completes, so the session holds it and frees it in
    // the handler.
    res_ = std::make_shared<Response>(std::move(res));
    res_->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(server_->options.write_timeout);
    http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      bool again = self->res_->keep_alive();
      self->res_.reset();
      // Comes before the error check, so a failed write gives its place back too; otherwise
      // Shutdown() would wait for it until the deadline.
      self->Finished();
      if (ec) return;
      if (again) {
        self->Read();
      } else {
        self->Shutdown();
      }
    });
  }

  void Finished() {
    if (admitted_) server_->Done();
    admitted_ = false;
  }

  void Upgrade(Request request, WebSocketOpened opened) {
    // The TCP timer has to be off before the websocket layer, which keeps its own timeouts, takes
    // the stream.
    beast::get_lowest_layer(stream_).expires_never();
    // Set on the strand before the stream is moved, so a Close() that runs later leaves the
    // moved-from stream alone.
    upgraded_ = true;
    auto conn =
        std::make_shared<WebSocketConn>(server_->io, WebSocketConn::WsStream(std::move(stream_)),
                                        server_->options.websocket_write_timeout);
    auto& ws = conn->stream();
    // No idle timer: the hub only writes, and a write that fails or stalls ends the peer. A
    // pending timer would also keep the I/O thread from ending at shutdown.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = server_->options.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    auto req = std::make_shared<Request>(std::move(request));
    // Gives the place back now. A websocket can stay open for long, and it would otherwise use up
    // a request's place and hold up Shutdown().
    Finished();
    ws.async_accept(
        *req, [conn, req, opened = std::move(opened), server = server_](beast::error_code ec) {
          if (ec) {
            log::Debugf("[HTTPS] websocket handshake failed: %s", ec.message());
            return;
          }
          // Listed before the handler hears of it, so Shutdown() can find and close it. The
          // callback goes to the pool to keep handler code off the I/O thread.
          server->Track(conn);
          conn->StartReading();
          asio::post(server->pool, [conn, opened] { opened(conn); });
        });
  }

  // Sends the TLS close and waits a limited time for the client's; the socket is closed whether or
  // not that came.
  void Shutdown() {
    beast::get_lowest_layer(stream_).expires_after(server_->options.handshake_timeout);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

  HttpsServer::Impl* server_;
  asio::any_io_executor executor_;
  TlsStream stream_;
  bool admitted_ = false;
  bool upgraded_ = false;
  std::string client_ip_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> res_;
};

void HttpsServer::Impl::Track(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(mutex);
  // Forget the ended ones now and then, so a long run does not grow the list.
  if (sessions.size() >= 64 && sessions.size() % 64 == 0) {
    // If 60 of 64 entries have ended, 5 are left after the push. If none has, the list grows and
    // is swept next at 128.
    std::erase_if(sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
  }
  sessions.push_back(session);
}

void HttpsServer::Impl::Accept() {
  // Every connection gets a strand of its own, so its steps do not overlap even when workers or
  // the stopping thread post to it.
  acceptor.async_accept(asio::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
    // The second test catches an accept that had completed just before the acceptor was closed.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // The peer may already be gone; the session then starts with an empty address and fails by
      // itself.
      beast::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      std::string ip = peer_ec ? std::string() : peer.address().to_string();
      auto session = std::make_shared<Session>(std::move(socket), this, std::move(ip));
      Track(session);
      session->Run();
    } else {
      log::Debugf("[HTTPS] accept failed: %s", ec.message());
    }
    // Also reached after an error, so one failed accept does not end the listening.
    Accept();
  });
}

HttpsServer::HttpsServer(ServerOptions options, Router router)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(router))) {}

// Does nothing after an earlier Shutdown(). Otherwise requests still running are cancelled at
// once, though their handlers are waited for.
HttpsServer::~HttpsServer() {
  Shutdown(std::chrono::milliseconds(0));
}

// Returns the error of the first step that fails. `started` is then still false, so Shutdown() has
// nothing to undo.
common::Error HttpsServer::Start() {
  Impl& s = *impl_;
  beast::error_code ec;
  s.ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  s.ssl_ctx.use_certificate_chain(asio::buffer(s.options.cert_pem), ec);
  if (ec) return common::NewError("tls: failed to load certificate: " + ec.message());
  s.ssl_ctx.use_private_key(asio::buffer(s.options.key_pem), ssl::context::pem, ec);
  if (ec) return common::NewError("tls: failed to load private key: " + ec.message());

  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return common::NewError("listen tcp " + s.options.address + ": " + ec.message());
  tcp::endpoint endpoint(address, s.options.port);
  std::string where = s.options.address + ":" + std::to_string(s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so `ec` holds the first failure and one
  // check covers all four.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return common::NewError("listen tcp " + where + ": " + ec.message());
  }
  s.Accept();
  s.work.emplace(s.io->get_executor());
  std::promise<void> ended;
  s.io_ended = ended.get_future();
  s.io_thread = std::thread([io = s.io, ended = std::move(ended)]() mutable {
    io->run();
    ended.set_value();
  });
  s.started = true;
  return common::Error();
}

// Asks the socket, so after Start() with port 0 it gives the port the system chose; 0 when the
// acceptor is not open.
uint16_t HttpsServer::Port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// Refuses new requests, waits up to `deadline` for the admitted ones, then closes the peers and
// joins the threads. The deadline limits only that first wait: a handler that ignores its
// cancelled context still holds up the join. Only the first call after a successful Start() does
// this; others return no error.
common::Error HttpsServer::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.started || s.stopped) return common::Error();
  s.stopped = true;
  s.stopping = true;
  lock.unlock();
  // The acceptor is used on the I/O thread, so it is closed there too.
  asio::post(*s.io, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });

  lock.lock();
  // The wait releases the mutex, which Done() needs to count down. A zero deadline just checks
  // once.
  bool finished = s.idle.wait_for(lock, deadline, [&s] { return s.pending == 0; });
  // Moved out under the lock, so that the peers are closed without holding it.
  std::vector<std::weak_ptr<Session>> sessions = std::move(s.sessions);
  std::vector<std::weak_ptr<WebSocketConn>> websockets = std::move(s.websockets);
  lock.unlock();
  common::Error err;
  if (!finished) {
    err = common::NewError("server shutdown: context deadline exceeded");
    s.cancel_requests();
  }
  for (auto& weak : sessions) {
    if (auto session = weak.lock()) session->Close();
  }
  for (auto& weak : websockets) {
    if (auto conn = weak.lock()) conn->Close();
  }
  // Handlers still running finish on the pool; their answers go nowhere.
  s.pool.join();
  // Only now, with no worker left to post an answer, may the I/O thread run out of work.
  s.work.reset();
  // Gives closing connections two seconds to finish; stop() then drops what is left, so the join
  // below cannot hang on a slow peer.
  if (s.io_ended.wait_for(std::chrono::seconds(2)) != std::future_status::ready) s.io->stop();
  s.io_thread.join();
  // After a clean stop this is the first cancel, and it ends contexts that something may still
  // hold.
  s.cancel_requests();
  return err;
}

// Reads in pieces: a 10000-byte file comes as 4096, 4096 and 1808 bytes, and a fourth read of 0
// bytes ends the loop. Whether the text is PEM is not checked here.
common::Result<std::string> ReadPemFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {{}, common::NewError("open " + path + ": error " + std::to_string(GetLastError()))};
  }
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(file);
  return {text, common::Error()};
}

}  // namespace tolvamgr::api::httpserver

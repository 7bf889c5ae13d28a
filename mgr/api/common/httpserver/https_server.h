// The HTTPS server both APIs of the manager sit on: a TLS listener, a router, handlers on a
// fixed pool of worker threads, websocket upgrades and a graceful stop. Connections are served
// by one I/O thread; every read and write of a request has a time-out, so a client that stops
// sending or reading loses its connection instead of holding a thread. When every worker is
// busy and the queue of waiting requests is full, a request is answered 503 at once.
#ifndef TOLVA_MGR_API_COMMON_HTTPSERVER_HTTPS_SERVER_H_
#define TOLVA_MGR_API_COMMON_HTTPSERVER_HTTPS_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mgr/api/common/httpserver/router.h"
#include "mgr/internal/common/errors.h"

namespace tolvamgr::api::httpserver {

struct ServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 0;  // 0 takes a free port; Port() tells which
  std::string cert_pem;
  std::string key_pem;
  size_t workers = 4;
  size_t max_waiting = 64;  // requests queued for a worker beyond those running
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};  // per request, also an idle keep-alive
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds websocket_write_timeout{5000};
  uint64_t body_limit = 4 * 1024 * 1024;
};

class HttpsServer {
 public:
  HttpsServer(ServerOptions options, Router router);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Loads the certificate and key, binds and starts serving. Errors: an unusable certificate
  // or key, an address that cannot be bound.
  common::Error Start();
  uint16_t Port() const;
  // Stops taking connections and lets the requests in flight finish within `deadline`; then
  // closes every connection, websockets included, and returns. An error when requests were
  // still running at the deadline (their request contexts are cancelled then).
  common::Error Shutdown(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The PEM text of a file, read through the platform (a Windows path).
common::Result<std::string> ReadPemFile(const std::string& path);

}  // namespace tolvamgr::api::httpserver

#endif  // TOLVA_MGR_API_COMMON_HTTPSERVER_HTTPS_SERVER_H_

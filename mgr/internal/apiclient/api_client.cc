/*
 * Sends one JSON request over TLS and decodes the answer, and uses this to delete a user's token
 * on the local web server. newRequest splits the URL, builds the TLS context, and runs an Exchange
 * coroutine on an io_context of its own, so callers see a plain blocking call. Failures come back
 * in the response's `err`, with `refused` set apart for a server that is not listening. LogoutUser
 * reads `err` first, then the HTTP status, then the code inside the body.
 */
#include "mgr/internal/apiclient/api_client.h"

#include <utility>  // before asio: its coroutine support needs std::exchange

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "mgr/internal/common/records.h"
#include "mgr/internal/config/service_config.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/config_file.h"

namespace tolvamgr::apiclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kDefaultWebPort = 50060;
constexpr auto kWebServerTimeout = std::chrono::seconds(3);
// How long a timed-out request gets to unwind once its socket is closed.
constexpr auto kUnwindLimit = std::chrono::milliseconds(500);

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

// Accepts only the lower-case https scheme. After it, "localhost:50060/api/v1/users/7/token" gives
// host "localhost", port "50060" and the path from the first slash on; "localhost" alone gives
// port "443" and path "/". An empty host or port is refused.
bool ParseUrl(const std::string& url, Target& target) {
  constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  target.path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) {
    target.host = authority;
    target.port = "443";
  } else {
    target.host = authority.substr(0, colon);
    target.port = authority.substr(colon + 1);
  }
  return !target.host.empty() && !target.port.empty();
}

// Adds every PEM certificate of `pem` to the context's (empty) trust store; how many.
int AddTrustRoots(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference to the certificate, so the one from the PEM reader is
    // still freed here.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // The context now owns the store, so it is not freed here. It is replaced even when nothing was
  // added; the caller gives up on a count of 0.
  SSL_CTX_set_cert_store(ctx, store);  // replaces the system roots
  return added;
}

// newHTTPClient: the TLS context of the request.
common::Error NewTLSContext(const tLSVerify& tls, asio::ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, tls.minVersion == 0 ? TLS1_2_VERSION : tls.minVersion);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // A named CA file is the only source of trust; the system's roots count only when no file is
  // named.
  if (!tls.cAFile.empty()) {
    std::string pem;
    if (common::Error err = mgrconfig::ReadWholeFile(tls.cAFile, &pem)) return err;
    if (AddTrustRoots(native, pem) == 0) return errHTTPAppendCAFile();
  } else {
    ctx.set_default_verify_paths();
  }
  // A client certificate is offered only when both files are named; one without the other is
  // ignored.
  if (!tls.sslCert.empty() && !tls.sslKey.empty()) {
    std::string cert, key;
    if (common::Error err = mgrconfig::ReadWholeFile(tls.sslCert, &cert)) return err;
    if (common::Error err = mgrconfig::ReadWholeFile(tls.sslKey, &key)) return err;
    beast::error_code ec;
    ctx.use_certificate_chain(asio::buffer(cert), ec);
    // The key is loaded only after the chain succeeded, so `ec` keeps the first error.
    if (!ec) ctx.use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
    if (ec) return common::NewError("tls: " + ec.message());
  }
  return common::Error();
}

// State of one request, kept outside the coroutine so that newRequest can read the outcome and
// close the socket on a timeout. `ioc` is declared before `stream` because the stream is built on
// it and must be destroyed first.
struct Exchange {
  Target target;
  std::string method;
  std::optional<std::string> body;
  std::string serverName;
  asio::io_context ioc;
  asio::ssl::context& tls;
  beast::ssl_stream<beast::tcp_stream> stream;
  http::response<http::string_body> answer;
  beast::error_code ec;
  std::string failure;  // what step failed, with ec
  bool refused = false;
  bool finished = false;

  explicit Exchange(asio::ssl::context& ctx) : tls(ctx), stream(ioc, ctx) {}

  asio::awaitable<void> Run() {
    // Every awaited step reports into the shared `ec` instead of throwing, so each result must be
    // checked, and Fail called, before the next await overwrites it.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    tcp::resolver resolver(ioc);
    auto endpoints = co_await resolver.async_resolve(target.host, target.port, token);
    if (ec) co_return Fail("dial tcp: lookup " + target.host);
    // Refused on every address tried means nothing listens: kept apart from other failures.
    bool all_refused = true;
    bool connected = false;
    for (const auto& entry : endpoints) {
      co_await beast::get_lowest_layer(stream).socket().async_connect(entry.endpoint(), token);
      if (!ec) {
        connected = true;
        break;
      }
      if (ec != asio::error::connection_refused) all_refused = false;
      // A closed socket is reopened by the next connect with that address's own protocol, which
      // matters when "localhost" gives an IPv6 and an IPv4 address. `ec` keeps the last connect
      // error for Fail.
      beast::get_lowest_layer(stream).socket().close();
    }
    if (!connected) {
      refused = all_refused;
      co_return Fail("dial tcp " + target.host + ":" + target.port);
    }
    SSL* ssl = stream.native_handle();
    // The first call names the host to the server, the second sets the name its certificate must
    // carry. Both have to precede the handshake.
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
    co_await stream.async_handshake(asio::ssl::stream_base::client, token);
    if (ec) co_return Fail("tls handshake");
    http::request<http::string_body> request(
        method == "DELETE" ? http::verb::delete_ : http::string_to_verb(method), target.path, 11);
    request.set(http::field::host, target.host + ":" + target.port);
    request.set(http::field::accept, "application/json");
    if (body) {
      request.set(http::field::content_type, "application/json");
      request.body() = *body;
    }
    request.prepare_payload();
    co_await http::async_write(stream, request, token);
    if (ec) co_return Fail("write request");
    beast::flat_buffer buffer;
    co_await http::async_read(stream, buffer, answer, token);
    if (ec) co_return Fail("read response");
    beast::error_code ignored;
    // The whole answer has been read by now, so an error while shutting down does not spoil the
    // result.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    finished = true;
  }

  void Fail(const std::string& what) { failure = what + ": " + ec.message(); }
};

// Whether every address of the target refuses a connection.
bool NothingListens(const Target& target) {
  asio::io_context ioc;
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(target.host, target.port, ec);
  if (ec) return false;
  for (const auto& entry : endpoints) {
    tcp::socket socket(ioc);
    socket.connect(entry.endpoint(), ec);
    if (ec != asio::error::connection_refused) return false;
  }
  return true;
}

// Decodes the envelope; Go-like rules: the body must be one JSON object whose "code", when
// present, is an unsigned 32-bit number.
common::Error DecodeEnvelope(const std::string& text, Response& out) {
  // With exceptions switched off, a malformed text yields a discarded value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return common::NewError("invalid character in answer body");
  if (!value.is_object()) return common::NewError("answer body is no JSON object");
  if (auto it = value.find("code"); it != value.end() && !it->is_null()) {
    // Refuses -1, 1.5 and 4294967296 alike; a missing or null code leaves `out.code` as it was.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
      return common::NewError("json: cannot unmarshal code of answer body");
    }
    out.code = it->get<uint32_t>();
  }
  // Missing or null fields are skipped, and anything else must be an object. Fields decoded before
  // a failure stay in `out`, so `err` has to be checked first.
  for (auto [key, field] : {std::pair{"data", &out.data}, std::pair{"metadata", &out.metadata}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_object()) return common::NewError(std::string("json: cannot unmarshal ") + key);
    *field = *it;
  }
  return common::Error();
}

}  // namespace

// This error and the next three are built at their first call, so they do not depend on the
// initialization order of other files' globals.
common::Error errHTTPAppendCAFile() {
  static const common::Error err = common::NewError("failed to parse CA file");
  return err;
}
common::Error errInternalServer() {
  static const common::Error err = common::NewError("MGR server is currently unavailable");
  return err;
}
common::Error errConnectWebServer() {
  static const common::Error err = common::NewError("Unable to connect to MGR server");
  return err;
}
common::Error errPermissionDenied() {
  static const common::Error err = common::NewError("MGR service permission denied");
  return err;
}

// The certificate file the server is set up with serves as the trust root. The choice must match
// the one in startupService: the configured pair only when both names are set, else the built-in
// certificate.
tLSVerify newWebServerTLSVerify() {
  config::ServiceConfig cfg = config::ServiceCfg();
  auto [key, cert] = cfg.GetSSLInfo();
  tLSVerify tls;
  tls.cAFile =
      !key.empty() && !cert.empty() ? cert : std::string(common::InstallDir) + "\\ssl\\server.crt";
  tls.serverName = "localhost";
  tls.minVersion = TLS1_2_VERSION;
  tls.hTTPTimeout = kWebServerTimeout;
  return tls;
}

Response newRequest(const std::string& url, const std::string& method,
                    const std::optional<std::string>& body, const tLSVerify& tls) {
  Response out;
  Target target;
  if (!ParseUrl(url, target)) {
    out.err = common::NewError("parse \"" + url + "\": unsupported URL");
    return out;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (common::Error err = NewTLSContext(tls, ctx)) {
    // The trust root is made by the service's first start: before it, a missing file must
    // still let "nothing listens" count as nothing to do.
    out.err = err;
    out.refused = NothingListens(target);
    return out;
  }
  Exchange exchange(ctx);
  exchange.target = target;
  exchange.method = method;
  exchange.body = body;
  exchange.serverName = tls.serverName.empty() ? target.host : tls.serverName;
  bool done = false;
  // The handler also runs when the coroutine throws; `finished` then stays false and the request
  // is reported as failed.
  asio::co_spawn(exchange.ioc, exchange.Run(), [&](std::exception_ptr) { done = true; });
  if (tls.hTTPTimeout.count() > 0) {
    // The limit covers the whole exchange, from name lookup to the last byte of the answer.
    exchange.ioc.run_for(tls.hTTPTimeout);
  } else {
    exchange.ioc.run();
  }
  if (!done) {
    beast::error_code ignored;
    // The coroutine is still suspended here. Closing the socket aborts the socket operation it
    // waits on, and the second run lets it resume and end while `exchange` still exists.
    beast::get_lowest_layer(exchange.stream).socket().close(ignored);
    exchange.ioc.restart();
    exchange.ioc.run_for(kUnwindLimit);
    out.err = common::NewError(
        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    return out;
  }
  if (!exchange.finished) {
    out.refused = exchange.refused;
    out.err = common::NewError(method + " \"" + url + "\": " + exchange.failure);
    return out;
  }
  if (common::Error err = DecodeEnvelope(exchange.answer.body(), out)) {
    out.err = err;
    return out;
  }
  // Stored only after the envelope decodes, so an answer with a bad body carries `err` but no
  // status.
  out.status = static_cast<int>(exchange.answer.result_int());
  return out;
}

// Ends a user's session on the local web server. A port of 0 or less in the service file becomes
// 50060.
common::Error LogoutUser(uint32_t id, const std::string& hostToken) {
  int64_t port = config::ServiceCfg().GetWebPort();
  if (port <= 0) port = kDefaultWebPort;
  std::string url = log::Sprintf("https://%s:%d/api/v1/users/%d/token", "localhost", port, id);
  nlohmann::ordered_json body = {{"host_token", hostToken}};
  Response answer = newRequest(url, "DELETE", body.dump(), newWebServerTLSVerify());
  if (answer.err) {
    // With no web server running there is nothing to log out of, so this counts as success.
    // Timeouts and bad answers do not.
    if (answer.refused) return common::Error();
    log::Debugf("[CLI] falied to logout user, Web server unexpected error: %v", answer.err);
    return errConnectWebServer();
  }
  if (answer.status != 200) {
    // Reached only with a decoded envelope: a 500 whose body is not a JSON object has already
    // returned errConnectWebServer.
    if (answer.status == 500) {
      log::Debugf("[CLI] falied to logout user, server status code: %d", answer.status);
      return errInternalServer();
    }
    log::Fatalf("[CLI] falied to logout user, unexpected server status code: %d", answer.status);
  }
  if (answer.code != 0) {
    // The refusal is read from the envelope's code, in an answer whose HTTP status is 200.
    if (answer.code == 401) {
      log::Debugf("[CLI] falied to logout user, MGR status code: %d", answer.code);
      return errPermissionDenied();
    }
    log::Fatalf("[CLI] falied to logout user, unexpected MGR status code: %d", answer.code);
  }
  return common::Error();
}

}  // namespace tolvamgr::apiclient

// A small HTTPS client the command line uses against the web API of the service running on
// this host. Its one call, after `set admin password`, ends the user's login sessions; the
// command line has no session, so the call carries the host token the command just made. With
// no service running, there are no sessions and nothing to do.
#ifndef TOLVA_MGR_INTERNAL_APICLIENT_API_CLIENT_H_
#define TOLVA_MGR_INTERNAL_APICLIENT_API_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::apiclient {

// TLS settings of one request.
struct tLSVerify {
  std::string cAFile;       // PEM file whose certificates are the only trust roots; empty: the
                            // system's roots
  std::string sslCert;      // client certificate, used only together with sslKey
  std::string sslKey;       // client key
  std::string serverName;   // the name the server's certificate must carry; empty: the URL's
  uint16_t minVersion = 0;  // lowest TLS version; 0 is TLS 1.2
  std::chrono::milliseconds hTTPTimeout{0};  // the whole request, answer included
};

// The request body of a logout.
struct UserTokenDeleteRequest {
  std::string HostToken;  // "host_token"
};

// The fixed errors of the package.
common::Error errHTTPAppendCAFile();  // "failed to parse CA file"
common::Error errInternalServer();    // "MGR server is currently unavailable"
common::Error errConnectWebServer();  // "Unable to connect to MGR server"
common::Error errPermissionDenied();  // "MGR service permission denied"

// The trust root is the certificate the web server serves: the service file's ssl_cert when
// both ssl_key and ssl_cert are set, else the built-in <install>\ssl\server.crt. The name is
// "localhost", TLS 1.2 at least, 3 s for the whole request, no client certificate.
tLSVerify newWebServerTLSVerify();

struct Response {
  int status = 0;     // HTTP status
  uint32_t code = 0;  // the envelope's code
  nlohmann::json data;
  nlohmann::json metadata;
  common::Error err;
  // Set with err when nothing accepted the connection on any address tried.
  bool refused = false;
};

// One request to `url` ("https://host:port/path"); the body, when given, is sent as JSON. The
// answer's body is decoded as the envelope {code, data, metadata} before anything else.
Response newRequest(const std::string& url, const std::string& method,
                    const std::optional<std::string>& body, const tLSVerify& tls);

// Asks the running service to end every login session of user `id`. No service listening is
// success. A 401 answer is errPermissionDenied, HTTP 500 errInternalServer, a transport failure
// errConnectWebServer; any other HTTP status or envelope code ends the process (a fatal line).
common::Error LogoutUser(uint32_t id, const std::string& hostToken);

}  // namespace tolvamgr::apiclient

#endif  // TOLVA_MGR_INTERNAL_APICLIENT_API_CLIENT_H_

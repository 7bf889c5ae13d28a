// A small HTTPS and websocket client for the scenarios: it trusts exactly the test
// certificate it is given and checks the server's name against 127.0.0.1. Every call waits
// at most its time-out.
#ifndef TOLVA_MGR_API_COMMON_TESTING_HTTPS_TEST_CLIENT_H_
#define TOLVA_MGR_API_COMMON_TESTING_HTTPS_TEST_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolvamgr::api::testing {

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection failed or timed out)
  std::map<std::string, std::string> headers;
  std::string body;
  nlohmann::ordered_json Json() const { return nlohmann::ordered_json::parse(body); }
};

using Headers = std::map<std::string, std::string>;

class HttpsTestClient {
 public:
  HttpsTestClient(uint16_t port, std::string trusted_cert_pem,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One request on a fresh connection.
  HttpAnswer Do(const std::string& method, const std::string& target, const std::string& body = "",
                const Headers& headers = {});
  HttpAnswer Get(const std::string& target, const Headers& headers = {}) {
    return Do("GET", target, "", headers);
  }
  HttpAnswer Post(const std::string& target, const nlohmann::ordered_json& body,
                  const Headers& headers = {}) {
    return Do("POST", target, body.dump(), headers);
  }

 private:
  uint16_t port_;
  std::string cert_;
  std::chrono::milliseconds timeout_;
};

class WsTestClient {
 public:
  ~WsTestClient();
  // Opens a websocket; on a refused handshake `refused` holds the server's HTTP answer.
  static std::unique_ptr<WsTestClient> Connect(uint16_t port, const std::string& cert_pem,
                                               const std::string& target, const Headers& headers,
                                               HttpAnswer* refused);
  // The next text message, or none when none came within the time-out or the socket ended.
  std::optional<std::string> Read(std::chrono::milliseconds timeout);
  // Whether the server closed the connection (waiting at most the time-out for it).
  bool ClosedByServer(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvamgr::api::testing

#endif  // TOLVA_MGR_API_COMMON_TESTING_HTTPS_TEST_CLIENT_H_

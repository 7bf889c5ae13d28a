// Test helpers: a certificate pair made by the openssl tool at test time, and a loopback HTTPS
// server on 127.0.0.1 that answers every request with one fixed answer (after an optional
// stall) and records what it was asked.
#ifndef TOLVA_MGR_INTERNAL_APICLIENT_TEST_HTTPS_SERVER_H_
#define TOLVA_MGR_INTERNAL_APICLIENT_TEST_HTTPS_SERVER_H_

#include <utility>

#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvamgr::testing {

// Writes a self-signed pair naming `name` to <folder>/<stem>.crt and .key; false on failure.
// Call before any thread starts: it runs the openssl tool through the shell.
inline bool MakeCertificate(const std::filesystem::path& folder, const std::string& stem,
                            const std::string& name) {
  std::filesystem::create_directories(folder);
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj /CN=" +
      name + " -addext subjectAltName=DNS:" + name + " -keyout '" +
      (folder / (stem + ".key")).string() + "' -out '" + (folder / (stem + ".crt")).string() +
      "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string accept;
  std::string content_type;
  std::string body;
};

class TestHttpsServer {
 public:
  struct Answer {
    int status = 200;
    std::string body = R"({"code":0,"data":null,"metadata":null})";
    std::chrono::milliseconds stall{0};
  };

  TestHttpsServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                  Answer answer)
      : answer_(std::move(answer)),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file(cert.string());
    tls_.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestHttpsServer() {
    stopping_ = true;
    // A connection of its own wakes the blocked accept, which then sees the stop.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(ioc_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port())}, ec);
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> guard(mu_);
    return requests_;
  }

 private:
  void Serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) continue;
      {
        std::lock_guard<std::mutex> guard(mu_);
        requests_.push_back({std::string(request.method_string()), std::string(request.target()),
                             std::string(request[http::field::accept]),
                             std::string(request[http::field::content_type]), request.body()});
      }
      std::this_thread::sleep_for(answer_.stall);
      http::response<http::string_body> response(static_cast<http::status>(answer_.status), 11);
      response.set(http::field::content_type, "application/json");
      response.body() = answer_.body;
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  Answer answer_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace tolvamgr::testing

#endif  // TOLVA_MGR_INTERNAL_APICLIENT_TEST_HTTPS_SERVER_H_

/*
 * End-to-end tests that run a real HTTPS server on the loopback address and talk to it with TLS
 * and websocket clients. A test builds a Router, hands it to the fixture's Serve, which starts the
 * server, and then connects to the port the server reports. Handlers run on other threads, so the
 * tests order events with promises: a handler signals that it was entered, or passes its websocket
 * out, before the test goes on. Errors convert to true, so EXPECT_FALSE on a call means that it
 * succeeded.
 */
#include "mgr/api/common/httpserver/https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mgr/api/common/httpserver/websocket_conn.h"
#include "mgr/api/common/testing/https_test_client.h"
#include "mgr/api/common/testing/test_certificate.h"

namespace tolvamgr::api::httpserver {
namespace {

using testing::HttpsTestClient;
using testing::WsTestClient;
using namespace std::chrono_literals;

// Made once, on the first call, and shared by the tests: the server presents this certificate and
// the clients are given the same one, so both sides must take it from here.
const testing::TestCertificate& Cert() {
  static const testing::TestCertificate cert = testing::MakeTestCertificate();
  return cert;
}

// Owns the server of one test. Serve has to come before Client or any use of server_, which is
// null until then.
class HttpsServerTest : public ::testing::Test {
 protected:
  // Address, certificate and key are overwritten whatever the caller passes; the other options are
  // kept. The port stays 0 unless set, so each server takes a free one and tests do not collide.
  void Serve(Router router, ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.cert_pem = Cert().cert_pem;
    options.key_pem = Cert().key_pem;
    server_ = std::make_unique<HttpsServer>(options, std::move(router));
    ASSERT_FALSE(server_->Start()) << "server did not start";
  }
  HttpsTestClient Client() { return HttpsTestClient(server_->Port(), Cert().cert_pem, 5s); }

  std::unique_ptr<HttpsServer> server_;
};

TEST_F(HttpsServerTest, RoutesRunMiddlewaresInOrderAroundTheHandler) {
  Router router;
  // Sets its header after Next, so the header shows that control came back through this middleware
  // once the inner handlers had run, and that headers set after the body still reach the client.
  router.Use({[](HttpContext& c) {
    c.Next();
    c.SetHeader("X-Trace", "outer");
  }});
  auto api = router.Group("/api/v1", {[](HttpContext& c) {
                            if (c.Header("X-Stop") == "1") {
                              c.JSON(401, "stopped");
                              // Keeps the route's handler from running, so the 401 body stays the
                              // only answer. The outer middleware still resumes after its Next,
                              // which is why this case expects X-Trace too.
                              c.Abort();
                            }
                          }});
  api.Get("/raid/pds/:uuid", {[](HttpContext& c) {
            c.JSON(200, {{"uuid", c.Param("uuid")}, {"q", c.Query("q")}, {"has", c.HasQuery("e")}});
          }});
  // Added after the ":uuid" route on purpose: for /api/v1/raid/pds/list it has five literal
  // segments against four, so it must win although the other was registered first.
  api.Get("/raid/pds/list", {[](HttpContext& c) { c.JSON(200, "literal"); }});
  api.Post("/echo", {[](HttpContext& c) { c.Respond(200, "text/plain", c.Body()); }});
  router.NoRoute({[](HttpContext& c) { c.Respond(200, "text/html", "index"); }});
  Serve(std::move(router));
  auto client = Client();

  struct Case {
    std::string method, target, body;
    testing::Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"GET",
       "/api/v1/raid/pds/42?q=a%20b+c&e",
       "",
       {},
       200,
       R"({"uuid":"42","q":"a b c","has":true})"},
      {"GET", "/api/v1/raid/pds/list", "", {}, 200, R"("literal")"},
      {"GET", "/api/v1/raid/pds/42", "", {{"X-Stop", "1"}}, 401, R"("stopped")"},
      {"POST", "/api/v1/echo", "hello", {}, 200, "hello"},
      // A known path with another method and an unknown path both reach the fallback.
      {"GET", "/api/v1/echo", "", {}, 200, "index"},
      {"GET", "/dashboard/overview", "", {}, 200, "index"},
  };
  // The first case also covers query decoding: "%20" and "+" both become spaces, and "e" counts as
  // present without a value.
  for (const Case& c : cases) {
    auto answer = client.Do(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.answer) << c.target;
    EXPECT_EQ(answer.headers["X-Trace"], "outer") << c.target;
  }
}

TEST_F(HttpsServerTest, WithoutFallbackUnknownPathsAre404AndAThrowingHandlerIs500) {
  Router router;
  router.Handle("GET", "/boom", {[](HttpContext&) { throw std::runtime_error("boom"); }});
  router.Handle("GET", "/ok", {[](HttpContext& c) { c.JSON(200, "ok"); }});
  Serve(std::move(router));
  auto client = Client();
  EXPECT_EQ(client.Get("/nowhere").status, 404);
  auto boom = client.Get("/boom");
  // The exception's text must not reach the client, hence the empty body checked next.
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(client.Get("/ok").status, 200) << "the server keeps serving after a failure";
}

TEST_F(HttpsServerTest, AFullPoolAnswers503AndShutdownWaitsForTheRequestInFlight) {
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied, which the handler needs because handler chains are copied while
  // routes are registered.
  auto released = release.get_future().share();
  Router router;
  router.Handle("GET", "/slow", {[&, released](HttpContext& c) {
                  // A promise can be set only once, so this handler may run only once. The second
                  // request has to be turned away before it reaches the handler.
                  entered.set_value();
                  released.wait();
                  c.JSON(200, "finished");
                }});
  ServerOptions options;
  // One worker and no waiting places: a single running request fills the server, and the next one
  // gets 503.
  options.workers = 1;
  options.max_waiting = 0;
  Serve(std::move(router), options);
  uint16_t port = server_->Port();

  auto slow = std::async(std::launch::async,
                         [&] { return HttpsTestClient(port, Cert().cert_pem, 10s).Get("/slow"); });
  // Without this wait the second request could arrive first and take the only worker itself.
  entered.get_future().wait();
  EXPECT_EQ(Client().Get("/slow").status, 503);

  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(3000ms); });
  // Gives Shutdown time to begin while the request is still running. The release comes after about
  // 100 ms, well inside the 3000 ms deadline.
  std::this_thread::sleep_for(100ms);
  release.set_value();
  EXPECT_FALSE(stopped.get()) << "the request ended within the deadline";
  auto answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"("finished")");
  // The test client reports status 0 when it got no answer.
  EXPECT_EQ(HttpsTestClient(port, Cert().cert_pem, 1s).Get("/slow").status, 0)
      << "no longer listening";
}

TEST_F(HttpsServerTest, ShutdownPastItsDeadlineCancelsTheRequestAndSaysSo) {
  std::promise<void> entered;
  Router router;
  router.Handle("GET", "/hang", {[&](HttpContext& c) {
                  entered.set_value();
                  // Blocks until the request's context is cancelled, which Shutdown does at its
                  // deadline; nothing else in the test ends this request.
                  c.Ctx().Wait();
                  c.JSON(200, "cancelled");
                }});
  Serve(std::move(router));
  auto hang = std::async(std::launch::async, [&] { return Client().Get("/hang"); });
  entered.get_future().wait();
  // Called only after the handler was entered, so a request is certain to be in flight for the
  // whole 200 ms.
  common::Error err = server_->Shutdown(200ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "server shutdown: context deadline exceeded");
  // The cancelled handler may still write its answer in the moment before the forced close,
  // so the client sees either the closed connection or that answer, never a normal reply.
  auto answer = hang.get();
  EXPECT_TRUE(answer.status == 0 || answer.body == R"("cancelled")") << answer.status;
}

TEST_F(HttpsServerTest, AnIdleClientIsDisconnectedAfterTheReadTimeout) {
  Router router;
  ServerOptions options;
  // This is the limit that applies, since the client never gets as far as a request. The default
  // is 10 s, so closing within the 5 s checked below shows that the option took effect.
  options.handshake_timeout = 200ms;
  Serve(std::move(router), options);
  // A plain TCP client that never starts TLS.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
  char byte;
  boost::system::error_code ec;
  auto start = std::chrono::steady_clock::now();
  // Blocks until the server closes the connection; the server has nothing to send to a client that
  // has not begun the handshake.
  socket.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the server closed the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpsServerTest, WebsocketUpgradeHandsTheConnectionOverAndShutdownClosesIt) {
  // Carries the connection from the server's callback to the test thread. The plain GET below must
  // not trigger the callback, or the real upgrade would set the promise a second time.
  std::promise<std::shared_ptr<WebSocketConn>> opened;
  Router router;
  router.Handle("GET", "/socket", {[&](HttpContext& c) {
                  c.UpgradeWebsocket([&](std::shared_ptr<WebSocketConn> conn) {
                    opened.set_value(std::move(conn));
                  });
                }});
  Serve(std::move(router));

  EXPECT_EQ(Client().Get("/socket").status, 400) << "no handshake headers";

  testing::HttpAnswer refused;
  auto ws = WsTestClient::Connect(server_->Port(), Cert().cert_pem, "/socket", {}, &refused);
  ASSERT_NE(ws, nullptr);
  auto conn = opened.get_future().get();
  ASSERT_FALSE(conn->WriteText(R"({"type":"resource_changed","data":"vd"})"));
  EXPECT_EQ(ws->Read(5s), R"({"type":"resource_changed","data":"vd"})");

  ASSERT_FALSE(server_->Shutdown(500ms));
  // The test still holds conn here, so the close comes from Shutdown and not from the last
  // reference going away.
  EXPECT_TRUE(ws->ClosedByServer(5s));
  EXPECT_TRUE(conn->WriteText("late")) << "a closed connection refuses writes";
}

TEST_F(HttpsServerTest, AWebsocketWhosePeerLeftFailsItsWrites) {
  std::promise<std::shared_ptr<WebSocketConn>> opened;
  Router router;
  router.Handle("GET", "/socket", {[&](HttpContext& c) {
                  c.UpgradeWebsocket([&](std::shared_ptr<WebSocketConn> conn) {
                    opened.set_value(std::move(conn));
                  });
                }});
  Serve(std::move(router));
  auto ws = WsTestClient::Connect(server_->Port(), Cert().cert_pem, "/socket", {}, nullptr);
  ASSERT_NE(ws, nullptr);
  auto conn = opened.get_future().get();
  ws.reset();
  bool failed = false;
  // The first writes may succeed, because the system can accept data before the peer's departure
  // is noticed. Up to 50 tries 20 ms apart allow about a second for the failure to show.
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = static_cast<bool>(conn->WriteText("x"));
    if (!failed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(failed);
}

TEST_F(HttpsServerTest, AWebsocketWriteToAPeerThatStoppedReadingTimesOut) {
  std::promise<std::shared_ptr<WebSocketConn>> opened;
  Router router;
  router.Handle("GET", "/socket", {[&](HttpContext& c) {
                  c.UpgradeWebsocket([&](std::shared_ptr<WebSocketConn> conn) {
                    opened.set_value(std::move(conn));
                  });
                }});
  ServerOptions options;
  options.websocket_write_timeout = 200ms;
  Serve(std::move(router), options);
  // Connected, but never reading: the socket buffers fill and a write stalls.
  auto ws = WsTestClient::Connect(server_->Port(), Cert().cert_pem, "/socket", {}, nullptr);
  ASSERT_NE(ws, nullptr);
  auto conn = opened.get_future().get();
  const std::string big(1 << 20, 'x');
  common::Error err;
  auto start = std::chrono::steady_clock::now();
  // Offers up to 256 messages of 1 MiB, far more than the socket buffers are expected to hold, and
  // stops at the first error. Early writes succeed as long as the buffers have room.
  for (int i = 0; i < 256 && !err; ++i) err = conn->WriteText(big);
  ASSERT_TRUE(err);
  // The exact text tells the time-out apart from a write that failed because the connection broke.
  EXPECT_EQ(err.Message(), "websocket: write timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_TRUE(conn->WriteText("next")) << "the stalled connection is closed";
}

}  // namespace
}  // namespace tolvamgr::api::httpserver

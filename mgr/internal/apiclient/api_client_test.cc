// The logout call against a real HTTPS server on the loopback address, with certificates made
// at test time: the request it sends, and each outcome of the answer table.

#include "mgr/internal/apiclient/api_client.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mgr/internal/apiclient/test_https_server.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::apiclient {
namespace {

namespace fs = std::filesystem;
using testing::TestHttpsServer;

// Each test runs on its own machine_, whose C: drive is the folder drive_c. LogoutUser takes no
// URL or port, so a test steers it through files alone: service.conf names the port, and the
// certificates under ssl or other decide whether the handshake succeeds.
class LogoutUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers run a thread in this process, so a death test must start the test program afresh
    // in its child rather than carry on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This pair lies where the client finds its built-in trust root, and it names localhost, the
    // name the client checks.
    ASSERT_TRUE(testing::MakeCertificate(Install() / "ssl", "server", "localhost"));
    ASSERT_TRUE(
        testing::MakeCertificate(machine_.folder() / "drive_c" / "other", "other", "example.org"));
    // The custom pair also names localhost, so a failure with it comes from the trust root and not
    // from the name.
    ASSERT_TRUE(
        testing::MakeCertificate(machine_.folder() / "drive_c" / "other", "custom", "localhost"));
  }

  fs::path Install() {
    return machine_.folder() / "drive_c" / "Program Files" / "Quorvex Management Console";
  }
  void WriteServiceFile(int web_port, const std::string& extra = "") {
    fs::create_directories(Install() / "conf");
    // Opening the stream truncates the file, so a later call replaces the port and the extra
    // sections of an earlier one.
    std::ofstream(Install() / "conf" / "service.conf")
        << "[common]\nweb_port = " << web_port << "\n"
        << extra;
  }
  // A server with the trusted pair (the one the client trusts) or the one naming another host.
  std::unique_ptr<TestHttpsServer> Serve(TestHttpsServer::Answer answer, bool trusted = true) {
    fs::path dir = trusted ? Install() / "ssl" : machine_.folder() / "drive_c" / "other";
    std::string stem = trusted ? "server" : "other";
    auto server = std::make_unique<TestHttpsServer>(dir / (stem + ".crt"), dir / (stem + ".key"),
                                                    std::move(answer));
    // The server binds port 0 in its constructor, so the real port is known only now and the file
    // has to be written after it.
    WriteServiceFile(server->port());
    return server;
  }

  sim::TestMachine machine_;
};

TEST_F(LogoutUserTest, SendsTheTokenToTheUsersTokenPathAndSucceedsOnEnvelopeZero) {
  auto server = Serve({});
  EXPECT_TRUE(LogoutUser(1, "abcdefgjklmnpqrs").ok());
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/api/v1/users/1/token");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, R"({"host_token":"abcdefgjklmnpqrs"})");
}

TEST_F(LogoutUserTest, NothingListeningIsSuccess) {
  int port;
  {
    // Leaving this block destroys the server and closes its port, which leaves a port number that
    // was just valid and now has no listener.
    auto server = Serve({});
    port = server->port();
  }
  WriteServiceFile(port);
  EXPECT_TRUE(LogoutUser(1, "token").ok());
}

TEST_F(LogoutUserTest, AMissingTrustRootIsNothingToDoOnlyWhenNothingListens) {
  fs::path dir = machine_.folder() / "drive_c" / "other";
  fs::remove(Install() / "ssl" / "server.crt");  // the service never started
  int port;
  {
    TestHttpsServer server(dir / "custom.crt", dir / "custom.key", {});
    port = server.port();
    WriteServiceFile(port);
    // A listener exists here, so the missing root counts as a failure, and the handshake never
    // gets as far as a request.
    EXPECT_EQ(LogoutUser(1, "token").Message(), "Unable to connect to MGR server");
    EXPECT_TRUE(server.requests().empty());
  }
  // The files are the same as above; only the listener has gone, and that alone turns the error
  // into success.
  EXPECT_TRUE(LogoutUser(1, "token").ok());
}

TEST_F(LogoutUserTest, AnswersThatAreErrors) {
  struct Case {
    const char* name;
    TestHttpsServer::Answer answer;
    bool trusted;
    std::string error;
  };
  const Case cases[] = {
      {"token refused",
       {200, R"({"code":401,"data":null,"metadata":null})", {}},
       true,
       "MGR service permission denied"},
      {"server error", {500, R"({"code":200})", {}}, true, "MGR server is currently unavailable"},
      // The body is decoded before the status is looked at.
      {"server error page",
       {500, "<html>oops</html>", {}},
       true,
       "Unable to connect to MGR server"},
      {"stall past the limit",
       {200, R"({"code":0})", std::chrono::milliseconds(4000)},
       true,
       "Unable to connect to MGR server"},
      {"certificate of another name",
       {200, R"({"code":0})", {}},
       false,
       "Unable to connect to MGR server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.answer, c.trusted);
    auto start = std::chrono::steady_clock::now();
    common::Error err = LogoutUser(1, "token");
    EXPECT_EQ(err.Message(), c.error);
    // The bound lies between the client's 3000 ms limit and the 4000 ms stall, so a client that
    // waited for the answer would fail. It is checked before the server is destroyed, because the
    // destructor joins a thread that may still be sleeping.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3800));
  }
}

TEST_F(LogoutUserTest, OtherStatusesAndCodesEndTheProcess) {
  sim::TempInside child_machines(machine_);
  // The 302 is the envelope's code under HTTP 200, while the next server sends HTTP 404 with
  // envelope code 0, so each case has one wrong number.
  auto server302 = Serve({200, R"({"code":302,"data":null,"metadata":null})", {}});
  EXPECT_EXIT(LogoutUser(1, "token"), ::testing::ExitedWithCode(1), "");
  // The first server is still alive, so this one gets another port, and Serve points service.conf
  // at it.
  auto server404 = Serve({404, R"({"code":0})", {}});
  EXPECT_EXIT(LogoutUser(1, "token"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LogoutUserTest, TrustsTheConfiguredCertificateOnlyWhenBothPathsAreSet) {
  fs::path dir = machine_.folder() / "drive_c" / "other";
  // Serve offers only the server and other pairs, so this test starts its server directly and
  // writes the service file itself.
  TestHttpsServer server(dir / "custom.crt", dir / "custom.key", {});
  const std::string custom = "C:\\other\\custom";
  WriteServiceFile(server.port(),
                   "[ssl]\nssl_key = '" + custom + ".key'\nssl_cert = '" + custom + ".crt'\n");
  EXPECT_TRUE(LogoutUser(1, "token").ok());
  // One path alone: the built-in certificate stays the only trust root.
  WriteServiceFile(server.port(), "[ssl]\nssl_cert = '" + custom + ".crt'\n");
  // Server and certificate are unchanged; dropping ssl_key alone makes the client reject them.
  EXPECT_EQ(LogoutUser(1, "token").Message(), "Unable to connect to MGR server");
}

TEST(NewHTTPClientTest, ACAFileWithoutCertificatesIsRefused) {
  sim::TestMachine machine;
  std::ofstream(machine.folder() / "drive_c" / "empty.pem") << "no certificate here\n";
  tLSVerify tls;
  tls.cAFile = "C:\\empty.pem";
  tls.hTTPTimeout = std::chrono::seconds(1);
  // No server is started for this port; the expected error is about the CA file, so that must be
  // reported ahead of any connection failure.
  Response answer = newRequest("https://localhost:1/x", "DELETE", std::nullopt, tls);
  EXPECT_EQ(answer.err.Message(), "failed to parse CA file");
}

}  // namespace
}  // namespace tolvamgr::apiclient

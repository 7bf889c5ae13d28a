// The mail settings routes over the real configuration file, and the test mail sent to a real
// SMTP peer on a loopback address (and to a closed port).
#include "mgr/api/web/sysconfig/notification_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/notification/smtp_test_peer.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::sysconfig {
namespace {

using Json = nlohmann::ordered_json;
namespace core = ::tolvamgr::common;
namespace peer = ::tolvamgr::notification::testing;

using namespace ::tolvamgr::testing;  // the manager's file paths
// Compared as a whole text, so the order of the keys and the null members are part of what the
// tests expect.
constexpr char kNoContent[] = R"({"code":0,"data":null,"metadata":null})";

// Builds the expected body with the same function family the handler answers with, so the tests
// fix the code and message but not the layout.
std::string Envelope(int code, const std::string& message) {
  return respond::ErrorAnswer(code, message).body;
}

// Runs the handler over a real configuration store on the simulated machine. The store is kept
// apart from conf_ and handler_, so a test can rebuild those two over the same settings as a
// service restart would. The machine is declared first and so outlives everything that uses its
// files, and handler_ is declared last because it refers to *conf_.
class NotificationHandlerTest : public ::testing::Test {
 protected:
  NotificationHandlerTest() {
    log::New(kLogPath, log::OptNoStderr);
    // Sets the key pair in memory, so no key file is written. The test of the missing key file
    // depends on this.
    core::SetAESKeyPair(core::ShippedAESKeyPair());
    store_ = std::make_shared<mgrconfig::MGRConfig>(kConfPath, kLockPath);
    conf_ = std::make_unique<notification::NotificationConf>(
        std::make_shared<notification::StoreSettings<mgrconfig::MGRConfig>>(store_));
    // The process id and the test name keep the folders of parallel runs apart, and remove_all
    // clears what an aborted run with the same id left.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("webmail_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // Drawn before the certificates, which are issued for this very address. An address of its own
    // also lets a test use port 587 without meeting another test's peer.
    host_ = peer::RandomLoopbackAddress();
    certs_ = peer::IssueCertificates(dir_ / "certs", {host_});
    notification::SmtpOptions trust;
    // The peer's certificate comes from the test's own authority, so without this file the client
    // would have no reason to accept it.
    trust.ca_file = certs_.ca_file;
    trust.connect_timeout = std::chrono::seconds(5);
    trust.io_timeout = std::chrono::seconds(10);
    handler_ = std::make_unique<NotificationHandler>(*conf_, trust);
  }
  ~NotificationHandlerTest() override { std::filesystem::remove_all(dir_); }

  std::string Call(void (NotificationHandler::*route)(HttpContext&), const Json& body) {
    httpserver::Request req{httpserver::http::verb::put, "/api/v1/config/notifications", 11};
    // A null body is sent as an empty one rather than as the text "null", which suits the read
    // route.
    req.body() = body.is_null() ? "" : body.dump();
    httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
    (handler_.get()->*route)(c);
    return c.Res().body();
  }
  Json Read() { return Json::parse(Call(&NotificationHandler::GetNotification, nullptr))["data"]; }
  std::string Update(const Json& body) {
    return Call(&NotificationHandler::UpdateNotification, body);
  }
  std::string TestMail(const Json& body) { return Call(&NotificationHandler::SendTestMail, body); }
  // A body that UpdateNotification accepts as it stands. The tests change single keys of it, so a
  // different outcome is due to that key.
  Json Valid() const {
    return {{"on", true},          {"host", host_},        {"port", 587},
            {"username", "alice"}, {"password", "s3cret"}, {"sender_mail", "raid@example.com"}};
  }

  sim::TestMachine t_;
  std::shared_ptr<mgrconfig::MGRConfig> store_;
  std::unique_ptr<notification::NotificationConf> conf_;
  std::filesystem::path dir_;
  std::string host_;
  peer::Certificates certs_;
  std::unique_ptr<NotificationHandler> handler_;
};

TEST_F(NotificationHandlerTest, SettingsChangeReadAndSwitchOff) {
  Json fresh = Read();
  EXPECT_TRUE(fresh["port"].is_null()) << "no stored port shows null";
  EXPECT_EQ(fresh["password"], "");

  struct Case {
    const char* key;
    Json value;
  };
  // Port 0 stands for a missing port and 70000 lies above the limit of 65535. All the cases share
  // one message, which does not say which field was wrong.
  const Case refused[] = {
      {"port", 0},
      {"port", 70000},
      {"host", ""},
      {"sender_mail", ""},
  };
  for (const Case& k : refused) {
    Json body = Valid();
    body[k.key] = k.value;
    EXPECT_EQ(Update(body), Envelope(201, "host, port, sender_mail is required")) << body.dump();
  }
  // A port of the wrong type fails while the body is bound, before "on" is looked at, so it is
  // refused although the alerts would be off.
  EXPECT_EQ(Json::parse(Update({{"port", "x"}}))["code"], 201);

  ASSERT_EQ(Update(Valid()), kNoContent);
  Json shown = Read();
  EXPECT_EQ(shown["port"], 587);
  EXPECT_EQ(shown["host"], host_);
  EXPECT_EQ(shown["username"], "alice");
  EXPECT_EQ(shown["password"], kStoredPasswordPlaceholder) << "the stored password never shows";
  EXPECT_EQ(shown["on"], true);
  // Looks into the store, since the route shows only the placeholder. What is stored is the
  // encrypted text, so it is decrypted for the comparison.
  EXPECT_EQ(core::DecryptPasswordWithAES(store_->GetNotification().Password), "s3cret");

  // The placeholder sent back keeps the stored password.
  Json again = Valid();
  again["password"] = kStoredPasswordPlaceholder;
  // Changed in the same request, so that a kept password can be told from an update that did
  // nothing at all.
  again["sender_mail"] = "other@example.com";
  ASSERT_EQ(Update(again), kNoContent);
  EXPECT_EQ(core::DecryptPasswordWithAES(store_->GetNotification().Password), "s3cret");
  EXPECT_EQ(store_->GetNotification().SenderMail, "other@example.com");

  // The host and port sent along must not be stored: switching off clears every setting, the
  // password included.
  ASSERT_EQ(Update({{"on", false}, {"host", "kept?"}, {"port", 25}}), kNoContent);
  core::NotificationConf off = store_->GetNotification();
  EXPECT_FALSE(off.On);
  EXPECT_EQ(off.Port, 0);
  EXPECT_EQ(off.Host, "");
  EXPECT_EQ(off.Password, "");
  EXPECT_EQ(off.Username, "");
}

// A conf folder restored without its key file: the start warns naming the file, the settings
// say so, and the sealed password stays as it was, so that restoring the file mends it.
TEST_F(NotificationHandlerTest, AMissingKeyFileOfAStoredPasswordIsToldAndThePasswordKept) {
  ASSERT_EQ(Update(Valid()), kNoContent);
  EXPECT_EQ(Read()["warning"], "") << "the key is set here, not read from a file";
  // The encrypted text itself is compared later, which shows that the restart neither drops the
  // password nor encrypts it again.
  const std::string sealed = store_->GetNotification().Password;
  // Checks the starting point of the test: a password is stored, but its key file does not exist.
  ASSERT_EQ(GetFileAttributesA(core::AESKeyFilePath().c_str()), INVALID_FILE_ATTRIBUTES);

  // The service starts again over the same settings.
  conf_ = std::make_unique<notification::NotificationConf>(
      std::make_shared<notification::StoreSettings<mgrconfig::MGRConfig>>(store_));
  // The old handler refers to the NotificationConf just replaced, so it has to be rebuilt before
  // the next call. The default mail options will do, as this test sends no mail.
  handler_ = std::make_unique<NotificationHandler>(*conf_);
  const std::string warning =
      "the key file C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr_smtp.key of "
      "the stored SMTP password is missing: restore it or enter the password again";
  Json shown = Read();
  EXPECT_EQ(shown["warning"], warning);
  EXPECT_EQ(shown["password"], kStoredPasswordPlaceholder);
  EXPECT_EQ(store_->GetNotification().Password, sealed);
  // Logging ends before the file is read, so that the warning is sure to be in it.
  log::Free();
  std::ifstream in(t_.machine().drive_c() / "Program Files" / "Quorvex Management Console" /
                   "logs" / "tolvamgr.log");
  std::stringstream text;
  text << in.rdbuf();
  // Searches for a part of the line, so whatever precedes the level does not matter. The process
  // id is taken at run time, as it differs from run to run.
  EXPECT_NE(text.str().find("[WARN ] tolvamgr[" + std::to_string(GetCurrentProcessId()) +
                            "] [Notification] " + warning),
            std::string::npos);

  // A new password is sealed with the key there is now: nothing is missing any more.
  Json fresh = Valid();
  // It has to be a newly typed password: the placeholder would hand the old encrypted text back,
  // and that still needs the missing key.
  fresh["password"] = "n3w-secret";
  ASSERT_EQ(Update(fresh), kNoContent);
  EXPECT_EQ(Read()["warning"], "");
}

TEST_F(NotificationHandlerTest, TestMailRefusals) {
  // Without stored settings the placeholder would be refused in every case, and the last three
  // cases would prove nothing.
  ASSERT_EQ(Update(Valid()), kNoContent);
  // Host, port and username equal the stored ones, so the placeholder itself is acceptable and
  // each refusal comes from the one key changed.
  Json mail = {{"port", 587},
               {"host", host_},
               {"sender_mail", "raid@example.com"},
               {"receivers_mail", "admin@example.com"},
               {"username", "alice"},
               {"password", kStoredPasswordPlaceholder}};
  struct Case {
    const char* key;
    Json value;
    std::string answer;
  };
  const std::string required =
      "Key: 'testNotificationRequest.%s' Error:Field validation for '%s' failed on the "
      "'required' tag";
  // Puts the field name in both places of the message, as the handler does.
  auto req = [&](const char* m) { return Envelope(201, log::Sprintf(required, m, m)); };
  const std::string placeholderRefused =
      Envelope(201,
               "the stored password is only sent to the stored host, port and username; enter the "
               "password");
  // The order of the checks shows here: port 0 and the empty host also differ from the stored
  // values, yet they are answered as missing fields because those tests run first. The last three
  // are well-formed and fail only at the comparison with the stored settings.
  const Case cases[] = {
      {"port", 0, req("Port")},
      {"host", "", req("Host")},
      {"sender_mail", "", req("SenderMail")},
      {"receivers_mail", "", req("ReceiversMail")},
      // The stored password is never sent to another server or account.
      {"host", "127.0.0.1", placeholderRefused},
      {"port", 2525, placeholderRefused},
      {"username", "mallory", placeholderRefused},
  };
  for (const Case& k : cases) {
    Json body = mail;
    body[k.key] = k.value;
    EXPECT_EQ(TestMail(body), k.answer) << body.dump();
  }
}

TEST_F(NotificationHandlerTest, TestMailUsesTheStoredPasswordForTheStoredServer) {
  ASSERT_EQ(Update(Valid()), kNoContent);
  peer::PeerOptions options;
  options.host = host_;
  // Has to be the stored port, and the host the stored host, or the placeholder would be refused
  // before any connection is made.
  options.port = 587;
  options.cert_file = certs_.cert_file;
  options.key_file = certs_.key_file;
  peer::SmtpPeer smtp(options, dir_ / "peer");
  // The peer must be listening before the mail is sent; otherwise the connection would be refused
  // and the test would fail for the wrong reason.
  ASSERT_TRUE(smtp.ready());
  Json mail = {{"port", 587},
               {"host", host_},
               {"sender_mail", "raid@example.com"},
               {"receivers_mail", "admin@example.com"},
               {"username", "alice"},
               {"password", kStoredPasswordPlaceholder}};
  ASSERT_EQ(TestMail(mail), kNoContent);
  // Together with the refusal of the wrong password below, the delivered mail shows that the
  // stored password was decrypted before it was used.
  ASSERT_EQ(smtp.Mails().size(), 1u);
  EXPECT_EQ(smtp.Mails()[0]["login"], "alice");

  // A wrong password typed in is the server's refusal, told as the mail error.
  mail["password"] = "wrong";
  // A typed password is not compared with the stored one and goes to the server as it is. The code
  // is 200 and not 201, because the request was well-formed and only the sending failed.
  Json refused = Json::parse(TestMail(mail));
  EXPECT_EQ(refused["code"], 200);
  EXPECT_NE(refused["metadata"]["err_msg"], "");
}

TEST_F(NotificationHandlerTest, TestMailToAClosedPortAnswersTheMailError) {
  // Port 1 is in range and the username and password may be empty, so the request passes every
  // check and fails only when connecting.
  Json mail = {{"port", 1},
               {"host", host_},
               {"sender_mail", "raid@example.com"},
               {"receivers_mail", "admin@example.com"},
               {"username", ""},
               {"password", ""}};
  Json answer = Json::parse(TestMail(mail));
  EXPECT_EQ(answer["code"], 200);
  EXPECT_FALSE(answer["metadata"]["err_msg"].get<std::string>().empty());
}

}  // namespace
}  // namespace tolvamgr::api::web::sysconfig

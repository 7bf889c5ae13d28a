/*
 * Checks the stored SMTP settings and the test mail, each with its own fixture. The settings tests
 * run UpdateConf over a real MGRConfig and look at what the store then holds, decrypting the
 * password to see which clear text it stands for. The mail tests start an SMTP peer on a loopback
 * address, call SendTestMail and compare the returned error with the mails and logins the peer
 * recorded. In those tests Peer must run before Trust, since it issues the certificates whose CA
 * file Trust hands out.
 */
#include "mgr/internal/notification/notification_conf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/notification/smtp_test_peer.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"
#include "tests/e2e/loopback_port.h"

namespace tolvamgr::notification {
namespace {

using namespace ::tolvamgr::testing;  // the manager's file paths

// Holds one store that the tests read directly, to see what NotificationConf wrote through its
// view of the same object.
class NotificationConfTest : public ::testing::Test {
 protected:
  NotificationConfTest() {
    log::New(kLogPath, log::OptNoStderr);
    // The key pair is process-wide state that UnusableKeyStoresNothing replaces, so each test sets
    // it anew before it encrypts anything.
    common::SetAESKeyPair(common::ShippedAESKeyPair());
    store_ = std::make_shared<mgrconfig::MGRConfig>(kConfPath, kLockPath);
    conf_ = std::make_unique<NotificationConf>(
        std::make_shared<StoreSettings<mgrconfig::MGRConfig>>(store_));
  }

  // Declared first, so the machine is there before the constructor body opens the log and the
  // configuration, and it is destroyed after store_ and conf_.
  sim::TestMachine t_;
  std::shared_ptr<mgrconfig::MGRConfig> store_;
  std::unique_ptr<NotificationConf> conf_;
};

TEST_F(NotificationConfTest, FreshSettingsAreEmpty) {
  // Over a store the caller keeps, as a command-line process holds its own.
  NotificationConf borrowed(std::make_shared<StoreSettings<mgrconfig::MGRConfig>>(*store_));
  // This goes through the reference constructor of StoreSettings, whose shared_ptr owns nothing;
  // store_ outlives the borrowed view because the view is a local of the test.
  common::NotificationConf fresh = borrowed.GetConf();
  EXPECT_EQ(fresh.Port, 0);
  EXPECT_FALSE(fresh.On);
  EXPECT_TRUE(fresh.Password.empty());
}

TEST_F(NotificationConfTest, UpdateConfStoresArgumentsInOrderWithSslTrue) {
  // Host, sender and user name are all strings and would compile in any order, so each gets a
  // distinct value that shows up a swap. An error converts to true, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(conf_->UpdateConf(587, "smtp.example.com", "raid@example.com", "raid", "", true));
  common::NotificationConf stored = store_->GetNotification();
  EXPECT_EQ(stored.Port, 587);
  EXPECT_EQ(stored.Host, "smtp.example.com");
  EXPECT_EQ(stored.SenderMail, "raid@example.com");
  EXPECT_EQ(stored.Username, "raid");
  EXPECT_EQ(stored.Password, "");
  EXPECT_TRUE(stored.On);
  EXPECT_TRUE(stored.Ssl);
}

// The password rule over a sequence of updates: each row's password is handed to UpdateConf
// after the previous row's state.
TEST_F(NotificationConfTest, PasswordIsEncryptedOnceKeptWhenEchoedAndClearedWhenEmpty) {
  ASSERT_FALSE(conf_->UpdateConf(25, "h", "s@example.com", "u", "first-secret", false));
  std::string encrypted = store_->GetNotification().Password;
  // The two checks belong together: the first shows that the clear text was not stored, the second
  // that the stored text still leads back to it.
  EXPECT_NE(encrypted, "first-secret");
  EXPECT_EQ(common::DecryptPasswordWithAES(encrypted), "first-secret");

  // The stored encrypted text sent back (as the settings page does) keeps the password.
  ASSERT_FALSE(conf_->UpdateConf(26, "h", "s@example.com", "u", encrypted, true));
  // The text must be identical, not just decrypt to the same password: a second encryption would
  // have changed it. The port moves from 25 to 26 to show that the rest of the update was still
  // stored.
  EXPECT_EQ(store_->GetNotification().Password, encrypted);
  EXPECT_EQ(store_->GetNotification().Port, 26);

  // Neither empty nor equal to the stored text, so this counts as a new clear password and
  // replaces the first one.
  ASSERT_FALSE(conf_->UpdateConf(26, "h", "s@example.com", "u", "second", true));
  EXPECT_EQ(common::DecryptPasswordWithAES(store_->GetNotification().Password), "second");

  // An empty password means clearing it, not leaving it alone, so a caller that wants to keep the
  // password has to send the encrypted text back.
  ASSERT_FALSE(conf_->UpdateConf(26, "h", "s@example.com", "u", "", true));
  EXPECT_EQ(store_->GetNotification().Password, "");
  EXPECT_TRUE(store_->GetNotification().Ssl);
}

TEST_F(NotificationConfTest, UnusableKeyStoresNothing) {
  ASSERT_FALSE(conf_->UpdateConf(25, "h", "s@example.com", "u", "kept", true));
  // AES takes keys of 16, 24 or 32 bytes; "short" has 5, so the encryption fails and UpdateConf
  // has to return before it writes.
  common::SetAESKeyPair({"short", "iv"});
  common::Error err = conf_->UpdateConf(25, "h", "s@example.com", "u", "new", true);
  ASSERT_TRUE(err);
  // The password "kept" was sealed with this pair, so the pair must be back before the stored text
  // can be decrypted for the check.
  common::SetAESKeyPair(common::ShippedAESKeyPair());
  EXPECT_EQ(common::DecryptPasswordWithAES(store_->GetNotification().Password), "kept");
}

// The test mail against a real SMTP server on a loopback address of its own.
class TestMailTest : public ::testing::Test {
 protected:
  // Gives each test a directory and an address of its own. The directory name joins the process id
  // and the test name, so test processes running side by side do not share files.
  TestMailTest() {
    log::New(kLogPath, log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::DebugLevel);
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("mail_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a directory of the same name, as process ids are
    // reused.
    std::filesystem::remove_all(dir_);
    host_ = testing::RandomLoopbackAddress();
  }
  ~TestMailTest() override { std::filesystem::remove_all(dir_); }

  // Builds the options of a peer at host_ and issues a certificate that holds the given names. The
  // result replaces certs_, so a later Trust follows the latest call.
  testing::PeerOptions Peer(const std::string& mode, int port,
                            const std::vector<std::string>& names) {
    certs_ = testing::IssueCertificates(dir_ / "certs", names);
    testing::PeerOptions options;
    options.host = host_;
    options.port = port;
    options.mode = mode;
    options.cert_file = certs_.cert_file;
    options.key_file = certs_.key_file;
    return options;
  }
  // Makes the client accept the CA of the last issued certificate. Without this ca_file the chain
  // is not trusted, which one of the failure rows relies on.
  SmtpOptions Trust() const {
    SmtpOptions options;
    options.ca_file = certs_.ca_file;
    return options;
  }

  sim::TestMachine t_;
  std::filesystem::path dir_;
  std::string host_;
  testing::Certificates certs_;
};

// Follows the usual path of port 587: connect in the clear, upgrade, log in, deliver. The
// certificate holds the address itself, because the client is given an address and checks it
// against the certificate.
TEST_F(TestMailTest, StarttlsUpgradesBeforeTheLoginAndDeliversTheTestText) {
  testing::SmtpPeer peer(Peer("starttls", 587, {host_}), dir_ / "peer");
  ASSERT_TRUE(peer.ready());
  common::Error err =
      SendTestMail(host_, 587, "raid@example.com", "admin@example.com", "alice", "s3cret", Trust());
  ASSERT_FALSE(err) << err.Message();
  auto mails = peer.Mails();
  ASSERT_EQ(mails.size(), 1u);
  // The envelope sender and receiver and the From and To headers travel separately in SMTP, so
  // both pairs are compared.
  EXPECT_EQ(mails[0]["mail_from"], "raid@example.com");
  EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"admin@example.com"}));
  EXPECT_EQ(mails[0]["from"], "raid@example.com");
  EXPECT_EQ(mails[0]["to"], "admin@example.com");
  EXPECT_EQ(mails[0]["subject"], "Test Mail from Tolva Server");
  EXPECT_EQ(mails[0]["content_type"], "text/html");
  EXPECT_EQ(mails[0]["body"], "This is a test mail from tolva server\n");
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["login"], "alice");
  // Looks at each recorded login attempt, not just the one that led to the mail, so a first try in
  // the clear would be noticed.
  for (const auto& auth : peer.Auths()) EXPECT_EQ(auth["tls"], true) << auth.dump();
}

// Here TLS starts with the connection, with no STARTTLS step. Ports below 1024 can be barred to
// ordinary users, so the test is skipped where the peer could not listen.
TEST_F(TestMailTest, ImplicitTlsOnPort465) {
  if (!testing::MayListenOnPort465()) GTEST_SKIP() << "port 465 needs privileges";
  testing::SmtpPeer peer(Peer("implicit", kImplicitTlsPort, {host_}), dir_ / "peer");
  ASSERT_TRUE(peer.ready());
  common::Error err = SendTestMail(host_, kImplicitTlsPort, "raid@example.com", "admin@example.com",
                                   "alice", "s3cret", Trust());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(peer.Mails().size(), 1u);
  EXPECT_EQ(peer.Mails()[0]["tls"], true);
}

// Every failure comes back as MgrError status 0 with the transport's text, and none lets
// the password out in the clear.
TEST_F(TestMailTest, FailuresCarryTheTransportText) {
  // One row is a peer set-up, the settings used against it and a part of the error text that must
  // come back.
  struct Case {
    const char* name;
    std::string mode;
    int port;
    std::vector<std::string> cert_names;
    bool trust_test_ca;
    std::string password;
    std::string receiver;
    std::string error_part;
  };
  // The rows fail at different stages: at the login, at the missing upgrade, at the certificate's
  // name or chain, and at the receiver address. The last two receivers hold a line break or an
  // angle bracket, which would end the address early in the RCPT command and let the rest be read
  // as something else.
  const Case cases[] = {
      {"wrong password",
       "starttls",
       587,
       {host_},
       true,
       "wrong",
       "a@example.com",
       "535 5.7.8 Authentication credentials invalid"},
      {"no STARTTLS offered",
       "plain",
       587,
       {},
       true,
       "s3cret",
       "a@example.com",
       "unencrypted connection"},
      {"certificate for another name",
       "implicit",
       kImplicitTlsPort,
       {"mail.other.test"},
       true,
       "s3cret",
       "a@example.com",
       "certificate verify failed: IP address mismatch"},
      {"chain not trusted",
       "starttls",
       587,
       {host_},
       false,
       "s3cret",
       "a@example.com",
       "certificate verify failed"},
      {"receiver with a line break",
       "starttls",
       587,
       {host_},
       true,
       "s3cret",
       "a@example.com\r\nRCPT TO:<b@example.com>",
       "invalid mail address"},
      {"receiver with an angle bracket",
       "starttls",
       587,
       {host_},
       true,
       "s3cret",
       "a@example.com> NOTIFY=NEVER",
       "invalid mail address"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this row is passed over where the port is barred. The counter below has not moved yet,
    // so the directories of the remaining rows stay numbered without a gap.
    if (c.port == kImplicitTlsPort && !testing::MayListenOnPort465()) continue;
    // Each peer gets a fresh directory, peer1, peer2 and so on, so that its records cannot be
    // mixed with those of the row before.
    std::filesystem::path peer_dir = dir_ / ("peer" + std::to_string(++round));
    testing::PeerOptions options = Peer(c.mode, c.port, c.cert_names);
    // Peer fills in a certificate for every mode; it is taken out here because this row is about a
    // server with no TLS to offer.
    if (c.mode == "plain") options.cert_file.clear();
    testing::SmtpPeer peer(options, peer_dir);
    ASSERT_TRUE(peer.ready());
    // Has to follow the call of Peer above, which issued the CA file for this row. The default
    // options leave the test CA unknown to the client.
    SmtpOptions trust = c.trust_test_ca ? Trust() : SmtpOptions{};
    common::Error err =
        SendTestMail(host_, c.port, "raid@example.com", c.receiver, "alice", c.password, trust);
    ASSERT_TRUE(err);
    const auto* mgr = err.As<common::MgrError>();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr->ErrStatus, common::ErrUnknown);
    EXPECT_NE(err.Message().find(c.error_part), std::string::npos) << err.Message();
    // A failure must also mean that nothing was delivered, not just that an error came back.
    EXPECT_TRUE(peer.Mails().empty());
    // Rows that stop before the login have no entries here, so the loop then checks nothing; the
    // wrong-password row is the one that must reach a login.
    for (const auto& auth : peer.Auths()) EXPECT_EQ(auth["tls"], true) << auth.dump();
  }
}

// The mechanism the client picks against what the server offers, end to end.
TEST_F(TestMailTest, LoginMechanismFollowsTheOffer) {
  struct Case {
    std::string offered;
    std::string used;
  };
  // The last row lists LOGIN before PLAIN and still expects PLAIN, so the choice follows the
  // client's own preference and not the order of the offer. LOGIN is used when it is all there is.
  const Case cases[] = {
      {"CRAM-MD5,LOGIN,PLAIN", "CRAM-MD5"}, {"LOGIN", "LOGIN"}, {"LOGIN,PLAIN", "PLAIN"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    testing::PeerOptions options = Peer("starttls", 587, {host_});
    options.mechanisms = c.offered;
    testing::SmtpPeer peer(options, dir_ / ("peer" + std::to_string(++round)));
    ASSERT_TRUE(peer.ready());
    common::Error err = SendTestMail(host_, 587, "raid@example.com", "admin@example.com", "alice",
                                     "s3cret", Trust());
    ASSERT_FALSE(err) << err.Message();
    auto auths = peer.Auths();
    ASSERT_FALSE(auths.empty());
    // The first entry shows which mechanism was tried first, and the last one that the login ended
    // well. The front and back calls need the check for an empty list above.
    EXPECT_EQ(auths.front()["command"], c.used);
    EXPECT_EQ(auths.back()["ok"], true);
    EXPECT_EQ(peer.Mails().size(), 1u);
  }
}

// With no user name there is no password to protect, so an unencrypted server is accepted. The
// same kind of server is refused in the failure table, where a user name is given.
TEST_F(TestMailTest, NoUserNameMeansNoLogin) {
  testing::SmtpPeer peer(Peer("plain", 25, {}), dir_ / "peer");
  ASSERT_TRUE(peer.ready());
  common::Error err =
      SendTestMail(host_, 25, "raid@example.com", "admin@example.com", "", "", Trust());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(peer.Auths().empty());
  ASSERT_EQ(peer.Mails().size(), 1u);
  EXPECT_EQ(peer.Mails()[0]["tls"], false);
}

// A server that takes the connection and never greets: the dialogue ends at its time-out
// instead of holding the caller.
TEST_F(TestMailTest, SilentServerEndsAtTheTimeOut) {
  // Nothing here calls accept: the kernel completes the connection from the listen backlog, so the
  // client connects and then waits for a greeting that does not come.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(587);
  ASSERT_EQ(inet_pton(AF_INET, host_.c_str(), &addr.sin_addr), 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  SmtpOptions options;
  // Short enough to keep the test quick; the wait ends through this value, as the server side does
  // nothing to end it.
  options.io_timeout = std::chrono::milliseconds(300);
  common::Error err =
      SendTestMail(host_, 587, "raid@example.com", "admin@example.com", "", "", options);
  // The socket stays open until the call has returned, since closing it earlier would end the read
  // with another error. It is closed before the assertions, which may leave the test.
  close(listener);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read: i/o timeout");
}

// A host given by name: the certificate must hold that name (the server listens on
// 127.0.0.1, which "localhost" names).
TEST_F(TestMailTest, HostNameIsCheckedAgainstTheCertificate) {
  // The same host is used twice with a certificate that does or does not hold its name, so the
  // name is the one thing that decides the result.
  struct Case {
    std::string cert_name;
    bool ok;
  };
  int round = 0;
  for (const Case& c : {Case{"localhost", true}, Case{"mail.other.test", false}}) {
    SCOPED_TRACE(c.cert_name);
    // A port the kernel has just found free: a random one could be a client's port of
    // another test running beside this one.
    testing::PeerOptions options = Peer("starttls", loopback::FreePort(), {c.cert_name});
    // Peer put the random loopback address here; it is replaced because "localhost" would not lead
    // the client to that address.
    options.host = "127.0.0.1";
    testing::SmtpPeer peer(options, dir_ / ("peer" + std::to_string(++round)));
    ASSERT_TRUE(peer.ready());
    common::Error err = SendTestMail("localhost", options.port, "raid@example.com",
                                     "admin@example.com", "alice", "s3cret", Trust());
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(peer.Mails().size(), 1u);
    } else {
      ASSERT_TRUE(err);
      // The text says hostname where the tests with a numeric address get "IP address mismatch",
      // so this also shows that a name is checked as a name.
      EXPECT_EQ(err.Message(), "tls: certificate verify failed: hostname mismatch");
      // The certificate is checked before the login, so no credentials reached the wrong server.
      EXPECT_TRUE(peer.Auths().empty());
    }
  }
}

}  // namespace
}  // namespace tolvamgr::notification

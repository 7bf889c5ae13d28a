// tolvamgr's commands as real processes on a test machine: exact output bytes, exit codes, and
// the configuration file before and after.

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mgr/cmd/tolvamgr_process.h"
#include "mgr/internal/apiclient/test_https_server.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/common/version.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/notification/smtp_test_peer.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Finished;
using testing::ReadFileText;
using testing::RunTolvamgr;

using namespace ::tolvamgr::testing;  // the manager's file paths

// Each test gets a new machine folder, and so starts without a configuration file. Every Run is a
// separate process, so settings pass from one command to the next through the files in that
// folder. Checks that need stored values open the same configuration file from the test process
// with MGRConfig.
class CommandsTest : public ::testing::Test {
 protected:
  // The installation folder as the test reaches it on the host; kConfPath names the configuration
  // file in it the way the manager's own code does.
  fs::path Install() {
    return machine_.folder() / "drive_c" / "Program Files" / "Quorvex Management Console";
  }
  Finished Run(const std::vector<std::string>& args) {
    return RunTolvamgr(machine_.folder(), args);
  }
  std::string ConfBytes() { return ReadFileText(Install() / "conf" / "tolva_mgr.conf"); }
  // Replaces the earlier text. The folder is made first because a stream does not create it, and
  // the temporary stream closes at the end of its statement, so the next Run finds the complete
  // file.
  void WriteServiceFile(const std::string& text) {
    fs::create_directories(Install() / "conf");
    std::ofstream(Install() / "conf" / "service.conf") << text;
  }
  // Opened anew for each call, so the result is what the last process left in the file.
  common::NotificationConf StoredNotification() {
    mgrconfig::MGRConfig conf(kConfPath, kLockPath);
    return conf.GetNotification();
  }

  sim::TestMachine machine_;
};

// The length is compared first because the subtraction would wrap around for a text shorter than
// the ending.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(CommandsTest, ParseErrorsPrintTheUsageWithTheMessageAndExitMinusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A stray word is reported as unexpected both at the root and after a leaf, while words that
  // stop at a parent give the "Command required" message. Choices are matched with their case, so
  // FATAL is refused although fatal is accepted.
  const Case cases[] = {
      {{}, "[sub]Command required"},
      {{"set", "admin"}, "[sub]Command required"},
      {{"bogus"}, "unexpected argument bogus"},
      {{"version", "extra"}, "unexpected argument extra"},
      {{"version", "--bogus"}, "unknown flag --bogus"},
      {{"set", "admin", "email"}, "missing flags: --email=STRING"},
      {{"set", "notification", "smtp_port", "-p", "twenty"},
       "--port: expected a valid 64 bit int but got \"twenty\""},
      {{"set", "admin", "notification", "severity", "-s", "FATAL"},
       "--severity must be one of \"info\",\"warning\",\"error\",\"critical\",\"fatal\" but got "
       "\"FATAL\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Finished f = Run(c.args);
    EXPECT_EQ(f.exit_code, 255);  // -1, as the host keeps it
    EXPECT_EQ(f.out.rfind("Usage: tolva-mgr", 0), 0u) << f.out;
    EXPECT_TRUE(EndsWith(f.out, "tolva-mgr: error: " + c.message)) << f.out;
  }
  // A parse error has to end the process before a command opens the configuration, since opening
  // it would create the file.
  EXPECT_FALSE(fs::exists(Install() / "conf" / "tolva_mgr.conf"));
}

TEST_F(CommandsTest, HelpExitsZeroAndHidesCheckSetup) {
  Finished top = Run({"-h"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_NE(top.out.find("Quorvex\u2122 Management Console\n"), std::string::npos);
  EXPECT_NE(top.out.find("host_token gen"), std::string::npos);
  EXPECT_EQ(top.out.find("check-setup"), std::string::npos);
  Finished leaf = Run({"host_token", "gen", "--help"});
  EXPECT_EQ(leaf.exit_code, 0);
  EXPECT_NE(leaf.out.find("-q, --quiet"), std::string::npos);
  EXPECT_NE(leaf.out.find("Prints token with EOL only."), std::string::npos);
}

TEST_F(CommandsTest, VersionPrintsTheVersionAndALineFeed) {
  Finished f = Run({"version"});
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(f.out, std::string(common::MGRVersion()) + "\n");
  EXPECT_FALSE(fs::exists(Install() / "conf" / "tolva_mgr.conf"));  // no preparation
}

TEST_F(CommandsTest, ShowNotificationOnAFreshFile) {
  Finished f = Run({"show", "notification"});
  EXPECT_EQ(f.exit_code, 0);
  // The bytes are compared exactly: an empty text keeps the blank after its colon, while an unset
  // port has none.
  EXPECT_EQ(f.out,
            "Enabled                  : false\n"
            "SMTP Host                : \n"
            "SMTP Port                :\n"
            "Default Protocol         : STARTTLS\n"
            "SMTP User                : \n"
            "Sender Email             : \n");
  // Even a command that just shows settings creates the file with its defaults.
  EXPECT_TRUE(fs::exists(Install() / "conf" / "tolva_mgr.conf"));
}

TEST_F(CommandsTest, EachNotificationLeafChangesOnlyItsField) {
  const std::string updated = "Configuration of notification has been updated.\r\n";
  // The leaves run one after another on the same file, so a leaf that reset a field set earlier
  // would show up in the checks below. The host is left out here and set on its own later.
  for (auto args : std::vector<std::vector<std::string>>{{"smtp_port", "-p", "587"},
                                                         {"smtp_user", "--user", "mailer"},
                                                         {"smtp_password", "-p", "s3cret pass"},
                                                         {"sender_mail", "-m", "tolva@example.com"},
                                                         {"on"}}) {
    args.insert(args.begin(), {"set", "notification"});
    Finished f = Run(args);
    ASSERT_EQ(f.exit_code, 0) << f.out;
    EXPECT_EQ(f.out, updated);
  }
  common::NotificationConf before = StoredNotification();
  EXPECT_EQ(common::DecryptPasswordWithAES(before.Password), "s3cret pass");
  EXPECT_NE(before.Password, "s3cret pass");  // stored encrypted

  // This edit gives just the host, so the stored password goes through the update as ciphertext.
  // Encrypting it again would make the later decryption give the wrong text.
  ASSERT_EQ(Run({"set", "notification", "smtp_host", "-o", "smtp.example.com"}).exit_code, 0);
  common::NotificationConf after = StoredNotification();
  EXPECT_EQ(after.Host, "smtp.example.com");
  EXPECT_EQ(after.Password, before.Password);  // the ciphertext itself, byte for byte
  EXPECT_EQ(after.Port, 587);
  EXPECT_EQ(after.Username, "mailer");
  EXPECT_EQ(after.SenderMail, "tolva@example.com");
  EXPECT_TRUE(after.On);

  Finished shown = Run({"show", "notification"});
  EXPECT_EQ(shown.out,
            "Enabled                  : true\n"
            "SMTP Host                : smtp.example.com\n"
            "SMTP Port                : 587\n"
            "Default Protocol         : STARTTLS\n"
            "SMTP User                : mailer\n"
            "Sender Email             : tolva@example.com\n");
  ASSERT_EQ(Run({"set", "notification", "off"}).exit_code, 0);
  EXPECT_FALSE(StoredNotification().On);
}

TEST_F(CommandsTest, APortOfZeroOrLessOrBeyondTcpIsRefusedAndNothingChanges) {
  ASSERT_EQ(Run({"set", "notification", "smtp_port", "-p", "25"}).exit_code, 0);
  // The valid port stored first gives a file to compare with. Comparing all its bytes also catches
  // a changed field that the test does not name.
  const std::string before = ConfBytes();
  // 0 and 65536 are the nearest values outside 1 to 65535. All three are valid 64-bit numbers and
  // pass the parser, so exit code 1 instead of 255 shows that the command refused them.
  for (const char* port : {"0", "-5", "65536"}) {
    SCOPED_TRACE(port);
    Finished f = Run({"set", "notification", "smtp_port", "--port=" + std::string(port)});
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.out, "Error: port is not valid\r\n\r\n");
    EXPECT_EQ(ConfBytes(), before);
  }
}

TEST_F(CommandsTest, HostTokenGenQuietPrintsOneTokenAndStoresOnlyItsHash) {
  Finished f = Run({"host_token", "gen", "-q"});
  ASSERT_EQ(f.exit_code, 0);
  // Sixteen letters and the line feed, with no prompt or link around them.
  ASSERT_EQ(f.out.size(), 17u);
  EXPECT_EQ(f.out.back(), '\n');
  const std::string token = f.out.substr(0, 16);
  const std::set<char> allowed(std::begin("abcdefgjklmnpqrstuxyz"),
                               std::end("abcdefgjklmnpqrstuxyz") - 1);
  for (char c : token) EXPECT_TRUE(allowed.count(c)) << c;
  // The plain token must not appear anywhere in the file.
  EXPECT_EQ(ConfBytes().find(token), std::string::npos);
  mgrconfig::MGRConfig conf(kConfPath, kLockPath);
  auto [hash, err] = conf.GetHostToken();
  ASSERT_TRUE(err.ok());
  // A bcrypt hash begins with a four-character version mark such as $2a$, so the cost stands at
  // index 4.
  EXPECT_EQ(hash.substr(4, 3), "10$") << hash;  // bcrypt at cost 10
  EXPECT_TRUE(common::ComparePassword(hash, token));

  // A second token replaces the first.
  Finished again = Run({"host_token", "gen", "--quiet"});
  // conf was opened before the second run, so this also requires an open MGRConfig to see a hash
  // that another process stored later.
  auto [second, err2] = conf.GetHostToken();
  EXPECT_FALSE(common::ComparePassword(second, token));
  EXPECT_TRUE(common::ComparePassword(second, again.out.substr(0, 16)));
}

TEST_F(CommandsTest, HostTokenGenPrintsTheLinkOnTheConfiguredWebPort) {
  // A token is generated first so that the failing runs below have something they could wrongly
  // replace. Quiet mode is needed for it because no service file exists yet.
  Finished earlier = Run({"host_token", "gen", "-q"});
  ASSERT_EQ(earlier.exit_code, 0);
  const std::string old_token = earlier.out.substr(0, 16);
  // Without -q the command needs the web port, and the missing service file ends it with exit code
  // 1.
  Finished missing = Run({"host_token", "gen"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "Error: [Config] config file not existsed, skip loading\r\n\r\n");
  // A service file that cannot be read stops the command before the old token is replaced.
  WriteServiceFile("[common\nweb_port = 8443\n");
  // The section name lacks its closing bracket, which makes the file unreadable. The test asks for
  // a code other than 0 and does not fix which one.
  Finished broken = Run({"host_token", "gen"});
  EXPECT_NE(broken.exit_code, 0);
  {
    mgrconfig::MGRConfig conf(kConfPath, kLockPath);
    EXPECT_TRUE(common::ComparePassword(conf.GetHostToken().value, old_token));
  }

  // A web_port of 0 stands for the default, so the second link has to carry 50060.
  for (auto [file, port] : {std::pair{"[common]\nweb_port = 8443\n", 8443},
                            std::pair{"[common]\nweb_port = 0\n", 50060}}) {
    WriteServiceFile(file);
    Finished f = Run({"host_token", "gen"});
    ASSERT_EQ(f.exit_code, 0);
    mgrconfig::MGRConfig conf(kConfPath, kLockPath);
    // The token is random, so it is cut out of the link: five characters for "code=" and then
    // sixteen letters. The full text is then rebuilt around it, which proves that the link and the
    // last paragraph show the same token.
    size_t at = f.out.find("code=");
    ASSERT_NE(at, std::string::npos);
    std::string token = f.out.substr(at + 5, 16);
    EXPECT_TRUE(common::ComparePassword(conf.GetHostToken().value, token));
    const std::string p = std::to_string(port);
    EXPECT_EQ(f.out,
              "\nPlease start the tolva-mgr service, and then click the link below to access the "
              "Quorvex\u2122 Management Console:\n\nhttps://localhost:" +
                  p + "/host-token?code=" + token +
                  "\n\nIf the link doesn't work, please visit the Quorvex\u2122 Management "
                  "Console at https://[YOUR_IP]:" +
                  p + ", and paste the host token:\n\n" + token + "\n\n");
  }
}

TEST_F(CommandsTest, CheckSetupOnAFreshFileIsNotSetUp) {
  // Exit code 1 comes here with a plain sentence and without the "Error: " start, so it is an
  // answer and not a failure.
  Finished f = Run({"check-setup"});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.out, "Quorvex\u2122 Management Console authentifaction has not been setup yet.\n");
}

TEST_F(CommandsTest, TheLogGoesToItsFileOnly) {
  Finished f = Run({"show", "notification"});
  EXPECT_EQ(f.err, "");
  // This line comes from the statistics setup in Prepare, so finding it proves that logging was
  // active while standard error stayed empty.
  EXPECT_NE(ReadFileText(Install() / "logs" / "tolvamgr.log").find("[RRD] Initializing"),
            std::string::npos);
}

TEST_F(CommandsTest, ShowAdminOnAFreshFile) {
  Finished f = Run({"show", "admin"});
  EXPECT_EQ(f.exit_code, 0);
  // The defaults of a new file: no email, notification off and the severity at error.
  EXPECT_EQ(f.out,
            "User Name                : admin\n"
            "Display Name             : admin\n"
            "Role                     : admin\n"
            "Email                    : \n"
            "Notification Setting     :\n"
            "\tEnabled                  : false\n"
            "\tSeverity                 : error\n");
}

TEST_F(CommandsTest, AdminEmailAndNotificationLeaves) {
  // Refused input ends with 10, which keeps it apart from the 1 of a failure and the 255 of a
  // parse error.
  Finished bad = Run({"set", "admin", "email", "-e", "not-an-address"});
  EXPECT_EQ(bad.exit_code, 10);
  EXPECT_EQ(bad.out, "Email is not valid\r\n");
  Finished good = Run({"set", "admin", "email", "--email", "admin@example.com"});
  EXPECT_EQ(good.exit_code, 0);
  EXPECT_EQ(good.out, "Email of admin has been updated.\r\n");
  EXPECT_EQ(Run({"set", "admin", "notification", "on"}).out,
            "Configuration of notification has been updated.\r\n");
  // Setting the severity after switching notification on shows that the two leaves do not
  // overwrite each other's value.
  EXPECT_EQ(Run({"set", "admin", "notification", "severity", "-s", "critical"}).exit_code, 0);
  Finished shown = Run({"show", "admin"});
  EXPECT_NE(shown.out.find("Email                    : admin@example.com\n"), std::string::npos);
  EXPECT_NE(shown.out.find("\tEnabled                  : true\n"), std::string::npos);
  EXPECT_NE(shown.out.find("\tSeverity                 : critical\n"), std::string::npos);
  // Off keeps the severity; the severity kept the on flag.
  Run({"set", "admin", "notification", "off"});
  shown = Run({"show", "admin"});
  EXPECT_NE(shown.out.find("\tEnabled                  : false\n"), std::string::npos);
  EXPECT_NE(shown.out.find("\tSeverity                 : critical\n"), std::string::npos);
}

TEST_F(CommandsTest, PasswordsOutsideTheRulesAreRefusedWithExitTen) {
  const std::string rules =
      "Password must be 8-64 characters long, include at least 1 letter and 1 number, no "
      "spaces, and use only these special characters: ! @ # $ % ^ & * ( ) _ + - = [ ] { } | ; "
      ": , . < > ? / \\ \" '\r\n";
  // Each password breaks one rule: abcdefgh has no number, abcd 1234 has a space, abc123 has six
  // characters, and the tilde in abcd1234~ is not among the special characters.
  for (const char* password : {"abcdefgh", "abcd 1234", "abc123", "abcd1234~"}) {
    SCOPED_TRACE(password);
    Finished f = Run({"set", "admin", "password", "-p", password});
    EXPECT_EQ(f.exit_code, 10);
    EXPECT_EQ(f.out, rules);
  }
  // The password is checked before the configuration is opened, so a refusal leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(Install() / "conf" / "tolva_mgr.conf"));
}

TEST_F(CommandsTest, SetAdminPasswordWithNoServiceRunning) {
  WriteServiceFile("[common]\nweb_port = 1\n");  // nothing listens there
  Finished earlier = Run({"host_token", "gen", "-q"});
  const std::string old_token = earlier.out.substr(0, 16);
  // Generating a host token does not count as setup; check-setup changes its answer after the
  // password is set.
  EXPECT_EQ(Run({"check-setup"}).exit_code, 1);

  // With nothing listening on the web port there are no sessions to end, so the command still
  // succeeds. A listener that does not answer properly is a failure, as the test with the HTTPS
  // server shows.
  Finished f = Run({"set", "admin", "password", "--passwd", "abcd1234"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, "Password of admin has been updated.\r\n");

  Finished setup = Run({"check-setup"});
  EXPECT_EQ(setup.exit_code, 0);
  EXPECT_EQ(setup.out, "Quorvex\u2122 Management Console authentication has been setup.\n");
  mgrconfig::MGRConfig conf(kConfPath, kLockPath);
  // Setting the password also replaces the host token, so the one generated earlier must stop
  // working.
  EXPECT_FALSE(common::ComparePassword(conf.GetHostToken().value, old_token));
  auto users = conf.GetUsers();
  // The admin account is the user with id 1.
  ASSERT_TRUE(users.count(1));
  EXPECT_TRUE(common::ComparePassword(users.at(1).password(), "abcd1234"));
}

// The test mail with the stored settings, against a loopback SMTP server offering STARTTLS
// whose certificate a test CA issued (trusted by the process as its system store).
TEST_F(CommandsTest, TestSmtpSendsTheTestMailWithTheStoredPassword) {
  // The certificate is issued for this same address, because the client connects to it by address
  // and checks the certificate against it.
  const std::string host = notification::testing::RandomLoopbackAddress();
  auto certs = notification::testing::IssueCertificates(machine_.folder() / "smtp", {host});
  notification::testing::PeerOptions options;
  options.host = host;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  notification::testing::SmtpPeer peer(options, machine_.folder() / "peer");
  ASSERT_TRUE(peer.ready());
  // The host is stored while the port is still 0, so this also covers an edit that leaves an unset
  // port alone.
  for (std::vector<std::string> leaf : {std::vector<std::string>{"smtp_host", "-o", host},
                                        {"smtp_port", "-p", "587"},
                                        {"smtp_user", "-u", "alice"},
                                        {"smtp_password", "-p", "s3cret"},
                                        {"sender_mail", "-m", "raid@example.com"}}) {
    leaf.insert(leaf.begin(), {"set", "notification"});
    ASSERT_EQ(Run(leaf).exit_code, 0);
  }
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + certs.ca_file};
  Finished f = RunTolvamgr(machine_.folder(), {"test_smtp", "-r", "admin@example.com"}, "",
                           TOLVAMGR_PATH, trust);
  EXPECT_EQ(f.exit_code, 0) << f.out;
  EXPECT_EQ(f.out, "Send test mail of notification successfully.\r\n");
  auto mails = peer.Mails();
  // Exactly one mail, so a repeated sending would fail the test too.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["from"], "raid@example.com");
  EXPECT_EQ(mails[0]["to"], "admin@example.com");
  EXPECT_EQ(mails[0]["subject"], "Test Mail from Tolva Server");
  EXPECT_EQ(mails[0]["body"], "This is a test mail from tolva server\n");
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["login"], "alice");  // the peer accepts only the clear "s3cret"

  // Just the port changes, so the failure below comes from the connection and not from the other
  // settings.
  ASSERT_EQ(Run({"set", "notification", "smtp_port", "-p", "2"}).exit_code, 0);
  Finished unreachable = RunTolvamgr(machine_.folder(), {"test_smtp", "--receiver", "a@b.example"},
                                     "", TOLVAMGR_PATH, trust);
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.out.rfind("Error: Send test mail of notification failed: ", 0), 0u)
      << unreachable.out;
  EXPECT_TRUE(unreachable.out.ends_with("\r\n\r\n"));
  // The reason between the fixed start and end depends on the system, so the test just requires
  // that it is not empty.
  EXPECT_GT(unreachable.out.size(),
            std::string("Error: Send test mail of notification failed: \r\n\r\n").size());
}

// Answers typed on a terminal: the two prompts, and nothing typed shown back.
TEST_F(CommandsTest, SetAdminPasswordReadsTwiceFromTheConsoleWithoutEcho) {
  // No service listens on port 1, so a successful change ends with exit code 0.
  WriteServiceFile("[common]\nweb_port = 1\n");
  struct Case {
    std::string first, second;
    int exit_code;
    std::string last_line;
  };
  // The second pair differs in its last character alone, and the mismatch has to end with the code
  // for refused input.
  for (const Case& c : {Case{"abcd1234", "abcd1234", 0, "Password of admin has been updated.\r\n"},
                        Case{"abcd1234", "abcd1235", 10, "Passwords do not match.\r\n"}}) {
    int master = -1, slave = -1;
    // The command opens the slave end by name as its console, and the test types by writing to the
    // master end.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string terminal = ttyname(slave);
    testing::TolvamgrProcess process(machine_.folder(), {"set", "admin", "password"}, terminal);
    // The prompt comes once echo is off; only then is the answer typed.
    auto type_after = [&](const std::string& prompt, const std::string& line) {
      // The wait is bounded. When the prompt has not come after 20 seconds the line is typed all
      // the same, and the checks after Wait decide.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        bool shown = false;
        // The process writes its output to a file in the machine folder whose name starts with
        // "out.", so the prompt is looked for there and not on the terminal.
        for (const auto& entry : fs::directory_iterator(machine_.folder())) {
          if (entry.path().filename().string().rfind("out.", 0) == 0 &&
              ReadFileText(entry.path()).find(prompt) != std::string::npos) {
            shown = true;
          }
        }
        if (shown) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::string typed = line + "\n";
      // A failed ASSERT leaves just this lambda, and the test goes on after it.
      ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    };
    type_after("Enter password: ", c.first);
    type_after("Confirm password: ", c.second);
    auto finished = process.Wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exit_code, c.exit_code);
    // The line feed after each prompt is printed by the command itself: with echo off, the Enter
    // that was typed is not shown.
    EXPECT_EQ(finished->out, "Enter password: \nConfirm password: \n" + c.last_line);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[256];
    // Echoed characters would come back on the master end. The read must not block, since normally
    // there are none, and a result of -1 is treated as an empty text.
    ssize_t n = ::read(master, echoed, sizeof(echoed));
    EXPECT_EQ(std::string(echoed, n > 0 ? static_cast<size_t>(n) : 0).find(c.first),
              std::string::npos);
    ::close(master);
    ::close(slave);
    // The next case searches the same folder for the same prompts. Output left from this case
    // would match at once, and the answer would be typed before echo is off.
    for (const auto& entry : fs::directory_iterator(machine_.folder())) {
      if (entry.path().filename().string().rfind("out.", 0) == 0) fs::remove(entry.path());
    }
  }
  // Without a terminal the prompt is still printed, and reading the answer then fails, so the
  // error follows on the same line.
  Finished no_console = Run({"set", "admin", "password"});
  EXPECT_EQ(no_console.exit_code, 1);
  EXPECT_EQ(no_console.out, "Enter password: Error: The handle is invalid.\r\n\r\n");
}

// The logout after a new password, against a loopback HTTPS server on web_port.
TEST_F(CommandsTest, SetAdminPasswordEndsTheSessionsThroughTheRunningService) {
  // The first certificate is for localhost and lies in the manager's own ssl folder, so the
  // command accepts a server that shows it. The second is kept elsewhere and carries another name,
  // so connecting to that server has to fail.
  const fs::path ssl = Install() / "ssl";
  ASSERT_TRUE(testing::MakeCertificate(ssl, "server", "localhost"));
  ASSERT_TRUE(testing::MakeCertificate(machine_.folder() / "other", "other", "example.org"));
  using Answer = testing::TestHttpsServer::Answer;
  const std::string prefix = "[Quorvex\u2122 Management Console] unexpected error: ";
  struct Case {
    const char* name;
    Answer answer;
    bool trusted;
    int exit_code;
    std::string stderr_end;  // of the line on standard error
    std::string log_line;    // a fatal line of the manager log
  };
  // The HTTP status and the code in the body are judged separately. A body code of 401 under HTTP
  // 200 means that the token was refused, while HTTP 500 means an unavailable server even though
  // its body says 200. The stall holds the answer back for 4000 ms, longer than the client waits,
  // and ends with the same message as a refused certificate.
  const Case cases[] = {
      {"sessions ended", {200, R"({"code":0,"data":null,"metadata":null})", {}}, true, 0, "", ""},
      {"token refused",
       {200, R"({"code":401})", {}},
       true,
       1,
       prefix + "MGR service permission denied\n",
       ""},
      {"server error",
       {500, R"({"code":200})", {}},
       true,
       1,
       prefix + "MGR server is currently unavailable\n",
       ""},
      {"user not found", {200, R"({"code":302})", {}}, true, 1, "", "[FATAL] tolvamgr["},
      {"stall",
       {200, R"({"code":0})", std::chrono::milliseconds(4000)},
       true,
       1,
       prefix + "Unable to connect to MGR server\n",
       ""},
      {"certificate of another name",
       {200, R"({"code":0})", {}},
       false,
       1,
       prefix + "Unable to connect to MGR server\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = c.trusted ? ssl : machine_.folder() / "other";
    std::string stem = c.trusted ? "server" : "other";
    // The server is started before the service file is written, because its port is known just
    // then.
    testing::TestHttpsServer server(dir / (stem + ".crt"), dir / (stem + ".key"), c.answer);
    WriteServiceFile("[common]\nweb_port = " + std::to_string(server.port()) + "\n");
    // The log is removed so that a line from an earlier case cannot satisfy the search below.
    fs::remove(Install() / "logs" / "tolvamgr.log");
    Finished f = Run({"set", "admin", "password", "-p", "abcd1234"});
    EXPECT_EQ(f.exit_code, c.exit_code);
    // The password is stored and reported before the logout is tried, so this text appears in the
    // failing cases too, where just the exit code and the error output differ.
    EXPECT_EQ(f.out, "Password of admin has been updated.\r\n");
    EXPECT_TRUE(f.err.ends_with(c.stderr_end)) << f.err;
    // Every text ends with an empty one, so the check above proves nothing for these cases and the
    // output is compared as a whole.
    if (c.stderr_end.empty()) {
      EXPECT_EQ(f.err, "");
    }
    std::string log = ReadFileText(Install() / "logs" / "tolvamgr.log");
    if (!c.log_line.empty()) {
      EXPECT_NE(log.find("[CLI] falied to logout user, unexpected MGR status code: 302"),
                std::string::npos)
          << log;
    }
    auto requests = server.requests();
    // The request is examined where the certificate is accepted. That includes the stalled case,
    // whose request arrives although its answer comes too late.
    if (c.trusted) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/api/v1/users/1/token");
      // The token sent is the one stored now.
      std::string token = nlohmann::json::parse(requests[0].body)["host_token"];
      // The request carries the plain token and the file holds its hash. A match means that the
      // new token was stored and the same one was used for the logout of user 1.
      mgrconfig::MGRConfig conf(kConfPath, kLockPath);
      EXPECT_TRUE(common::ComparePassword(conf.GetHostToken().value, token));
    }
  }
}

}  // namespace
}  // namespace tolvamgr::cmd

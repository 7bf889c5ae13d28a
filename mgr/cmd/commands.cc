/*
 * Carries out a parsed leaf: RunCommand finds the closure stored under the command path, and the
 * closure hands the flag values to one function. That function opens the configuration, reads or
 * changes it and prints the result. Failures are raised as panics and left to the wrapper, so the
 * functions return nothing. Most of the work on the configuration starts with Prepare, while
 * generating a host token opens the configuration file alone.
 */
#include "mgr/cmd/commands.h"

#include <functional>
#include <map>

#include "mgr/cmd/console.h"
#include "mgr/cmd/host_token.h"
#include "mgr/cmd/paths.h"
#include "mgr/cmd/startup_service.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/common/version.h"
#include "mgr/internal/config/service_config.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notification/notification_conf.h"
#include "mgr/internal/rrd/rrd.h"

namespace tolvamgr::cmd {
namespace {

constexpr char kNotificationUpdated[] = "Configuration of notification has been updated.\r\n";
// The largest port a TCP connection can name.
constexpr int64_t kMaxPort = 65535;

// The caller's function fills one field of an empty edit. The fields it leaves absent are what
// tell EditNotification to keep the stored values.
template <typename Set>
void EditNotificationBy(const Set& set) {
  editNotification edit;
  set(edit);
  EditNotification(edit);
}

}  // namespace

std::unique_ptr<mgrconfig::MGRConfig> OpenMgrConfig() {
  return std::make_unique<mgrconfig::MGRConfig>(MgrConfigPath(), MgrConfigLockPath());
}

std::unique_ptr<mgrconfig::MGRConfig> Prepare() {
  rrd::InitRRD();
  return OpenMgrConfig();
}

// A read, merge and write of the whole record: UpdateConf takes all six settings at once, so each
// absent field is filled from the stored one. An explicit false for On counts as given, which is
// what makes the off leaf work.
void EditNotification(const editNotification& edit) {
  auto conf = Prepare();
  common::NotificationConf stored = conf->GetNotification();
  int64_t port = stored.Port;
  // The range is checked just for a port given in this edit. A fresh configuration holds port 0,
  // and refusing that too would prevent setting the host before the port.
  if (edit.Port) {
    // A port the mail client could never connect to is refused before anything is stored.
    if (*edit.Port <= 0 || *edit.Port > kMaxPort) log::RaisePanic("port is not valid");
    port = *edit.Port;
  }
  notification::NotificationConf settings(
      std::make_shared<notification::StoreSettings<mgrconfig::MGRConfig>>(*conf));
  // An edited port is at most 65535 here, so narrowing it to int keeps its value. A password from
  // the edit is plain, while the fallback is the stored ciphertext, which has to come through
  // unchanged.
  if (common::Error err = settings.UpdateConf(
          static_cast<int>(port), edit.Host.value_or(stored.Host),
          edit.Sender.value_or(stored.SenderMail), edit.User.value_or(stored.Username),
          edit.Password.value_or(stored.Password), edit.On.value_or(stored.On))) {
    log::RaisePanic(err.Message());
  }
  Print(kNotificationUpdated);
}

void ShowNotification() {
  auto conf = Prepare();
  common::NotificationConf stored = conf->GetNotification();
  std::string text = log::Sprintf("%-25s: %+v\n", "Enabled", stored.On);
  text += log::Sprintf("%-25s: %s\n", "SMTP Host", stored.Host);
  // Port 0 means that none was set, and is shown as an empty entry instead of a number.
  text += stored.Port == 0 ? log::Sprintf("%-25s:\n", "SMTP Port")
                           : log::Sprintf("%-25s: %d\n", "SMTP Port", stored.Port);
  text += log::Sprintf("%-25s: STARTTLS\n", "Default Protocol");
  text += log::Sprintf("%-25s: %s\n", "SMTP User", stored.Username);
  text += log::Sprintf("%-25s: %s\n", "Sender Email", stored.SenderMail);
  Print(text);
}

void TestSmtp(const std::string& receiver) {
  auto conf = Prepare();
  common::NotificationConf stored = conf->GetNotification();
  // An unset password is stored as an empty text, which is no ciphertext, so it skips decryption
  // and is passed on empty.
  std::string password =
      stored.Password.empty() ? "" : common::DecryptPasswordWithAES(stored.Password);
  if (common::Error err = notification::SendTestMail(stored.Host, stored.Port, stored.SenderMail,
                                                     receiver, stored.Username, password)) {
    log::RaisePanic("Send test mail of notification failed: " + err.Message());
  }
  Print("Send test mail of notification successfully.\r\n");
}

// The exit code is the answer: 0 when set up, 1 when not. A failure raised as a panic also ends
// with 1, so a caller has to tell those two apart by the printed text.
void CheckSetup() {
  auto conf = Prepare();
  auto [bound, err] = conf->GetHostTokenBind();
  if (err) log::RaisePanic(err.Message());
  if (bound) {
    Print("Quorvex\u2122 Management Console authentication has been setup.\n");
    Exit(0);
  }
  Print("Quorvex\u2122 Management Console authentifaction has not been setup yet.\n");
  Exit(1);
}

// Quiet mode does not need the port, so it works without a service file; the full text needs a
// readable one.
void HostTokenGen(bool quiet) {
  auto conf = OpenMgrConfig();
  // The link's port is read before the new token replaces the old one: a service file that
  // cannot be read ends the command and must leave the old token working.
  int64_t port = quiet ? 0 : config::ServiceCfg().GetWebPort();
  std::string token = GenerateAndStoreHostToken(*conf);
  if (quiet) {
    Print(token + "\n");
    return;
  }
  std::string link = "https://localhost:" + std::to_string(port) + "/host-token?code=" + token;
  std::string text = "\n";
  text +=
      "Please start the tolva-mgr service, and then click the link below to access the "
      "Quorvex\u2122 Management Console:\n";
  text += "\n" + link + "\n\n";
  text += log::Sprintf(
      "If the link doesn't work, please visit the Quorvex\u2122 Management Console at "
      "https://[YOUR_IP]:%d, and paste the host token:\n",
      port);
  text += "\n" + token + "\n\n";
  Print(text);
}

// The closures capture the parsed command by reference, so the map is built for each call and used
// before the call returns.
void RunCommand(const ParsedCommand& c) {
  const std::map<std::string, std::function<void()>> leaves = {
      {"version", [] { Print(std::string(common::MGRVersion()) + "\n"); }},
      {"run",
       [] {
         log::Infof("[Quorvex\u2122 Management Console] starting management agent...");
         startupService();
       }},
      {"check-setup", [] { CheckSetup(); }},
      {"set admin password", [&] { SetAdminPassword(c.Text("passwd")); }},
      {"set admin email", [&] { SetAdminEmail(c.Text("email")); }},
      {"set admin notification on", [] { SetAdminNotificationOn(true); }},
      {"set admin notification off", [] { SetAdminNotificationOn(false); }},
      {"set admin notification severity",
       [&] { SetAdminNotificationSeverity(c.Text("severity")); }},
      {"set notification on", [] { EditNotificationBy([](auto& e) { e.On = true; }); }},
      {"set notification off", [] { EditNotificationBy([](auto& e) { e.On = false; }); }},
      {"set notification smtp_host",
       [&] { EditNotificationBy([&](auto& e) { e.Host = c.Text("host"); }); }},
      {"set notification smtp_port",
       [&] { EditNotificationBy([&](auto& e) { e.Port = c.Int("port"); }); }},
      {"set notification smtp_user",
       [&] { EditNotificationBy([&](auto& e) { e.User = c.Text("user"); }); }},
      {"set notification smtp_password",
       [&] { EditNotificationBy([&](auto& e) { e.Password = c.Text("password"); }); }},
      {"set notification sender_mail",
       [&] { EditNotificationBy([&](auto& e) { e.Sender = c.Text("mail"); }); }},
      {"show admin", [] { ShowAdmin(); }},
      {"show notification", [] { ShowNotification(); }},
      {"test_smtp", [&] { TestSmtp(c.Text("receiver")); }},
      {"host_token gen", [&] { HostTokenGen(c.Has("quiet")); }},
  };
  // at() throws for a path without an entry, so the keys above must match the leaves of the
  // command tree word for word.
  leaves.at(c.path)();
}

}  // namespace tolvamgr::cmd

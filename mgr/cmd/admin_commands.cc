// The leaves that show and change the built-in admin account.
#include <memory>

#include "mgr/api/common/parsers.h"
#include "mgr/api/web/common/validators/validators.h"
#include "mgr/cmd/commands.h"
#include "mgr/cmd/console.h"
#include "mgr/cmd/host_token.h"
#include "mgr/internal/apiclient/api_client.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::cmd {
namespace {

namespace validators = api::web::validators;

constexpr char kAdminAccount[] = "admin";
// The admin's id, whose login sessions the new password ends.
constexpr uint32_t kAdminId = 1;
// This is only the text shown on refusal. The check itself is validators::PasswordValid, so a
// change to the rules has to be made in both places.
constexpr char kPasswordRules[] =
    "Password must be 8-64 characters long, include at least 1 letter and 1 number, no spaces, "
    "and use only these special characters: ! @ # $ % ^ & * ( ) _ + - = [ ] { } | ; : , . < > ? "
    "/ \\ \" '";

// The configuration file and the account manager over it.
struct Accounts {
  // Declared before users so that it is destroyed after it, since the manager is built over this
  // configuration. Holding it by pointer also keeps its address unchanged when Accounts is
  // returned or moved.
  std::unique_ptr<mgrconfig::MGRConfig> conf;
  std::unique_ptr<user::UserManager> users;
};

Accounts OpenAccounts() {
  Accounts accounts;
  accounts.conf = Prepare();
  accounts.users = std::make_unique<user::UserManager>(
      *accounts.conf, user::ReservedAccount{user::LoadReservedHash(user::ReservedHashPath()), ""});
  return accounts;
}

// Returns the account by value, so it shows the state before an edit. The callers use it for the
// ID and for the notification settings they want to keep.
user::User FindAdmin(user::UserManager& users) {
  auto [admin, found] = users.GetUserByAccount(kAdminAccount);
  if (!found) log::RaisePanic("admin not found");
  return admin;
}

// Reads the password twice from the console without echo.
std::string PromptPassword() {
  Print("Enter password: ");
  std::string first = ReadPasswordLine();
  Print("\n");
  Print("Confirm password: ");
  std::string second = ReadPasswordLine();
  Print("\n");
  // The mismatch is caught here, before SetAdminPassword validates the password or opens the
  // accounts.
  if (first != second) {
    Print("Passwords do not match.\r\n");
    Exit(kExitInvalidInput);
  }
  return first;
}

}  // namespace

void ShowAdmin() {
  Accounts accounts = OpenAccounts();
  auto [admin, found] = accounts.users->GetUserByAccount(kAdminAccount);
  if (!found) log::RaisePanic("UNEXPECTED, should not happened");
  // Labels are padded to 25 columns so the colons line up. The two notification lines are indented
  // by a tab under their heading.
  std::string text = log::Sprintf("%-25s: %s\n", "User Name", admin.Account);
  text += log::Sprintf("%-25s: %s\n", "Display Name", admin.Name);
  text += log::Sprintf("%-25s: %s\n", "Role", common::String(admin.Role));
  text += log::Sprintf("%-25s: %s\n", "Email", admin.Email);
  text += log::Sprintf("%-25s:\n", "Notification Setting");
  text += log::Sprintf("\t%-25s: %+v\n", "Enabled", admin.Notification.On);
  text += log::Sprintf("\t%-25s: %s\n", "Severity", common::String(admin.Notification.Severity));
  Print(text);
}

void SetAdminEmail(const std::string& email) {
  Accounts accounts = OpenAccounts();
  // Checked before the admin is looked up or edited, so a refused address changes nothing in the
  // account.
  if (!validators::EmailValid(email)) {
    Print("Email is not valid\r\n");
    Exit(kExitInvalidInput);
  }
  user::User admin = FindAdmin(*accounts.users);
  // Only the email is filled in on the form. EditUser's result converts to true on failure.
  user::UserUpdateForm form;
  form.Email = email;
  if (accounts.users->EditUser(admin.ID, form)) log::RaisePanic("error while saving user");
  Print("Email of admin has been updated.\r\n");
}

void SetAdminPassword(const std::string& given) {
  // An empty argument means that no password was given, and leads to the prompt. Both ways pass
  // through the same validation below.
  std::string password = given.empty() ? PromptPassword() : given;
  if (!validators::PasswordValid(password)) {
    Print(std::string(kPasswordRules) + "\r\n");
    Exit(kExitInvalidInput);
  }
  // Opened only after the password has passed, so a refused one exits before the configuration is
  // prepared.
  Accounts accounts = OpenAccounts();
  user::User admin = FindAdmin(*accounts.users);
  user::UserUpdateForm form;
  form.Password = password;
  if (accounts.users->EditUser(admin.ID, form)) log::RaisePanic("error while saving user");
  // The new password is already saved at this point, so a failure here or in the logout below
  // leaves it in force. The success line is printed before the logout for the same reason: the
  // change itself is done.
  if (common::Error err = accounts.conf->SetHostTokenBind()) {
    log::RaisePanic("failed to write config: " + err.Message());
  }
  Print("Password of admin has been updated.\r\n");
  // A fresh token replaces any earlier one, so a token handed out before no longer opens the
  // browser setup; it also authorises the logout below.
  std::string token = GenerateAndStoreHostToken(*accounts.conf);
  if (common::Error err = apiclient::LogoutUser(kAdminId, token)) {
    FatalStderr("[Quorvex\u2122 Management Console] unexpected error: " + err.Message());
  }
}

void SetAdminNotificationOn(bool on) {
  Accounts accounts = OpenAccounts();
  user::User admin = FindAdmin(*accounts.users);
  // The severity and the switch are passed together, so the stored severity is handed back to
  // change the switch alone.
  if (accounts.users->EditUserNotification(admin.ID, {}, admin.Notification.Severity, on).err) {
    log::RaisePanic("error while saving user");
  }
  Print("Configuration of notification has been updated.\r\n");
}

void SetAdminNotificationSeverity(const std::string& name) {
  common::EventSeverity severity = api::common::ParseEventSeverity(name);
  Accounts accounts = OpenAccounts();
  // ES_ALL is refused along with unknown names, so the setting has to be one specific severity.
  if (severity == common::ES_UNKNOWN || severity == common::ES_ALL) {
    log::RaisePanic("unrecognized severity");
  }
  user::User admin = FindAdmin(*accounts.users);
  // The mirror of SetAdminNotificationOn: the stored switch is passed back so that only the
  // severity changes.
  if (accounts.users->EditUserNotification(admin.ID, {}, severity, admin.Notification.On).err) {
    log::RaisePanic("error while saving user");
  }
  Print("Configuration of notification has been updated.\r\n");
}

}  // namespace tolvamgr::cmd

// The leaves of the command tree. Each runs inside the command wrapper; texts go to standard
// output with their own line ends, input mistakes end the process with code 10 and failures
// raise a panic that the wrapper reports.
#ifndef TOLVA_MGR_CMD_COMMANDS_H_
#define TOLVA_MGR_CMD_COMMANDS_H_

#include <memory>
#include <optional>
#include <string>

#include "mgr/cmd/command_line.h"
#include "mgr/internal/mgrconfig/mgr_config.h"

namespace tolvamgr::cmd {

// Exit code of a refused input (an invalid address or password, two entries that differ).
inline constexpr int kExitInvalidInput = 10;

// Carries out the leaf that was parsed.
void RunCommand(const ParsedCommand& command);

// What the configuration commands do first: the statistics files, then the configuration
// file (created with its defaults when missing).
std::unique_ptr<mgrconfig::MGRConfig> Prepare();
// The configuration file alone.
std::unique_ptr<mgrconfig::MGRConfig> OpenMgrConfig();

// The change that one `set notification` leaf makes; absent fields keep the stored value.
struct editNotification {
  std::optional<bool> On;
  std::optional<std::string> Host;
  std::optional<int64_t> Port;
  std::optional<std::string> User;
  std::optional<std::string> Password;  // plain
  std::optional<std::string> Sender;
};
void EditNotification(const editNotification& edit);

void ShowNotification();
void TestSmtp(const std::string& receiver);
void CheckSetup();
void HostTokenGen(bool quiet);

// The admin account's leaves (admin_commands.cc).
void ShowAdmin();
void SetAdminEmail(const std::string& email);
void SetAdminPassword(const std::string& given);
void SetAdminNotificationOn(bool on);
void SetAdminNotificationSeverity(const std::string& name);

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_COMMANDS_H_

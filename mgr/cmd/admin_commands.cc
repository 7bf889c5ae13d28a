#include "mgr/cmd/commands.h"

#include "mgr/internal/log/panic.h"

namespace tolvamgr::cmd {

// STAND-IN until the user manager lands.
void ShowAdmin() {
  log::RaisePanic("the user manager is not available in this build");
}
void SetAdminEmail(const std::string&) {
  log::RaisePanic("the user manager is not available in this build");
}
void SetAdminPassword(const std::string&) {
  log::RaisePanic("the user manager is not available in this build");
}
void SetAdminNotificationOn(bool) {
  log::RaisePanic("the user manager is not available in this build");
}
void SetAdminNotificationSeverity(const std::string&) {
  log::RaisePanic("the user manager is not available in this build");
}

}  // namespace tolvamgr::cmd

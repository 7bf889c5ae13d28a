// Where the management service keeps its files: fixed paths under the install folder, never
// looked up at run time.
#ifndef TOLVA_MGR_CMD_PATHS_H_
#define TOLVA_MGR_CMD_PATHS_H_

#include <string>

#include "mgr/internal/common/records.h"

namespace tolvamgr::cmd {

inline std::string InstallPath(const std::string& rest) {
  return std::string(common::InstallDir) + "\\" + rest;
}

inline std::string LogFilePath() {
  return InstallPath("logs\\tolvamgr.log");
}
inline std::string ErrorStreamPath() {
  return InstallPath("logs\\tolvamgr_err.log");
}
inline std::string AuditLogPath() {
  return InstallPath("logs\\tolvamgr_audit.log");
}
inline std::string ConfDir() {
  return InstallPath("conf");
}
inline std::string DatabasePath() {
  return InstallPath("conf\\tolva_mgr.db");
}
inline std::string MgrConfigPath() {
  return InstallPath("conf\\tolva_mgr.conf");
}
inline std::string MgrConfigLockPath() {
  return InstallPath("conf\\tolva_mgr.conf.lock");
}
// The certificate pair the web server serves unless the service file names another.
inline std::string BuiltInCertPath() {
  return InstallPath("ssl\\server.crt");
}
inline std::string BuiltInKeyPath() {
  return InstallPath("ssl\\server.key");
}

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_PATHS_H_

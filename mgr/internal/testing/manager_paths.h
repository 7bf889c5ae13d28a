// Where the installed service keeps its files on the simulated machine, for the manager's
// tests: the configuration file and its lock, the SQLite database, the process log and the audit
// log.
#ifndef TOLVA_MGR_INTERNAL_TESTING_MANAGER_PATHS_H_
#define TOLVA_MGR_INTERNAL_TESTING_MANAGER_PATHS_H_

namespace tolvamgr::testing {

inline constexpr char kConfDir[] = "C:\\Program Files\\Quorvex Management Console\\conf";
inline constexpr char kDbPath[] =
    "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.db";
inline constexpr char kConfPath[] =
    "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.conf";
inline constexpr char kLockPath[] =
    "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.conf.lock";
inline constexpr char kLogPath[] =
    "C:\\Program Files\\Quorvex Management Console\\logs\\tolvamgr.log";
inline constexpr char kAuditPath[] =
    "C:\\Program Files\\Quorvex Management Console\\logs\\tolvamgr_audit.log";

}  // namespace tolvamgr::testing

#endif  // TOLVA_MGR_INTERNAL_TESTING_MANAGER_PATHS_H_

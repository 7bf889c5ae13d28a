// The manager's configuration file (conf\tolva_mgr.conf) is read and written here alone. The
// running service has one store, and so does each command-line process that changes accounts,
// mail settings or the host token. Hence every operation locks, reads the whole file, works on
// the message, writes the file back whole if it changed, and unlocks: no cache survives an
// operation, and the next one sees what another process changed. Results are copies.
#ifndef TOLVA_MGR_INTERNAL_MGRCONFIG_MGR_CONFIG_H_
#define TOLVA_MGR_INTERNAL_MGRCONFIG_MGR_CONFIG_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/common/win_files.h"
#include "mgr/internal/mgrconfig/file_lock.h"
#include "tolvamgr.pb.h"

namespace tolvamgr::mgrconfig {

using common::Error;

class MGRConfig {
 public:
  // Opens (creating) the lock file and, under the lock, creates the configuration file when it
  // is missing and upgrades an older or newer one. `now_ms` gives the time in Unix
  // milliseconds (the clock by default).
  MGRConfig(std::string confPath, const std::string& lockPath,
            std::function<uint64_t()> now_ms = nullptr);
  ~MGRConfig();
  MGRConfig(const MGRConfig&) = delete;
  MGRConfig& operator=(const MGRConfig&) = delete;

  std::string GetUUID();
  void Setup();
  void UndoSetup();
  bool IsSetup();
  std::map<uint64_t, tolvamgr::User> GetUsers();
  void UpdateUser(uint64_t id, const tolvamgr::User& user);
  Error DeleteUser(uint64_t id);
  common::NotificationConf GetNotification();
  void UpdateNotification(const common::NotificationConf& conf);
  uint64_t GetEventLastSyncID();
  void SetEventLastSyncID(uint64_t id);
  common::ConsistencyCheckInfo GetCCInfo();
  void UpdateCCInfo(const common::ConsistencyCheckInfo& info);
  std::string GetQUORVEXUUID();
  Error SetQUORVEXUUID(const std::string& uuid);
  Error ClearQUORVEXUUID();
  Error SetHostToken(const std::string& hash);
  common::Result<std::string> GetHostToken();
  common::Result<bool> GetHostTokenBind();
  Error SetHostTokenBind();
  // The first-time set-up reads the bind flag, sets the admin password and then sets the flag.
  // Both APIs of the service offer it: each holds this mutex across the three steps, so that
  // of set-ups racing one binds and the others hear "already bound".
  std::mutex& SetupMutex() { return setupMu_; }

 private:
  // Runs `body` under the lock on a freshly loaded message; the lock is released on every way
  // out, a raised error included.
  template <typename Body>
  auto Locked(Body&& body) -> decltype(body());

  void lock();
  void unlock();
  void init();
  void load();
  void upgrade();
  void write();

  const std::string confPath_;
  // The conf folder, the lock file and the configuration file hold accounts and hashes: they
  // are made open to the service's account and the administrators only.
  common::ServiceOnlyAccess access_;
  HANDLE lockFile_;
  FileLock lock_;
  tolvamgr::TolvaMgrKVDB data_;
  std::function<uint64_t()> now_ms_;
  std::mutex setupMu_;
};

}  // namespace tolvamgr::mgrconfig

#endif  // TOLVA_MGR_INTERNAL_MGRCONFIG_MGR_CONFIG_H_

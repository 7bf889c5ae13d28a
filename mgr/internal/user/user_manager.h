// The manager's local accounts, kept in the configuration file's users map. No component but
// UserManager reads or changes them. Each operation reads the file again under `mu_` and
// writes any change straight back, so besides the lock it keeps only the reserved account's
// settings.
//
// The reserved account "root" (id 0, role root) lives in no file. Lookups find it and its
// password can be verified, yet it has no permission, and edits and deletes refuse it. The
// install configures its password's bcrypt hash; with none configured, no password matches.
#ifndef TOLVA_MGR_INTERNAL_USER_USER_MANAGER_H_
#define TOLVA_MGR_INTERNAL_USER_USER_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/user/rbac_manager.h"

namespace tolvamgr::user {

using common::Error;
using common::Result;

inline constexpr char kRootAccount[] = "root";

// What mail alerts a user wants; the SMTP settings share the name, not the meaning.
struct NotificationConf {
  std::vector<common::EventCategory> Categories;
  // The lowest severity that is mailed.
  common::EventSeverity Severity = common::ES_INFO;
  bool On = false;

  bool operator==(const NotificationConf&) const = default;
};

struct User {
  uint64_t ID = 0;
  std::string Account;
  std::string Password;  // bcrypt hash
  std::string Name;
  UserRole Role = common::UR_ROOT;
  std::vector<Permission> Permissions;  // never filled here
  std::string Email;
  NotificationConf Notification;
  uint64_t CreatedTimestamp = 0;   // Unix milliseconds
  uint64_t ModifiedTimestamp = 0;  // Unix milliseconds

  bool operator==(const User&) const = default;
};

// What EditUser changes: each value present replaces its field. Password is the clear text.
struct UserUpdateForm {
  std::optional<std::string> Name;
  std::optional<std::string> Password;
  std::optional<std::string> Email;
  std::optional<UserRole> Role;
};

// The settings of the reserved account, read once when the manager is built.
struct ReservedAccount {
  // The bcrypt hash set at install; empty when none was: then no password matches.
  std::string PasswordHash;
  std::string Email;
};

// "<install>\conf\tolva_mgr_root.hash": the reserved account's hash, one line, written at
// install and readable by the service only.
std::string ReservedHashPath();
// The hash held in the file at `path` (a Windows path). A missing file, or one that holds no
// bcrypt hash ("$2a$", "$2b$" or "$2y$", cost and 53 characters of salt and digest), gives the
// empty text: the reserved account then accepts no password.
std::string LoadReservedHash(const std::string& path);
// Sets the reserved account's password at install: its bcrypt hash (cost 10) replaces the
// file at `path`, which is made readable by the service and the administrators only. A
// password over 72 bytes or holding a NUL is refused with status 5. A running manager keeps
// the hash it was built with until it starts again.
Error StoreReservedPassword(const std::string& path, std::string_view password);

// Errors compared by identity (IsErr).
extern const Error ErrNotFound;             // "user not found"
extern const Error ErrShouldNotUpdateRoot;  // "should not update root user"
extern const Error ErrPasswordInvalid;      // "password invalid"
inline bool IsErr(const Error& err, const Error& target) {
  return err.get() != nullptr && err.get() == target.get();
}

// The account name in lower case (Unicode) equal to "root", "admin" or "administrator":
// MgrError status 6 "unexpected error has occurred". No lock.
Error checkReserved(std::string_view account);

class UserManager {
 public:
  using Clock = std::function<uint64_t()>;  // Unix milliseconds

  // `conf` outlives the manager. `now_ms` defaults to the clock.
  UserManager(mgrconfig::MGRConfig& conf, ReservedAccount reserved, Clock now_ms = nullptr);
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Every stored account by id; the reserved account is not among them.
  std::map<uint64_t, User> GetUsers();
  // MgrError status 1 "user with id=<id> is not found"; id 0 is never found.
  Result<User> GetUser(uint64_t id);
  // "root" (exactly) gives the reserved account; else the stored account of exactly this name.
  // Not found: an empty user and false.
  std::pair<User, bool> GetUserByAccount(std::string_view account);
  // ErrNotFound for an unknown account, ErrPasswordInvalid when the bcrypt comparison fails
  // (a wrong password, a damaged hash, or the reserved account without a configured hash).
  Result<User> ValidUser(std::string_view account, std::string_view password);
  // The same over the stored account of that id (never the reserved one).
  Error ValidUserByID(uint64_t id, std::string_view password);
  // Reserved names: status 6; a name in use: status 3. A password over 72 bytes or holding a
  // NUL is refused with status 5 before hashing (bcrypt would cut it). The new user gets
  // alerts for raid at severity error, switched off.
  Result<User> AddUser(std::string_view account, std::string_view password, std::string_view name,
                       std::string_view email, UserRole role);
  // Id 0: ErrShouldNotUpdateRoot; unknown id: ErrNotFound; an unhashable password: status 5.
  // The modified time always moves.
  Error EditUser(uint64_t id, const UserUpdateForm& form);
  // Ids 0 and 1: status 4; unknown id: status 1.
  Error RemoveUser(uint64_t id);
  // Id 0: status 4; unknown id: status 1. An empty category list keeps the categories; the
  // modified time stays.
  Result<User> EditUserNotification(uint64_t id,
                                    const std::vector<common::EventCategory>& categories,
                                    common::EventSeverity severity, bool on);

 private:
  std::map<uint64_t, User> getUsers();
  std::pair<User, bool> getUserByAccount(std::string_view account);
  User getRootUser() const;
  void updateUser(const User& user);

  mgrconfig::MGRConfig& mgrConf_;
  const ReservedAccount reserved_;
  const Clock now_ms_;
  std::mutex mu_;
};

}  // namespace tolvamgr::user

#endif  // TOLVA_MGR_INTERNAL_USER_USER_MANAGER_H_

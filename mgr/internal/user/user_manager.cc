/*
 * Manages the local accounts by reading the stored users afresh for each operation, changing a
 * copy and writing that copy back. Public methods take mu_ and then work through the private
 * helpers, which expect it to be held. FromStored and ToStored translate between the
 * configuration's record and User, while the root account is put together from the settings given
 * to the constructor. Passwords pass Hashable before they are hashed, and logins compare against
 * the stored hash.
 */
#include "mgr/internal/user/user_manager.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/common/uuid.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/config_file.h"

namespace tolvamgr::user {

// IsErr matches these by pointer. GetUser, RemoveUser and EditUserNotification build a new
// MgrError for an unknown id, which therefore does not match ErrNotFound.
const Error ErrNotFound = common::NewError("user not found");
const Error ErrShouldNotUpdateRoot = common::NewError("should not update root user");
const Error ErrPasswordInvalid = common::NewError("password invalid");

namespace {

constexpr char kResourceNotFound[] = "the mgr server could not find the requested resource";

Error MgrErr(common::MgrErrorStatus status, std::string message) {
  return common::MgrError(status, std::move(message));
}

// Lower case by each code point's simple mapping, so that a capital such as U+0130 (capital I
// with dot) folds onto the ASCII letter it stands for, as a reader of the name would see it.
std::string LowerUnicode(std::string_view text) {
  std::string out;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes. The replacement character stands in,
    // because U8_APPEND_UNSAFE does not check what it is given.
    if (c < 0) c = 0xFFFD;
    // U+0130, bytes C4 B0, becomes a plain "i", so "ADM\xC4\xB0N" folds to "admin".
    c = u_tolower(c);
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return out;
}

// bcrypt reads at most 72 bytes and stops at a NUL: such a password would be cut, and every
// password sharing the kept bytes would then match it.
bool Hashable(std::string_view password) {
  // The size counts bytes, not characters: 36 letters of two bytes each already fill the 72.
  return password.size() <= common::kBcryptMaxPasswordBytes &&
         password.find('\0') == std::string_view::npos;
}

Error UnhashablePassword() {
  return MgrErr(common::ErrInvalidArguments,
                "the mgr server could not recognize the request arguments");
}

// Compares the frame only: a 4-character prefix, 2 cost digits, "$" and 53 more characters make
// 60. Whether a password matches is left to ComparePassword.
bool LooksLikeBcrypt(std::string_view hash) {
  // Checked first, so that the indexes 4 to 6 below are in range.
  if (hash.size() != 60) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(hash[4]) && digit(hash[5]) && hash[6] == '$';
}

// Has to cover the same fields as ToStored. updateUser replaces the record with what ToStored
// builds, so a field missing from either one is lost at the next edit.
User FromStored(const tolvamgr::User& stored) {
  User user;
  user.ID = stored.id();
  user.Account = stored.account();
  user.Password = stored.password();
  user.Name = stored.name();
  user.Role = static_cast<UserRole>(stored.role());
  user.Email = stored.email();
  for (uint32_t category : stored.notification().categories()) {
    user.Notification.Categories.push_back(static_cast<common::EventCategory>(category));
  }
  user.Notification.Severity = static_cast<common::EventSeverity>(stored.notification().severity());
  user.Notification.On = stored.notification().on();
  user.CreatedTimestamp = stored.created_timestamp();
  user.ModifiedTimestamp = stored.modified_timestamp();
  return user;
}

tolvamgr::User ToStored(const User& user) {
  tolvamgr::User stored;
  stored.set_id(user.ID);
  stored.set_account(user.Account);
  stored.set_password(user.Password);
  stored.set_name(user.Name);
  stored.set_role(user.Role);
  stored.set_email(user.Email);
  for (common::EventCategory category : user.Notification.Categories) {
    stored.mutable_notification()->add_categories(category);
  }
  stored.mutable_notification()->set_severity(user.Notification.Severity);
  stored.mutable_notification()->set_on(user.Notification.On);
  stored.set_created_timestamp(user.CreatedTimestamp);
  stored.set_modified_timestamp(user.ModifiedTimestamp);
  return stored;
}

}  // namespace

std::string ReservedHashPath() {
  return std::string(common::InstallDir) + "\\conf\\tolva_mgr_root.hash";
}

std::string LoadReservedHash(const std::string& path) {
  // A missing file is the normal case of no configured password and is not logged, unlike a file
  // that cannot be read.
  if (!common::IsFileExists(path)) return "";
  std::string content;
  if (auto err = mgrconfig::ReadWholeFile(path, &content)) {
    log::Warnf("[User] cannot read the root account's password hash: %s", err.Message());
    return "";
  }
  // Only trailing characters are dropped: a hash followed by "\r\n" shrinks from 62 bytes to 60. A
  // leading space stays and fails the length check.
  while (!content.empty() &&
         (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
    content.pop_back();
  }
  if (!LooksLikeBcrypt(content)) {
    // The content is kept out of the message, since it may be a password in clear text.
    log::Warnf("[User] the root account's password file holds no bcrypt hash");
    return "";
  }
  return content;
}

// Compares the folded name, whereas lookups are exact. Without the folding, "Root" could be added
// as a stored account beside the reserved "root".
Error checkReserved(std::string_view account) {
  std::string lower = LowerUnicode(account);
  if (lower == "root" || lower == "admin" || lower == "administrator") {
    return MgrErr(common::ErrIsReserved, "unexpected error has occurred");
  }
  return {};
}

// An empty std::function tests false, so leaving out `now_ms` selects GetTimeNow; tests pass their
// own clock.
UserManager::UserManager(mgrconfig::MGRConfig& conf, ReservedAccount reserved, Clock now_ms)
    : mgrConf_(conf),
      reserved_(std::move(reserved)),
      now_ms_(now_ms ? std::move(now_ms) : Clock(common::GetTimeNow)) {}

// Expects mu_ to be held. std::mutex is not recursive, so methods that hold it must call this and
// not GetUsers. The result is a copy: changes reach the file only through updateUser.
std::map<uint64_t, User> UserManager::getUsers() {
  std::map<uint64_t, User> users;
  for (const auto& [id, stored] : mgrConf_.GetUsers()) users.emplace(id, FromStored(stored));
  return users;
}

// The timestamps stay 0 and the categories empty. Without a configured hash Password is empty, and
// ComparePassword then fails for whatever is entered.
User UserManager::getRootUser() const {
  User root;
  root.ID = common::RootUserId;
  root.Account = kRootAccount;
  root.Name = kRootAccount;
  root.Role = common::UR_ROOT;
  root.Email = reserved_.Email;
  root.Notification.Severity = common::ES_INFO;
  root.Password = reserved_.PasswordHash;
  return root;
}

std::pair<User, bool> UserManager::getUserByAccount(std::string_view account) {
  // Tested before the stored accounts, so a stored entry named "root" could not take the reserved
  // account's place.
  if (account == kRootAccount) return {getRootUser(), true};
  for (auto& [id, user] : getUsers()) {
    if (user.Account == account) return {std::move(user), true};
  }
  return {User{}, false};
}

// Writes under user.ID while callers find the user by map key, so the two must agree for an edit
// to replace its own entry.
void UserManager::updateUser(const User& user) {
  mgrConf_.UpdateUser(user.ID, ToStored(user));
}

std::map<uint64_t, User> UserManager::GetUsers() {
  std::lock_guard<std::mutex> lock(mu_);
  return getUsers();
}

Result<User> UserManager::GetUser(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto users = getUsers();
  auto it = users.find(id);
  if (it == users.end()) {
    return {{},
            MgrErr(common::ErrNotFound, "user with id=" + std::to_string(id) + " is not found")};
  }
  return {std::move(it->second), {}};
}

std::pair<User, bool> UserManager::GetUserByAccount(std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  return getUserByAccount(account);
}

Result<User> UserManager::ValidUser(std::string_view account, std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [user, found] = getUserByAccount(account);
  if (!found) return {{}, ErrNotFound};
  if (!common::ComparePassword(user.Password, password)) return {{}, ErrPasswordInvalid};
  return {std::move(user), {}};
}

Error UserManager::ValidUserByID(uint64_t id, std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  auto users = getUsers();
  auto it = users.find(id);
  if (it == users.end()) return ErrNotFound;
  if (!common::ComparePassword(it->second.Password, password)) return ErrPasswordInvalid;
  return {};
}

// The lock is held from the name check to the write, so of two threads adding the same name the
// second one finds it taken. Refusals come in a fixed order: reserved name, name in use,
// unhashable password.
Result<User> UserManager::AddUser(std::string_view account, std::string_view password,
                                  std::string_view name, std::string_view email, UserRole role) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = checkReserved(account)) return {{}, err};
  if (getUserByAccount(account).second) {
    return {{},
            MgrErr(common::ErrAlreadyExists,
                   "the mgr server found the requested resource has already existed")};
  }
  if (!Hashable(password)) return {{}, UnhashablePassword()};
  // Read once, so both timestamps of a new account are equal.
  uint64_t now = now_ms_();
  User user;
  user.ID = common::GenUuid(common::MGR_USER);
  user.Account = account;
  user.Password = common::EncryptPassword(password);
  user.Name = name;
  user.Email = email;
  user.Role = role;
  user.Notification = {{common::EC_RAID}, common::ES_ERR, false};
  user.CreatedTimestamp = now;
  user.ModifiedTimestamp = now;
  // Has to come before the return, which moves the user away.
  updateUser(user);
  return {std::move(user), {}};
}

Error UserManager::EditUser(uint64_t id, const UserUpdateForm& form) {
  // Needs no stored data, so it is decided before the lock is taken.
  if (id == common::RootUserId) return ErrShouldNotUpdateRoot;
  std::lock_guard<std::mutex> lock(mu_);
  auto users = getUsers();
  auto it = users.find(id);
  if (it == users.end()) return ErrNotFound;
  // Checked before the first field is assigned, so a form with a valid name and a password that is
  // too long changes nothing.
  if (form.Password && !Hashable(*form.Password)) return UnhashablePassword();
  User& user = it->second;
  if (form.Name) user.Name = *form.Name;
  if (form.Password) user.Password = common::EncryptPassword(*form.Password);
  if (form.Email) user.Email = *form.Email;
  if (form.Role) user.Role = *form.Role;
  user.ModifiedTimestamp = now_ms_();
  updateUser(user);
  return {};
}

Error UserManager::RemoveUser(uint64_t id) {
  if (id == common::RootUserId || id == common::AdminUserID) {
    return MgrErr(common::ErrInternal, "should not delete root or admin user");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The lookup gives an unknown id its own status; an error from DeleteUser itself is passed on as
  // it is.
  if (getUsers().count(id) == 0) return MgrErr(common::ErrNotFound, kResourceNotFound);
  return mgrConf_.DeleteUser(id);
}

Result<User> UserManager::EditUserNotification(uint64_t id,
                                               const std::vector<common::EventCategory>& categories,
                                               common::EventSeverity severity, bool on) {
  if (id == common::RootUserId)
    return {{}, MgrErr(common::ErrInternal, "should not edit root user")};
  std::lock_guard<std::mutex> lock(mu_);
  auto users = getUsers();
  auto it = users.find(id);
  if (it == users.end()) return {{}, MgrErr(common::ErrNotFound, kResourceNotFound)};
  User& user = it->second;
  // An empty list means "keep", so this call cannot clear the categories; passing `on` as false is
  // how alerts are stopped.
  if (!categories.empty()) user.Notification.Categories = categories;
  user.Notification.On = on;
  user.Notification.Severity = severity;
  updateUser(user);
  return {std::move(user), {}};
}

}  // namespace tolvamgr::user

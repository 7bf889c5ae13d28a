// User administration over the web API: listing accounts (filtered by role), reading one or
// the caller's own, creating, deleting and editing them, changing one's own password, name and
// e-mail, and an account's mail-alert preferences. The user manager owns the accounts; this
// layer validates requests, turns the manager's errors into answer codes and renders accounts.
#ifndef TOLVA_MGR_API_WEB_USERS_USER_HANDLER_H_
#define TOLVA_MGR_API_WEB_USERS_USER_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/filter_option.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::api::web::users {

using httpserver::HttpContext;

// bcrypt reads at most 72 bytes: a longer password would be cut without notice, and any
// text sharing its first 72 bytes would then log in.
inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr size_t kMaxNameBytes = 256;

struct UserCreateRequest {
  std::string Account;
  std::string Password;
  std::string Name;
  bool Admin = false;
  std::string Email;
  static const respond::RecordInfo& Describe();
};

struct UserEditRequest {
  std::optional<std::string> Password;
  std::optional<std::string> Name;
  std::optional<std::string> Email;
  std::optional<std::string> Role;
  static const respond::RecordInfo& Describe();
};

struct UserMeEditRequest {
  std::optional<std::string> OldPassword;
  std::optional<std::string> Password;
  std::optional<std::string> Name;
  std::optional<std::string> Email;
  std::optional<std::string> Role;
  static const respond::RecordInfo& Describe();
};

struct UserNotificationEditRequest {
  std::vector<std::string> Categories;
  std::string Severity;
  bool On = false;
  static const respond::RecordInfo& Describe();
};

struct UserFilterOptions {
  respond::MultiSelectOption<std::string> Role;
  static const respond::RecordInfo& Describe();
};

UserFilterOptions getUserListFilterOption();

class UserHandler {
 public:
  // Every collaborator outlives the handler.
  UserHandler(auth::SessionAuth& authProvider, user::UserManager& userMgr,
              const user::RBACManager& rbacMgr)
      : authProvider_(authProvider), userMgr_(userMgr), rbacMgr_(rbacMgr) {}

  void ListUsers(HttpContext& c);
  void UserListFilterOptions(HttpContext& c);
  void CreateUser(HttpContext& c);
  // Path parameter "id" for these four.
  void GetUser(HttpContext& c);
  void DeleteUser(HttpContext& c);
  void EditUser(HttpContext& c);
  void EditUserNotification(HttpContext& c);
  // The caller's own account, from the access token.
  void GetUserMe(HttpContext& c);
  void EditUserMe(HttpContext& c);
  void EditUserNotificationMe(HttpContext& c);

 private:
  // The caller's user id; false when the answer (301) was written.
  bool callerId(HttpContext& c, uint64_t& id);
  bool pathId(HttpContext& c, uint64_t& id);
  void getUser(HttpContext& c, uint64_t id);
  // `idText` is parsed after the body's checks, so a bad body is told first. True when the
  // account was changed.
  bool editUser(HttpContext& c, const std::string& idText, const UserEditRequest& req);
  void editUserNotification(HttpContext& c, const UserNotificationEditRequest& req, uint64_t id);

  // Also ends the sessions of an account whose password an administrator sets, or that is
  // deleted: whoever held them must not keep working with the old password's tokens.
  auth::SessionAuth& authProvider_;
  user::UserManager& userMgr_;
  const user::RBACManager& rbacMgr_;
};

}  // namespace tolvamgr::api::web::users

#endif  // TOLVA_MGR_API_WEB_USERS_USER_HANDLER_H_

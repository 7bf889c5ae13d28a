// The request and answer bodies of the common handlers, and the user and event views that
// other handlers show too.
#ifndef TOLVA_MGR_API_WEB_COMMON_VIEWS_H_
#define TOLVA_MGR_API_WEB_COMMON_VIEWS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mgr/api/common/auth/clock.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::api::web::webcommon {

using respond::RecordInfo;

struct LoginRequest {
  std::string Account;   // required
  std::string Password;  // required
  static const RecordInfo& Describe();
};

struct UserNotification {
  std::vector<std::string> Categories;
  std::string Severity;
  bool On = false;
  static const RecordInfo& Describe();
};

struct UserInfo {
  std::string ID;
  std::string Account;
  std::string Name;
  std::string Role;
  std::vector<std::string> Permissions;
  std::string Email;
  UserNotification Notification;
  uint64_t CreatedAt = 0;
  uint64_t ModifiedAt = 0;
  static const RecordInfo& Describe();
};

struct LoginResponse {
  std::string AccessToken;
  std::string RefreshToken;
  uint64_t ExpiredTimestamp = 0;  // Unix seconds
  uint16_t ExpiredTime = 0;       // seconds
  UserInfo User;
  static const RecordInfo& Describe();
};

struct RefreshRequest {
  std::string RefreshToken;  // required
  static const RecordInfo& Describe();
};

struct RefreshResponse {
  std::string AccessToken;
  static const RecordInfo& Describe();
};

struct UserTokenDeleteRequest {
  std::string HostToken;
  static const RecordInfo& Describe();
};

struct StatusInfo {
  bool IsActive = false;
  bool HostNeedReboot = false;
  bool HostTokenBind = false;
  bool IsSetup = false;
  bool NotificationEnabled = false;
  static const RecordInfo& Describe();
};

struct SystemTime {
  uint64_t Time = 0;  // Unix seconds
  std::string Zone;
  static const RecordInfo& Describe();
};

struct EventInfo {
  std::string Id;
  std::string Brand;
  std::string Category;
  std::string Severity;
  std::string Name;
  std::map<std::string, std::string> Params;
  bool IsChecked = false;
  uint64_t Timestamp = 0;  // Unix seconds
  static const RecordInfo& Describe();
};

// "resource-action" per permission, in list order.
std::vector<std::string> parsePermissions(const std::vector<user::Permission>& permissions);
UserInfo GetUserInfo(const user::RBACManager& rbac, const user::User& user);
// What a login answers: the token pair just issued, when the access token expires counted
// from `now` and its lifespan, both in whole seconds, and the user's view.
LoginResponse NewLoginResponse(const std::pair<std::string, std::string>& tokens,
                               auth::TimePoint now, const user::RBACManager& rbac,
                               const user::User& user);
// Id 0 gives the empty text; the name is upper-cased; message and sent flag are left out.
EventInfo ParseEvent(const ::tolvamgr::common::Event& event);
// Unicode upper case.
std::string UpperCase(const std::string& text);

}  // namespace tolvamgr::api::web::webcommon

#endif  // TOLVA_MGR_API_WEB_COMMON_VIEWS_H_

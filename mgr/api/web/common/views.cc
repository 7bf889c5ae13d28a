/*
 * Builds the JSON-facing views that the web handlers read and send. Each record type has a
 * Describe method that ties its C++ members to their JSON names. The conversion functions copy the
 * manager's users, tokens and events into those records, turning enums into text on the way.
 * GetUserInfo fills the user part of a login answer and draws the permission list from the role.
 * Nothing here keeps state except the descriptions, each built once on first use.
 */
#include "mgr/api/web/common/views.h"

#include <unicode/unistr.h>

#include "mgr/api/common/auth/tokens.h"
#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::web::webcommon {

namespace core = ::tolvamgr::common;
using respond::Record;

// The description is a function-local static, so the first call builds it, even when several
// threads arrive together, and later calls return the same object. The reference stays valid until
// the process exits. The other Describe methods work the same way.
const RecordInfo& LoginRequest::Describe() {
  static const RecordInfo info = Record<LoginRequest>("common.LoginRequest")
                                     .Field(&LoginRequest::Account, "account")
                                     .Field(&LoginRequest::Password, "password")
                                     .Build();
  return info;
}

const RecordInfo& UserNotification::Describe() {
  static const RecordInfo info = Record<UserNotification>("common.UserNotification")
                                     .Field(&UserNotification::Categories, "categories")
                                     .Field(&UserNotification::Severity, "severity")
                                     .Field(&UserNotification::On, "on")
                                     .Build();
  return info;
}

// The text given to FilterKey repeats the JSON name of the field just before it, so a rename of
// that field has to change both strings.
const RecordInfo& UserInfo::Describe() {
  static const RecordInfo info = Record<UserInfo>("common.UserInfo")
                                     .Field(&UserInfo::ID, "id")
                                     .Field(&UserInfo::Account, "account")
                                     .Field(&UserInfo::Name, "name")
                                     .Field(&UserInfo::Role, "role")
                                     .FilterKey("role")
                                     .Field(&UserInfo::Permissions, "permissions")
                                     .Field(&UserInfo::Email, "email")
                                     .Field(&UserInfo::Notification, "notification")
                                     .Field(&UserInfo::CreatedAt, "created_at")
                                     .Field(&UserInfo::ModifiedAt, "modified_at")
                                     .Build();
  return info;
}

// The user member is itself a described record, so its keys come from UserInfo::Describe and
// appear nested under "user".
const RecordInfo& LoginResponse::Describe() {
  static const RecordInfo info = Record<LoginResponse>("common.LoginResponse")
                                     .Field(&LoginResponse::AccessToken, "access_token")
                                     .Field(&LoginResponse::RefreshToken, "refresh_token")
                                     .Field(&LoginResponse::ExpiredTimestamp, "expired_timestamp")
                                     .Field(&LoginResponse::ExpiredTime, "expired_time")
                                     .Field(&LoginResponse::User, "user")
                                     .Build();
  return info;
}

const RecordInfo& RefreshRequest::Describe() {
  static const RecordInfo info = Record<RefreshRequest>("common.RefreshRequest")
                                     .Field(&RefreshRequest::RefreshToken, "refresh_token")
                                     .Build();
  return info;
}

const RecordInfo& RefreshResponse::Describe() {
  static const RecordInfo info = Record<RefreshResponse>("common.RefreshResponse")
                                     .Field(&RefreshResponse::AccessToken, "access_token")
                                     .Build();
  return info;
}

const RecordInfo& UserTokenDeleteRequest::Describe() {
  static const RecordInfo info = Record<UserTokenDeleteRequest>("common.UserTokenDeleteRequest")
                                     .Field(&UserTokenDeleteRequest::HostToken, "host_token")
                                     .Build();
  return info;
}

// The order of the Field calls is the order of the keys in the answer. The scenario test compares
// the whole status body as text, so moving a line here breaks it.
const RecordInfo& StatusInfo::Describe() {
  static const RecordInfo info =
      Record<StatusInfo>("common.StatusInfo")
          .Field(&StatusInfo::IsActive, "is_active")
          .Field(&StatusInfo::HostNeedReboot, "host_need_reboot")
          .Field(&StatusInfo::HostTokenBind, "host_token_bind")
          .Field(&StatusInfo::IsSetup, "is_setup")
          .Field(&StatusInfo::NotificationEnabled, "notification_enabled")
          .Build();
  return info;
}

const RecordInfo& SystemTime::Describe() {
  static const RecordInfo info = Record<SystemTime>("common.SystemTime")
                                     .Field(&SystemTime::Time, "time")
                                     .Field(&SystemTime::Zone, "zone")
                                     .Build();
  return info;
}

const RecordInfo& EventInfo::Describe() {
  static const RecordInfo info = Record<EventInfo>("common.EventInfo")
                                     .Field(&EventInfo::Id, "id")
                                     .Field(&EventInfo::Brand, "brand")
                                     .Field(&EventInfo::Category, "category")
                                     .FilterKey("category")
                                     .Field(&EventInfo::Severity, "severity")
                                     .FilterKey("severity")
                                     .Field(&EventInfo::Name, "name")
                                     .Field(&EventInfo::Params, "params")
                                     .Field(&EventInfo::IsChecked, "is_checked")
                                     .Field(&EventInfo::Timestamp, "timestamp")
                                     .FilterKey("timestamp")
                                     .Build();
  return info;
}

// The text goes from UTF-8 to ICU's UTF-16 string and back, which also changes letters outside
// ASCII. The result may be longer than the input: a German sharp s becomes "SS". toUTF8String
// appends to its target, so out has to start empty.
std::string UpperCase(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper().toUTF8String(out);
  return out;
}

// A permission on resource "pd" with action "get" becomes "pd-get". Clients see these exact
// strings, so a changed enum text changes the interface too. An empty list gives an empty result.
std::vector<std::string> parsePermissions(const std::vector<user::Permission>& permissions) {
  std::vector<std::string> out;
  out.reserve(permissions.size());
  for (const auto& p : permissions) {
    out.push_back(std::string(core::String(p.Resource)) + "-" +
                  std::string(core::String(p.Action)));
  }
  return out;
}

// Permissions are looked up from the role at the time of the call and are not stored with the
// user, so the view reflects what rbac holds for that role now. The id is sent as decimal text,
// which spares JavaScript clients the rounding of numbers above 2^53. Id 0 becomes "0" here,
// unlike in ParseEvent.
UserInfo GetUserInfo(const user::RBACManager& rbac, const user::User& user) {
  UserInfo info;
  info.ID = std::to_string(user.ID);
  info.Account = user.Account;
  info.Name = user.Name;
  info.Role = std::string(core::String(user.Role));
  info.Permissions = parsePermissions(rbac.GetRolePermissions(user.Role));
  info.Email = user.Email;
  for (auto category : user.Notification.Categories) {
    info.Notification.Categories.push_back(std::string(core::String(category)));
  }
  info.Notification.Severity = std::string(core::String(user.Notification.Severity));
  info.Notification.On = user.Notification.On;
  info.CreatedAt = user.CreatedTimestamp;
  info.ModifiedAt = user.ModifiedTimestamp;
  return info;
}

// The pair is ordered access token first, refresh token second. Both are strings, so swapping them
// would still compile.
LoginResponse NewLoginResponse(const std::pair<std::string, std::string>& tokens,
                               auth::TimePoint now, const user::RBACManager& rbac,
                               const user::User& user) {
  LoginResponse res;
  res.AccessToken = tokens.first;
  res.RefreshToken = tokens.second;
  auto lifespan = std::chrono::duration_cast<std::chrono::seconds>(auth::AccessTokenLifespan);
  // The lifespan is added before the cut to whole seconds. With now at 1766100000.7 and a lifespan
  // of 3600 seconds, the sum 1766103600.7 is sent as 1766103600.
  res.ExpiredTimestamp = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + lifespan).count());
  // The field has 16 bits, so the lifespan must stay at or below 65535 seconds, a little over 18
  // hours. The scenario test expects 3600.
  res.ExpiredTime = static_cast<uint16_t>(lifespan.count());
  res.User = GetUserInfo(rbac, user);
  return res;
}

// Params are copied unchanged while the name is upper-cased, so a client looking up text by name
// must use the upper-case form. The hub upper-cases event names as well, which keeps pushed and
// listed events alike.
EventInfo ParseEvent(const core::Event& event) {
  EventInfo info;
  info.Id = core::FormatUint64(event.Id);
  info.Brand = std::string(core::String(event.Brand));
  info.Category = std::string(core::String(event.Category));
  info.Severity = std::string(core::String(event.Severity));
  info.Name = UpperCase(event.Name);
  info.Params = event.Params;
  info.IsChecked = event.IsChecked;
  info.Timestamp = event.Timestamp;
  return info;
}

}  // namespace tolvamgr::api::web::webcommon

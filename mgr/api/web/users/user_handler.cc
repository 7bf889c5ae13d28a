/*
 * Serves the account routes: list, look up, create, edit and delete users, and set their
 * notification choices. A route binds and checks the body, finds the target account, calls
 * userMgr_ and writes one envelope. The target comes from the path through pathId or, in the "me"
 * routes, from the access token through callerId, and both kinds then share getUser, editUser or
 * editUserNotification. Helpers that return false have already written the error, so their caller
 * must simply return. Deleting a user, or changing another user's password, also ends that
 * account's login through authProvider_.
 */
#include "mgr/api/web/users/user_handler.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "mgr/api/utils/bearer.h"
#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/common/validators/validators.h"
#include "mgr/api/web/common/views.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::web::users {

namespace core = ::tolvamgr::common;
using respond::Json;
using respond::Record;

const respond::RecordInfo& UserCreateRequest::Describe() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The language makes this first build safe across threads.
  static const respond::RecordInfo info = Record<UserCreateRequest>("users.UserCreateRequest")
                                              .Field(&UserCreateRequest::Account, "account")
                                              .Field(&UserCreateRequest::Password, "password")
                                              .Field(&UserCreateRequest::Name, "name")
                                              .Field(&UserCreateRequest::Admin, "admin")
                                              .Field(&UserCreateRequest::Email, "email")
                                              .Build();
  return info;
}

const respond::RecordInfo& UserEditRequest::Describe() {
  static const respond::RecordInfo info = Record<UserEditRequest>("users.UserEditRequest")
                                              .Field(&UserEditRequest::Password, "password")
                                              .Field(&UserEditRequest::Name, "name")
                                              .Field(&UserEditRequest::Email, "email")
                                              .Field(&UserEditRequest::Role, "role")
                                              .Build();
  return info;
}

const respond::RecordInfo& UserMeEditRequest::Describe() {
  static const respond::RecordInfo info =
      Record<UserMeEditRequest>("users.UserMeEditRequest")
          .Field(&UserMeEditRequest::OldPassword, "old_password")
          .Field(&UserMeEditRequest::Password, "password")
          .Field(&UserMeEditRequest::Name, "name")
          .Field(&UserMeEditRequest::Email, "email")
          .Field(&UserMeEditRequest::Role, "role")
          .Build();
  return info;
}

const respond::RecordInfo& UserNotificationEditRequest::Describe() {
  static const respond::RecordInfo info =
      Record<UserNotificationEditRequest>("users.UserNotificationEditRequest")
          .Field(&UserNotificationEditRequest::Categories, "categories")
          .Field(&UserNotificationEditRequest::Severity, "severity")
          .Field(&UserNotificationEditRequest::On, "on")
          .Build();
  return info;
}

const respond::RecordInfo& UserFilterOptions::Describe() {
  static const respond::RecordInfo info = Record<UserFilterOptions>("users.UserFilterOptions")
                                              .Field(&UserFilterOptions::Role, "role")
                                              .FilterTargetKey("role")
                                              .Build();
  return info;
}

// Shared by the list route and the route that tells the browser which filters exist, so what is
// offered and what is accepted cannot drift apart.
UserFilterOptions getUserListFilterOption() {
  UserFilterOptions options;
  options.Role = respond::MultiSelectOption<std::string>::Offer({"in"}, {"admin", "guest"});
  return options;
}

namespace {

std::string Upper(std::string_view text) {
  return webcommon::UpperCase(std::string(text));
}

// Letter case does not matter: "raid" and "Raid" both give EC_RAID. An unknown name gives nullopt
// and the caller picks the error text.
std::optional<core::EventCategory> ParseCategory(std::string_view text) {
  std::string upper = Upper(text);
  if (upper == "RAID") return core::EC_RAID;
  if (upper == "TASK") return core::EC_TASK;
  return std::nullopt;
}

// Matches the full name in either case: "warning" becomes "WARNING" and gives ES_WARN, but "warn"
// matches no entry and gives nullopt.
std::optional<core::EventSeverity> ParseSeverity(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, core::EventSeverity>, 5> kNames{{
      {"INFO", core::ES_INFO},
      {"WARNING", core::ES_WARN},
      {"ERROR", core::ES_ERR},
      {"CRITICAL", core::ES_CRIT},
      {"FATAL", core::ES_FATAL},
  }};
  std::string upper = Upper(text);
  for (const auto& [name, value] : kNames) {
    if (upper == name) return value;
  }
  return std::nullopt;
}

}  // namespace

// Takes the user id from the bearer token of the request. On failure it answers 301 and leaves id
// untouched, so id may be used only after true.
bool UserHandler::callerId(HttpContext& c, uint64_t& id) {
  auto [token, err] = authProvider_.ParseAccess(utils::BearerFromCtx(c));
  if (err) {
    respond::Error(c, 301, err.Message());
    return false;
  }
  id = token->UserId();
  return true;
}

// The same contract as callerId, but for the id in the path: text that is not an unsigned number
// is answered with 201.
bool UserHandler::pathId(HttpContext& c, uint64_t& id) {
  auto [parsed, err] = core::ParseUint64(c.Param("id"));
  if (err) {
    respond::Error(c, 201, err.Message());
    return false;
  }
  id = parsed;
  return true;
}

void UserHandler::ListUsers(HttpContext& c) {
  std::vector<webcommon::UserInfo> rows;
  for (const auto& [id, account] : userMgr_.GetUsers()) {
    rows.push_back(webcommon::GetUserInfo(rbacMgr_, account));
  }
  // By the id text, as the browser has always listed them: "10" before "2".
  std::sort(rows.begin(), rows.end(),
            [](const webcommon::UserInfo& a, const webcommon::UserInfo& b) { return a.ID < b.ID; });
  respond::ListWithFilter(c, rows, getUserListFilterOption());
}

void UserHandler::UserListFilterOptions(HttpContext& c) {
  respond::WithMetadata(c, getUserListFilterOption());
}

// Checks run from cheap to costly and the first failure is the one answered; the user manager sees
// only a request that passed them all.
void UserHandler::CreateUser(HttpContext& c) {
  UserCreateRequest req;
  std::string bad =
      webcommon::Bind(c, req, "UserCreateRequest",
                      {{"account", "Account"}, {"password", "Password"}, {"name", "Name"}});
  if (!bad.empty()) return respond::Error(c, 201, bad);
  // The limits count bytes, not characters, so a UTF-8 name with two-byte letters reaches the
  // limit at half as many letters.
  if (req.Name.size() > kMaxNameBytes) return respond::Error(c, 201, "User name is too long");
  if (req.Name.empty()) return respond::Error(c, 201, "Name must not be empty");
  if (req.Password.size() > kMaxPasswordBytes) {
    return respond::Error(c, 201, "Password is too long");
  }
  // The address is optional: only a non-empty one is checked.
  if (!req.Email.empty() && !validators::EmailValid(req.Email)) {
    return respond::Error(c, 201, "Email format is not valid");
  }
  auto [created, err] = userMgr_.AddUser(req.Account, req.Password, req.Name, req.Email,
                                         req.Admin ? core::UR_ADMIN : core::UR_GUEST);
  if (err) {
    // The reserved and duplicate cases have codes of their own, so the browser can tell them from
    // a general failure, 200.
    if (core::IsReserved(err)) return respond::Error(c, 308, "This account is reserved.");
    if (core::IsAlreadyExists(err)) return respond::Error(c, 303, err.Message());
    return respond::Error(c, 200, err.Message());
  }
  respond::NoContent(c);
}

void UserHandler::getUser(HttpContext& c, uint64_t id) {
  // Works on a local copy of the accounts, so the entry found stays valid until the answer is
  // written.
  std::map<uint64_t, user::User> accounts = userMgr_.GetUsers();
  auto it = accounts.find(id);
  if (it == accounts.end()) return respond::Error(c, 302, "user not found");
  respond::WithMetadata(c, webcommon::GetUserInfo(rbacMgr_, it->second));
}

void UserHandler::GetUser(HttpContext& c) {
  uint64_t id = 0;
  if (pathId(c, id)) getUser(c, id);
}

void UserHandler::GetUserMe(HttpContext& c) {
  uint64_t id = 0;
  if (callerId(c, id)) getUser(c, id);
}

void UserHandler::DeleteUser(HttpContext& c) {
  uint64_t id = 0;
  if (!pathId(c, id)) return;
  // An Error is true when something went wrong, so this branch is the failure path and leaves the
  // account's login alone.
  if (core::Error err = userMgr_.RemoveUser(id)) {
    return respond::Error(c, core::IsNotFound(err) ? 302 : 200, err.Message());
  }
  // Logs the account out only after the removal succeeded; a failed delete must not end anyone's
  // session.
  authProvider_.Logout(id);
  respond::NoContent(c);
}

// Shared by EditUser and EditUserMe. It always writes the answer itself, so callers must not write
// another; true means that the change was stored. Absent fields stay unset in the form, which
// keeps "not sent" apart from "sent empty".
bool UserHandler::editUser(HttpContext& c, const std::string& idText, const UserEditRequest& req) {
  // Writes the error and yields false, so that each check can end with a single return.
  auto fail = [&c](int code, const std::string& message) {
    respond::Error(c, code, message);
    return false;
  };
  if (!req.Password && !req.Name && !req.Email) return fail(201, "Invalid request");
  // An address sent as "" skips the format check and is passed on to the user manager.
  if (req.Email && !req.Email->empty() && !validators::EmailValid(*req.Email)) {
    return fail(201, "Email format is not valid");
  }
  if (req.Name && req.Name->size() > kMaxNameBytes) {
    return fail(201, "Name is not valid");
  }
  if (req.Password && req.Password->size() > kMaxPasswordBytes) {
    return fail(201, "Password is too long");
  }
  user::UserUpdateForm form;
  // Only the exact lower-case names are taken; "Admin" is answered with 201. Without a role in the
  // request, form.Role stays as the form was created.
  if (req.Role) {
    if (*req.Role == "admin") {
      form.Role = core::UR_ADMIN;
    } else if (*req.Role == "guest") {
      form.Role = core::UR_GUEST;
    } else {
      return fail(201, "invalid user role");
    }
  }
  // The id is parsed after the body checks, so a request with both a bad body and a bad id reports
  // the body.
  auto [id, parseErr] = core::ParseUint64(idText);
  if (parseErr) return fail(201, parseErr.Message());
  form.Password = req.Password;
  form.Name = req.Name;
  form.Email = req.Email;
  // The edit is one call with the whole form, made after all checks, so a rejected field leaves no
  // part of the request applied.
  if (core::Error err = userMgr_.EditUser(id, form)) {
    return fail(user::IsErr(err, user::ErrNotFound) ? 302 : 200, err.Message());
  }
  respond::NoContent(c);
  return true;
}

void UserHandler::EditUser(HttpContext& c) {
  UserEditRequest req;
  std::string bad = webcommon::Bind(c, req, "UserEditRequest");
  if (!bad.empty()) return respond::Error(c, 201, bad);
  // Nothing more to do when the edit failed or the password was not part of it. The answer is
  // already written in both cases.
  if (!editUser(c, c.Param("id"), req) || !req.Password) return;
  // editUser returned true only after parsing this same text, so the error half need not be looked
  // at.
  uint64_t id = core::ParseUint64(c.Param("id")).value;
  auto [caller, err] = authProvider_.ParseAccess(utils::BearerFromCtx(c));
  // A new password ends the account's login unless the callers changed their own, which keeps them
  // signed in. A token that does not parse counts as someone else; err is tested first because
  // caller may be used only without an error.
  if (err || caller->UserId() != id) authProvider_.Logout(id);
}

void UserHandler::EditUserMe(HttpContext& c) {
  UserMeEditRequest req;
  std::string bad = webcommon::Bind(c, req, "UserMeEditRequest");
  if (!bad.empty()) return respond::Error(c, 201, bad);
  uint64_t id = 0;
  if (!callerId(c, id)) return;
  // The old password is needed only when a new one is sent, and it is checked before anything is
  // changed. Editing just the name or email ignores old_password.
  if (req.Password) {
    if (!req.OldPassword) return respond::Error(c, 201, "Must input the old password");
    if (core::Error err = userMgr_.ValidUserByID(id, *req.OldPassword)) {
      return respond::Error(c, 304, err.Message());
    }
  }
  // One's own role is not one's own to change.
  UserEditRequest edit;
  // The role in the body is bound but not copied, so editUser skips its role branch; even an
  // unknown role such as "owner" has no effect here.
  edit.Password = req.Password;
  edit.Name = req.Name;
  edit.Email = req.Email;
  // The id goes back to text because editUser parses it itself, as it does for the path parameter.
  // The result is not needed: the answer is written, and the caller's login is kept.
  editUser(c, std::to_string(id), edit);
}

void UserHandler::editUserNotification(HttpContext& c, const UserNotificationEditRequest& req,
                                       uint64_t id) {
  // Names are turned into values into a local list first, so one unknown name stops the request
  // before the user manager is called. Both routes below have already run NotificationFailure, so
  // these checks repeat its work with shorter texts.
  std::vector<core::EventCategory> categories;
  for (const std::string& text : req.Categories) {
    auto category = ParseCategory(text);
    if (!category) return respond::Error(c, 201, "invalid category found");
    categories.push_back(*category);
  }
  auto severity = ParseSeverity(req.Severity);
  if (!severity) return respond::Error(c, 201, "invalid severity found");
  auto [updated, err] = userMgr_.EditUserNotification(id, categories, *severity, req.On);
  // An unknown user is 302 here, as in the other user routes; other failures are 200.
  if (err) return respond::Error(c, core::IsNotFound(err) ? 302 : 200, err.Message());
  respond::NoContent(c);
}

namespace {
// The body's own failure, checked before the id: a wrong category wins over a wrong severity.
// The list must be sent, though it may be empty (which keeps the stored categories).
std::string NotificationFailure(const HttpContext& c, const UserNotificationEditRequest& req) {
  // Parses the raw body again, because a bound list looks the same whether it was left out or sent
  // as []. With exceptions off, broken JSON gives a discarded value, which is not an object and so
  // fails the next check.
  Json body = Json::parse(c.Body(), nullptr, false);
  if (!body.is_object() || !body.contains("categories") || !body["categories"].is_array()) {
    return "Key: 'UserNotificationEditRequest.Categories' Error:Field validation for "
           "'Categories' failed on the 'required' tag";
  }
  // For example, ["RAID", "disk"] with severity "loud" reports the category, as this loop returns
  // before the severity is read.
  for (const std::string& text : req.Categories) {
    if (!ParseCategory(text)) return "Invalid event category";
  }
  if (!ParseSeverity(req.Severity)) return "Invalid event severity";
  return "";
}
}  // namespace

void UserHandler::EditUserNotification(HttpContext& c) {
  UserNotificationEditRequest req;
  std::string bad =
      webcommon::Bind(c, req, "UserNotificationEditRequest", {{"severity", "Severity"}});
  // Bind reports its failure as text, with "" for success, so this second check runs only on a
  // body that was bound and cannot replace Bind's own message.
  if (bad.empty()) bad = NotificationFailure(c, req);
  if (!bad.empty()) return respond::Error(c, 201, bad);
  uint64_t id = 0;
  // Unlike the "me" route, the account is named by the path, and a bad id is reported only after
  // the body has passed.
  if (pathId(c, id)) editUserNotification(c, req, id);
}

void UserHandler::EditUserNotificationMe(HttpContext& c) {
  UserNotificationEditRequest req;
  std::string bad =
      webcommon::Bind(c, req, "UserNotificationEditRequest", {{"severity", "Severity"}});
  if (bad.empty()) bad = NotificationFailure(c, req);
  if (!bad.empty()) return respond::Error(c, 201, bad);
  uint64_t id = 0;
  // The body is checked before the token here, so a wrong body with an unusable token is answered
  // with 201, not 301.
  if (callerId(c, id)) editUserNotification(c, req, id);
}

}  // namespace tolvamgr::api::web::users

/*
 * Answers the web API's session, status and clock requests by calling the collaborators given at
 * construction and wrapping their results in the envelope. Handlers that take a body bind it
 * before using its fields, and each failed step answers and returns at once, so later steps run
 * only on good values. Login issues a token pair, refresh trades a refresh token for a new access
 * token, and both logout and the host-token route end sessions through the same session object.
 */
#include "mgr/api/web/common/common_handler.h"

#include "mgr/api/utils/bearer.h"
#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/views.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::webcommon {

namespace core = ::tolvamgr::common;

CommonHandler::CommonHandler(mgrconfig::MGRConfig& mgrConf, EngineStatus& statusService,
                             user::UserManager& userMgr, const user::RBACManager& rbacMgr,
                             auth::SessionAuth& sessionAuth, ServiceStatusSource& serviceStatus,
                             LocalTimeSource& localTime, auth::Clock& clock)
    : mgrConf_(mgrConf),
      statusService_(statusService),
      userMgr_(userMgr),
      rbacMgr_(rbacMgr),
      sessionAuth_(sessionAuth),
      serviceStatus_(serviceStatus),
      localTime_(localTime),
      clock_(clock) {}

// Failures here are not sent as errors: they turn IsActive off and the status is still answered,
// so the caller can read IsSetup even when the engine is down.
void CommonHandler::GetStatusInfo(HttpContext& c) {
  StatusInfo info;
  info.IsActive = true;
  info.IsSetup = mgrConf_.IsSetup();
  // Captures info by reference, so each call sends the fields as filled in up to that point.
  auto answer = [&] { respond::WithMetadata(c, info); };
  if (!statusService_.IsActive()) {
    info.IsActive = false;
    return answer();
  }
  auto [status, err] = serviceStatus_.GetStatus(c.Ctx());
  if (err) {
    info.IsActive = false;
    return answer();
  }
  // Set before the host token is read, so the reboot flag is still reported if that read fails.
  info.HostNeedReboot = status.NeedReboot;
  auto [bound, bindErr] = mgrConf_.GetHostTokenBind();
  if (bindErr) {
    info.IsActive = false;
    return answer();
  }
  info.HostTokenBind = bound;
  info.NotificationEnabled = mgrConf_.GetNotification().On;
  answer();
}

void CommonHandler::Login(HttpContext& c) {
  // The host token gate comes before the body is read: until one is bound, even a malformed login
  // gets 403.
  auto [bound, bindErr] = mgrConf_.GetHostTokenBind();
  if (bindErr) return respond::Error(c, 200, bindErr.Message());
  if (!bound) return respond::Error(c, 403, "you should setup host token first");

  LoginRequest req;
  std::string bad =
      Bind(c, req, "LoginRequest", {{"account", "Account"}, {"password", "Password"}});
  if (!bad.empty()) return respond::Error(c, 201, bad);

  auto [account, found] = userMgr_.GetUserByAccount(req.Account);
  if (!found) return respond::Error(c, 302, "");
  auto [valid, validErr] = userMgr_.ValidUser(req.Account, req.Password);
  if (validErr) return respond::Error(c, 304, validErr.Message());

  // The pair is issued for the ID that validation returned, not for anything taken from the
  // request.
  auto [pair, issueErr] = sessionAuth_.IssueTokenPair(valid.ID);
  if (issueErr) return respond::Error(c, 200, issueErr.Message());

  respond::WithMetadata(c, NewLoginResponse(pair, clock_.Now(), rbacMgr_, valid));
}

// A refused token gets the same empty success as a good one, so logging out twice is no error.
// Only a token that parses ends a session, that of the user it names.
void CommonHandler::Logout(HttpContext& c) {
  auto [token, err] = sessionAuth_.ParseAccess(utils::BearerFromCtx(c));
  if (!err) sessionAuth_.Logout(token->UserId());
  respond::NoContent(c);
}

void CommonHandler::RefreshTokenHandler(HttpContext& c) {
  RefreshRequest req;
  std::string bad = Bind(c, req, "RefreshRequest", {{"refresh_token", "RefreshToken"}});
  if (!bad.empty()) return respond::Error(c, 201, bad);
  auto [access, err] = sessionAuth_.Refresh(req.RefreshToken);
  if (err) {
    log::Errorf("[API] refresh token failed with error:; %s", err.Message());
    return respond::Error(c, 301, err.Message());
  }
  // Only the access token is filled in; the response does not hand back a refresh token.
  RefreshResponse res;
  res.AccessToken = access;
  respond::WithMetadata(c, res);
}

void CommonHandler::DeleteUserToken(HttpContext& c) {
  UserTokenDeleteRequest req;
  std::string bad = Bind(c, req, "UserTokenDeleteRequest");
  if (!bad.empty()) return respond::Error(c, 201, bad);

  auto [stored, readErr] = mgrConf_.GetHostToken();
  if (readErr) return respond::Error(c, 200, readErr.Message());
  // An empty stored token means none is set; it is refused before the comparison, so no supplied
  // value can match it.
  if (stored.empty() || !core::ComparePassword(stored, req.HostToken)) {
    return respond::Error(c, 401, "wrong host token");
  }

  auto [id, parseErr] = core::ParseUint64(c.Param("id"));
  if (parseErr) return respond::Error(c, 201, parseErr.Message());
  // The id must belong to a known user, since the session object is told to log out whatever
  // number it gets.
  if (userMgr_.GetUsers().count(id) == 0) return respond::Error(c, 302, "user not found");
  sessionAuth_.Logout(id);
  respond::NoContent(c);
}

void CommonHandler::GetTime(HttpContext& c) {
  LocalTime now = localTime_.GetLocalTime();
  respond::WithMetadata(c, SystemTime{now.UnixSeconds, now.Zone});
}

}  // namespace tolvamgr::api::web::webcommon

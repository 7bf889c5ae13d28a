/*
 * Answers the two set-up requests by checking the caller's host token against the stored hash.
 * Verification only compares and changes nothing. Binding runs under the store's set-up lock: it
 * refuses an already bound installation, checks password format and token, changes the admin
 * password, records the binding and answers with a fresh token pair. That order matters, because
 * each refusal must come before the first write. Error codes travel in the answer's envelope,
 * where 200 reports an internal failure and success is 0.
 */
#include "mgr/api/web/setup/setup_handler.h"

#include <chrono>

#include "mgr/api/common/auth/tokens.h"
#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/validators/validators.h"
#include "mgr/api/web/common/views.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::setup {

namespace core = ::tolvamgr::common;
using respond::Record;

// The description is built on the first call and shared afterwards; initialisation of a
// function-local static is thread-safe in C++.
const respond::RecordInfo& VerifyHostTokenReq::Describe() {
  static const respond::RecordInfo info = Record<VerifyHostTokenReq>("setup.verifyHostTokenReq")
                                              .Field(&VerifyHostTokenReq::HostToken, "host_token")
                                              .Build();
  return info;
}

const respond::RecordInfo& BindHostUserReq::Describe() {
  static const respond::RecordInfo info = Record<BindHostUserReq>("setup.bindHostUserReq")
                                              .Field(&BindHostUserReq::HostToken, "host_token")
                                              .Field(&BindHostUserReq::Password, "password")
                                              .Build();
  return info;
}

Handler::Handler(user::UserManager& userMgr, const user::RBACManager& rbacMgr,
                 auth::SessionAuth& sessAuth, HostTokenStore& hostTokenStore, auth::Clock& clock)
    : userMgr_(userMgr),
      rbacMgr_(rbacMgr),
      sessAuth_(sessAuth),
      hostTokenStore_(hostTokenStore),
      clock_(clock) {}

void Handler::VerifyHostToken(HttpContext& c) {
  VerifyHostTokenReq req;
  if (!webcommon::Bind(c, req, "verifyHostTokenReq").empty() || req.HostToken.empty()) {
    return respond::Error(c, 201, "bad request");
  }
  auto [stored, readErr] = hostTokenStore_.GetHostToken();
  if (readErr) return respond::Error(c, 200, readErr.Message());
  // An unset token gets the same answer as a wrong one, so only the debug log tells the two apart.
  if (stored.empty()) {
    log::Debugf("[Web API Server] valid host token failed, err: %s", "no host token is set");
    return respond::Error(c, 401, "wrong host token");
  }
  // The stored value is a salted hash, so it cannot be compared as text; the hash goes first and
  // the plain token second.
  if (!core::ComparePassword(stored, req.HostToken)) {
    log::Debugf("[Web API Server] valid host token failed, err: %s", "host token mismatch");
    return respond::Error(c, 401, "wrong host token");
  }
  respond::NoContent(c);
}

void Handler::BindHostUser(HttpContext& c) {
  BindHostUserReq req;
  if (!webcommon::Bind(c, req, "bindHostUserReq").empty() || req.HostToken.empty()) {
    return respond::Error(c, 201, "bad request");
  }

  // Taken after parsing, so a malformed request never waits, and held until the function returns.
  std::lock_guard<std::mutex> lock(hostTokenStore_.SetupMutex());
  auto [bound, bindErr] = hostTokenStore_.GetHostTokenBind();
  if (bindErr) return respond::Error(c, 200, bindErr.Message());
  if (bound) return respond::Error(c, 402, "already bound");
  // A wrong token sent with the password "abc1234" therefore gets 201, not 401.
  if (!validators::PasswordValid(req.Password)) {
    return respond::Error(c, 201, "format of password not valid");
  }
  auto [stored, readErr] = hostTokenStore_.GetHostToken();
  if (readErr) return respond::Error(c, 200, readErr.Message());
  if (stored.empty() || !core::ComparePassword(stored, req.HostToken)) {
    return respond::Error(c, 401, "wrong host token");
  }

  auto [admin, found] = userMgr_.GetUserByAccount("admin");
  if (!found) return respond::Error(c, 200, "user not found");
  user::UserUpdateForm form;
  form.Password = req.Password;
  // The password is written before the binding is recorded: if this edit fails, the flag is still
  // unset and the bind can be tried again.
  if (core::Error err = userMgr_.EditUser(admin.ID, form)) {
    return respond::Error(c, 200, err.Message());
  }
  if (core::Error err = hostTokenStore_.SetHostTokenBind()) {
    return respond::Error(c, 200, err.Message());
  }
  // The binding is already recorded here, so after a failure a repeated bind gets 402.
  auto [pair, issueErr] = sessAuth_.IssueTokenPair(admin.ID);
  if (issueErr) return respond::Error(c, 200, issueErr.Message());

  // Reads the account again so that the answer shows it as edited; if that fails, the earlier copy
  // is used.
  auto [updated, userErr] = userMgr_.GetUser(admin.ID);
  if (!userErr) admin = updated;
  respond::WithMetadata(c, webcommon::NewLoginResponse(pair, clock_.Now(), rbacMgr_, admin));
}

}  // namespace tolvamgr::api::web::setup

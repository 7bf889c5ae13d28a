/*
 * Serves the version, set-up and admin token requests by checking each one step by step and
 * answering at the first failure. The host token store's bind flag links two of the routes: set-up
 * runs only while it is unset and sets it as its last step, and a token is issued only once it is
 * set. Set-up also gives the admin account the password that token requests are later checked
 * against.
 */
#include "mgr/api/external/common/common_handler.h"

#include <chrono>
#include <mutex>

#include "mgr/api/external/common/answers.h"
#include "mgr/api/web/common/validators/validators.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/common/version.h"

namespace tolvamgr::api::external::extcommon {

namespace core = ::tolvamgr::common;
namespace {

constexpr char kAdminAccount[] = "admin";
constexpr core::StatusCode kWrongAdminPassword = 304;
constexpr core::StatusCode kWrongHostToken = 401;
constexpr core::StatusCode kAlreadyBound = 402;
constexpr core::StatusCode kNotBound = 403;

// The body as a JSON object, or the text of why it is none.
core::Result<Json> BodyObject(const httpserver::HttpContext& ctx) {
  // Unlike ObjectBody, this writes no answer and tells the two failures apart: "{" gives the
  // invalid JSON text, "[1]" the text asking for an object.
  Json body = Json::parse(ctx.Body(), nullptr, false);
  if (body.is_discarded()) return {{}, core::NewError("invalid JSON in the request body")};
  if (!body.is_object()) return {{}, core::NewError("the request body must be a JSON object")};
  return {std::move(body), {}};
}

// The string member `key`: "" when absent; an error when it holds another type.
core::Result<std::string> StringMember(const Json& body, const char* key) {
  auto it = body.find(key);
  // An explicit null counts as absent, so {"password": null} gives "" while {"password": 5} is an
  // error.
  if (it == body.end() || it->is_null()) return {"", {}};
  if (!it->is_string()) return {{}, core::Errorf("%s must be a string", key)};
  return {it->get<std::string>(), {}};
}

}  // namespace

// All but the version source are kept as references, so those objects must outlive the handler.
CommonHandler::CommonHandler(auth::AdminAuth& adminAuth, user::UserManager& userMgr,
                             EngineVersionSource engineVersion,
                             mgrconfig::MGRConfig& hostTokenStore, auth::Clock& clock)
    : adminAuth_(adminAuth),
      userMgr_(userMgr),
      engineVersion_(std::move(engineVersion)),
      hostTokenStore_(hostTokenStore),
      clock_(clock) {}

void CommonHandler::GetVersion(httpserver::HttpContext& ctx) {
  auto [engine, err] = engineVersion_(ctx.Ctx());
  // Without the engine's version the whole answer fails; the manager's version is not sent alone.
  if (err) return ReturnInternalError(ctx, err.Message());
  Json version;
  version["vovedov"] = engine;
  version["tolvamgr"] = std::string(core::MGRVersion());
  Return(ctx, version);
}

void CommonHandler::SetupAuthentication(httpserver::HttpContext& ctx) {
  // One set-up at a time, the web API's included: of set-ups racing, one binds.
  std::lock_guard<std::mutex> lock(hostTokenStore_.SetupMutex());
  // The bind flag comes first: once set up, the body is not even looked at.
  auto [bound, readErr] = hostTokenStore_.GetHostTokenBind();
  if (readErr) return ReturnInternalError(ctx, readErr.Message());
  if (bound) return ReturnError(ctx, kAlreadyBound);

  auto [body, bodyErr] = BodyObject(ctx);
  if (bodyErr) return ReturnBadRequest(ctx, bodyErr.Message());
  // An absent host_token is not refused here: it goes on to the comparison as "".
  auto [hostToken, tokenErr] = StringMember(body, "host_token");
  if (tokenErr) return ReturnBadRequest(ctx, tokenErr.Message());
  auto [password, passwordErr] = StringMember(body, "password");
  if (passwordErr) return ReturnBadRequest(ctx, passwordErr.Message());
  // The format is checked before the token, so a request with both wrong gets HTTP 400, not code
  // 401.
  if (!web::validators::PasswordValid(password)) {
    return ReturnBadRequest(ctx, "format of password not valid");
  }

  auto [hash, hashErr] = hostTokenStore_.GetHostToken();
  if (hashErr) return ReturnInternalError(ctx, hashErr.Message());
  // With no stored hash there is nothing to match, so any token is refused before ComparePassword
  // is called.
  if (hash.empty() || !core::ComparePassword(hash, hostToken)) {
    return ReturnError(ctx, kWrongHostToken);
  }

  auto [admin, found] = userMgr_.GetUserByAccount(kAdminAccount);
  (void)found;  // a missing account gives id 0, which EditUser refuses
  user::UserUpdateForm form;
  form.Password = password;
  if (core::Error err = userMgr_.EditUser(admin.ID, form)) {
    return ReturnInternalError(ctx, err.Message());
  }
  // The flag is set only after the password is stored. Were it set first, a failed EditUser would
  // leave set-up closed with the new password not in place.
  if (core::Error err = hostTokenStore_.SetHostTokenBind()) {
    return ReturnInternalError(ctx, err.Message());
  }
  // Code 0 makes this the success answer, with {} as its data.
  ReturnError(ctx, 0);
}

void CommonHandler::GenToken(httpserver::HttpContext& ctx) {
  auto [bound, readErr] = hostTokenStore_.GetHostTokenBind();
  if (readErr) return ReturnInternalError(ctx, readErr.Message());
  // Before set-up the answer is code 403 whatever the body holds, since the body is parsed only
  // afterwards.
  if (!bound) return ReturnError(ctx, kNotBound);

  auto [body, bodyErr] = BodyObject(ctx);
  if (bodyErr) return ReturnBadRequest(ctx, bodyErr.Message());
  auto [password, passwordErr] = StringMember(body, "password");
  if (passwordErr) return ReturnBadRequest(ctx, passwordErr.Message());
  // An absent, null or empty password ends here with HTTP 400; only a non-empty one can get code
  // 304.
  if (password.empty()) return ReturnBadRequest(ctx, "password is required");

  if (!userMgr_.ValidUser(kAdminAccount, password).ok()) {
    return ReturnError(ctx, kWrongAdminPassword);
  }
  auto [token, issueErr] = adminAuth_.Issue(core::AdminUserID);
  if (issueErr) return ReturnInternalError(ctx, issueErr.Message());
  // The expiry is computed from the handler's clock after the token is issued, not read back from
  // the token.
  auto expires = clock_.Now() + auth::AdminTokenLifespan;
  Json answer;
  answer["token"] = token;
  // The cast to seconds drops the fraction: 1000.9 s after the epoch is sent as 1000.
  answer["expired_timestamp"] = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  Return(ctx, answer);
}

void CommonHandler::DeleteToken(httpserver::HttpContext& ctx) {
  // Issue and Logout use the same fixed user ID, so no token needs to be passed in.
  adminAuth_.Logout(core::AdminUserID);
  ReturnError(ctx, 0);
}

}  // namespace tolvamgr::api::external::extcommon

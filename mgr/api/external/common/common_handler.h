// The external API's own routes: the versions, the one-time setup that binds the host token
// and sets the admin password, and the admin bearer token's issue and withdrawal.
#ifndef TOLVA_MGR_API_EXTERNAL_COMMON_COMMON_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_COMMON_COMMON_HANDLER_H_

#include <functional>
#include <string>

#include "mgr/api/common/auth/admin_auth.h"
#include "mgr/api/common/auth/clock.h"
#include "mgr/api/common/auth/tokens.h"
#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::api::external::extcommon {

// The engine's version text, or why it could not be asked.
using EngineVersionSource =
    std::function<::tolvamgr::common::Result<std::string>(const services::Context&)>;

class CommonHandler {
 public:
  CommonHandler(auth::AdminAuth& adminAuth, user::UserManager& userMgr,
                EngineVersionSource engineVersion, mgrconfig::MGRConfig& hostTokenStore,
                auth::Clock& clock = auth::SystemClock());

  // GET /api/v1/version: {"vovedov": engine, "tolvamgr": manager}.
  void GetVersion(httpserver::HttpContext& ctx);
  // POST /api/v1/setup/authentication {"host_token", "password"}.
  void SetupAuthentication(httpserver::HttpContext& ctx);
  // POST /api/v1/token {"password"}: {"token", "expired_timestamp"}.
  void GenToken(httpserver::HttpContext& ctx);
  // DELETE /api/v1/token.
  void DeleteToken(httpserver::HttpContext& ctx);

 private:
  auth::AdminAuth& adminAuth_;
  user::UserManager& userMgr_;
  EngineVersionSource engineVersion_;
  mgrconfig::MGRConfig& hostTokenStore_;
  auth::Clock& clock_;
};

}  // namespace tolvamgr::api::external::extcommon

#endif  // TOLVA_MGR_API_EXTERNAL_COMMON_COMMON_HANDLER_H_

// Web API handlers outside the RAID objects: login, logout and token refresh, ending a user's
// session by host token, the status shown on the login page, and the host's clock. All answer
// in the envelope, and a failed one leaves the state as it was.
#ifndef TOLVA_MGR_API_WEB_COMMON_COMMON_HANDLER_H_
#define TOLVA_MGR_API_WEB_COMMON_COMMON_HANDLER_H_

#include <cstdint>
#include <string>

#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::api::web::webcommon {

using httpserver::HttpContext;

// Whether the engine answers (the engine status check).
class EngineStatus {
 public:
  virtual ~EngineStatus() = default;
  virtual bool IsActive() = 0;
};

// The engine's service status, asked through the common repository.
struct HostServiceStatus {
  bool NeedReboot = false;
};
class ServiceStatusSource {
 public:
  virtual ~ServiceStatusSource() = default;
  virtual ::tolvamgr::common::Result<HostServiceStatus> GetStatus(const services::Context& ctx) = 0;
};

// The host's local time (host utilities).
struct LocalTime {
  uint64_t UnixSeconds = 0;
  std::string Zone;  // abbreviation, such as "CET"
};
class LocalTimeSource {
 public:
  virtual ~LocalTimeSource() = default;
  virtual LocalTime GetLocalTime() = 0;
};

class CommonHandler {
 public:
  // Every collaborator outlives the handler.
  CommonHandler(mgrconfig::MGRConfig& mgrConf, EngineStatus& statusService,
                user::UserManager& userMgr, const user::RBACManager& rbacMgr,
                auth::SessionAuth& sessionAuth, ServiceStatusSource& serviceStatus,
                LocalTimeSource& localTime, auth::Clock& clock = auth::SystemClock());

  void GetStatusInfo(HttpContext& c);
  void Login(HttpContext& c);
  void LoginPerpetual(HttpContext& c) { Login(c); }
  void Logout(HttpContext& c);
  void RefreshTokenHandler(HttpContext& c);
  // Path parameter "id". The host token is checked first: without the right one the answer
  // is 401 whatever the id, so the route tells nothing about which ids exist.
  void DeleteUserToken(HttpContext& c);
  void GetTime(HttpContext& c);

 private:
  mgrconfig::MGRConfig& mgrConf_;
  EngineStatus& statusService_;
  user::UserManager& userMgr_;
  const user::RBACManager& rbacMgr_;
  auth::SessionAuth& sessionAuth_;
  ServiceStatusSource& serviceStatus_;
  LocalTimeSource& localTime_;
  auth::Clock& clock_;
};

}  // namespace tolvamgr::api::web::webcommon

#endif  // TOLVA_MGR_API_WEB_COMMON_COMMON_HANDLER_H_

// The first-time setup of an installation: proving possession of the host token (a secret
// made on the host with the service's command line and kept only as a bcrypt hash), and the
// one-time bind that sets the built-in admin account's password and logs the caller in as
// that account. Neither route needs a log-in token.
#ifndef TOLVA_MGR_API_WEB_SETUP_SETUP_HANDLER_H_
#define TOLVA_MGR_API_WEB_SETUP_SETUP_HANDLER_H_

#include <mutex>
#include <string>

#include "mgr/api/common/auth/clock.h"
#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::api::web::setup {

using httpserver::HttpContext;

// Where the host token's hash and the bound flag live (the manager configuration).
class HostTokenStore {
 public:
  virtual ~HostTokenStore() = default;
  virtual ::tolvamgr::common::Result<std::string> GetHostToken() = 0;
  virtual ::tolvamgr::common::Result<bool> GetHostTokenBind() = 0;
  virtual ::tolvamgr::common::Error SetHostTokenBind() = 0;
  // Held by every first-time set-up of the service, the external API's included.
  virtual std::mutex& SetupMutex() = 0;
};

// The manager configuration as the host-token store.
class MGRConfigHostTokens : public HostTokenStore {
 public:
  explicit MGRConfigHostTokens(mgrconfig::MGRConfig& conf) : conf_(conf) {}
  ::tolvamgr::common::Result<std::string> GetHostToken() override { return conf_.GetHostToken(); }
  ::tolvamgr::common::Result<bool> GetHostTokenBind() override { return conf_.GetHostTokenBind(); }
  ::tolvamgr::common::Error SetHostTokenBind() override { return conf_.SetHostTokenBind(); }
  std::mutex& SetupMutex() override { return conf_.SetupMutex(); }

 private:
  mgrconfig::MGRConfig& conf_;
};

struct VerifyHostTokenReq {
  std::string HostToken;
  static const respond::RecordInfo& Describe();
};

struct BindHostUserReq {
  std::string HostToken;
  std::string Password;
  static const respond::RecordInfo& Describe();
};

class Handler {
 public:
  // Every collaborator outlives the handler.
  Handler(user::UserManager& userMgr, const user::RBACManager& rbacMgr, auth::SessionAuth& sessAuth,
          HostTokenStore& hostTokenStore, auth::Clock& clock = auth::SystemClock());

  void VerifyHostToken(HttpContext& c);
  // Held under the store's set-up lock from the bound check to the recording of the binding,
  // so of two binds sent at once, on either API, exactly one sets the admin password.
  void BindHostUser(HttpContext& c);

 private:
  user::UserManager& userMgr_;
  const user::RBACManager& rbacMgr_;
  auth::SessionAuth& sessAuth_;
  HostTokenStore& hostTokenStore_;
  auth::Clock& clock_;
};

}  // namespace tolvamgr::api::web::setup

#endif  // TOLVA_MGR_API_WEB_SETUP_SETUP_HANDLER_H_

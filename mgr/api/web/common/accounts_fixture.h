// Tests only: the account store of the installed service on a simulated machine, with real
// session tokens, for the handlers that read or change accounts.
#ifndef TOLVA_MGR_API_WEB_COMMON_ACCOUNTS_FIXTURE_H_
#define TOLVA_MGR_API_WEB_COMMON_ACCOUNTS_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>

#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/auth/signing_keys.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/testing/manager_paths.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::webcommon {

// The log, the database with its roles, the configuration file, the accounts in it and the
// session tokens over them. A fixture deriving from this one ends its own members first.
class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() : db_(::tolvamgr::testing::kConfDir, ::tolvamgr::testing::kDbPath) {
    log::New(::tolvamgr::testing::kLogPath, log::OptNoStderr);
    db_.init();
    rbac_.init(db_);
    conf_ = std::make_unique<mgrconfig::MGRConfig>(::tolvamgr::testing::kConfPath,
                                                   ::tolvamgr::testing::kLockPath);
    users_ = std::make_unique<user::UserManager>(*conf_, user::ReservedAccount{});
    session_ = std::make_unique<auth::SessionAuth>(
        [this] { return conf_->GetUUID(); }, [this](uint64_t id) { return users_->GetUser(id); },
        auth::LoadOrCreateTokenSecret(auth::TokenSecretPath()).value);
  }

  sim::TestMachine t_;
  db::DB db_;
  user::RBACManager rbac_;
  std::unique_ptr<mgrconfig::MGRConfig> conf_;
  std::unique_ptr<user::UserManager> users_;
  std::unique_ptr<auth::SessionAuth> session_;
};

}  // namespace tolvamgr::api::web::webcommon

#endif  // TOLVA_MGR_API_WEB_COMMON_ACCOUNTS_FIXTURE_H_

// The manager's files on a simulated machine for its tests: the log, the SQLite database with
// its tables made and the configuration file where the installed service keeps them, and a
// fake engine on 127.0.0.1 to dial.
#ifndef TOLVA_MGR_INTERNAL_TESTING_MANAGER_FILES_H_
#define TOLVA_MGR_INTERNAL_TESTING_MANAGER_FILES_H_

#include <gtest/gtest.h>

#include <memory>

#include "mgr/internal/db/db.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::testing {

// A test fixture deriving from this one ends its own members, which use these, before these.
class ManagerFilesTest : public ::testing::Test {
 protected:
  ManagerFilesTest() {
    log::New(kLogPath, log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::DebugLevel);
    database_.init();
    conf_ = std::make_shared<mgrconfig::MGRConfig>(kConfPath, kLockPath);
    engine_.Start();
  }

  // A channel to the fake engine; a failed dial fails the test.
  std::shared_ptr<grpc::Channel> DialFakeEngine() {
    auto [conn, err] = quorvex::DialEngine(engine_.address(), "");
    EXPECT_FALSE(err);
    return conn;
  }

  sim::TestMachine t_;
  db::DB database_{kConfDir, kDbPath};
  std::shared_ptr<mgrconfig::MGRConfig> conf_;
  quorvex::testing::FakeEngineServer engine_;
};

}  // namespace tolvamgr::testing

#endif  // TOLVA_MGR_INTERNAL_TESTING_MANAGER_FILES_H_

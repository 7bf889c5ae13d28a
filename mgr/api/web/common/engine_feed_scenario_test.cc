// The main road of a change, end to end: the fake engine streams a virtual-drive change, the
// orchestrator pulls the snapshot and announces the changed store on the process notifier, and
// the websocket hub pushes it to a browser admitted over HTTPS with its session token.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/httpserver/https_server.h"
#include "mgr/api/common/testing/https_test_client.h"
#include "mgr/api/common/testing/test_certificate.h"
#include "mgr/api/web/common/auth_middleware.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::webcommon {
namespace {

using namespace std::chrono_literals;

using namespace ::tolvamgr::testing;  // the manager's file paths

tvapi::ManagedResourcesInfo OneVirtualDrive(uint64_t blocks) {
  tvapi::ManagedResourcesInfo info;
  auto* vd = info.add_vds();
  vd->set_uuid(0x2001);
  vd->set_vd_id(0);
  vd->set_dg_uuid(0x1001);
  vd->set_dg_id(0);
  vd->set_block_num(blocks);
  return info;
}

TEST(EngineFeedScenarioTest, ABrowserIsToldOfAVirtualDriveChangeTheEngineStreams) {
  sim::TestMachine machine;
  log::New(kLogPath, log::OptNoStderr);
  mgrconfig::MGRConfig conf(kConfPath, kLockPath);
  user::UserManager users(conf, {});
  uint64_t ada =
      users.AddUser("ada", "adapass12", "Ada", "", ::tolvamgr::common::UR_ADMIN).value.ID;
  auth::SessionAuth session([&] { return conf.GetUUID(); },
                            [&](uint64_t id) { return users.GetUser(id); },
                            auth::LoadOrCreateTokenSecret(auth::TokenSecretPath()).value);
  std::string token = session.IssueTokenPair(ada).value.first;

  // The web server's part: the hub on the process notifier, its loop, the websocket route.
  auto hub = wsocket::WsConnHub::Get();
  notifier::Global().Listen(hub, {::tolvamgr::common::NT_ALL});
  std::thread hubLoop([&] { hub->Sync(); });
  static const auto cert = testing::MakeTestCertificate();
  httpserver::Router router;
  router.Handle("GET", "/api/v1/socket", {SocketHandler(session, hub)});
  httpserver::ServerOptions options;
  options.address = "127.0.0.1";
  options.cert_pem = cert.cert_pem;
  options.key_pem = cert.key_pem;
  httpserver::HttpsServer server(options, std::move(router));
  ASSERT_FALSE(server.Start());

  // The engine and the orchestrator, which announces on the process notifier.
  quorvex::testing::FakeEngineServer engine;
  engine.SetReply("ManagedResources", OneVirtualDrive(100));
  engine.Start();
  auto [channel, err] = quorvex::DialEngine(engine.address(), "");
  ASSERT_TRUE(err.ok()) << err.Message();
  auto orchestrator = std::make_shared<raid::ResourcesOrchestrator>(
      quorvex::NewTolvaAPIClient(channel), quorvex::NewTolvaAsyncAPIClient(channel),
      notifier::Global(), std::vector<raid::Option>{raid::WithStreamRetryStep(10ms)});
  auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
  std::thread orchestration([&, ctx = ctx] { orchestrator->Run(ctx); });
  ASSERT_TRUE(engine.WaitForStreams(1));

  size_t peers = hub->PeerCount();
  auto browser = testing::WsTestClient::Connect(server.Port(), cert.cert_pem,
                                                "/api/v1/socket?token=" + token, {}, nullptr);
  ASSERT_NE(browser, nullptr);
  for (int i = 0; i < 200 && hub->PeerCount() == peers; ++i) std::this_thread::sleep_for(10ms);
  // Whatever the start-up pull announced has gone out before the browser joined or is read
  // past here.
  std::this_thread::sleep_for(200ms);
  while (browser->Read(100ms)) {
  }

  engine.SetReply("ManagedResources", OneVirtualDrive(200));
  engine.PushTypes({tvapi::TOLVA_VD});
  EXPECT_EQ(browser->Read(10s), R"({"type":"resource_changed","data":"vd"})");

  cancel();
  orchestration.join();
  engine.Stop();
  hub->Stop();
  hubLoop.join();
  EXPECT_FALSE(server.Shutdown(1s));
}

}  // namespace
}  // namespace tolvamgr::api::web::webcommon

/*
 * Sends notifications through a real notifier and checks the exact JSON text that the hub's peers
 * receive. CuedConn scripts write failures, while one test connects real websocket clients to an
 * HTTPS server. HubTest registers its hub with the notifier at once but runs Sync only after
 * StartLoop, so a test can queue contents or a stop signal beforehand. Since the loop runs on
 * another thread, results are read after Settle, and StopLoop joins that thread before the hub is
 * destroyed.
 */
#include "mgr/api/web/common/wsocket/ws_conn_hub.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "mgr/api/common/httpserver/https_server.h"
#include "mgr/api/common/testing/https_test_client.h"
#include "mgr/api/common/testing/test_certificate.h"

namespace tolvamgr::api::web::wsocket {
namespace {

using namespace std::chrono_literals;

// A connection whose writes fail on cue, which no real socket does on demand: `failures`
// lists the outcome of each write (true: fail); once it is used up, writes succeed.
class CuedConn : public WsConn {
 public:
  explicit CuedConn(std::deque<bool> failures = {}) : failures_(std::move(failures)) {}
  common::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return {};
  }
  common::Error ReadJSON(nlohmann::ordered_json&) override { return {}; }
  common::Error WriteJSON(const nlohmann::ordered_json& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A cue is used up even by a write after Close, which fails whatever the cue says. With cues
    // {true, false} the first write fails and the second is recorded.
    bool fail = !failures_.empty() && failures_.front();
    if (!failures_.empty()) failures_.pop_front();
    if (fail || closed_) return common::NewError("broken pipe");
    written_.push_back(value.dump());
    return {};
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  bool Closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::deque<bool> failures_;
  std::vector<std::string> written_;
  bool closed_ = false;
};

// A hub listening to a notifier of its own, its loop on a thread.
class HubTest : public ::testing::Test {
 protected:
  HubTest() : hub_(std::make_shared<WsConnHub>()), notifier_(notifier::NewNotifier()) {
    notifier_->Listen(hub_, {common::NT_ALL});
  }
  ~HubTest() override { StopLoop(); }
  void StartLoop() {
    loop_ = std::thread([this] { hub_->Sync(); });
  }
  void StopLoop() {
    // Without this check Stop would leave a signal that no loop takes, and a later Sync would
    // return at once. It also lets a test call StopLoop itself before the destructor does.
    if (!loop_.joinable()) return;
    hub_->Stop();
    loop_.join();
  }
  // Waits until the queue is drained and the loop has written what it took.
  void Settle() {
    // An empty queue only shows that the loop took the content, not that it wrote it, hence the
    // further 30 ms. The wait is bounded at 200 rounds of 5 ms, about one second.
    for (int i = 0; i < 200 && hub_->ReceiveChan()->Len() > 0; ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(30ms);
  }

  std::shared_ptr<WsConnHub> hub_;
  std::unique_ptr<notifier::Notifier> notifier_;
  std::thread loop_;
};

TEST_F(HubTest, EachNotificationBecomesItsMessage) {
  auto conn = std::make_shared<CuedConn>();
  hub_->AddPeer(std::make_shared<WsPeer>(conn));
  StartLoop();
  notifier_->NotifyResourceChanged(common::MGR_CC_REPORT);
  Settle();
  // The expected text has the accented letters in upper case too, which an ASCII-only conversion
  // would leave unchanged.
  notifier_->NotifyNewEvent("task_submitted.délété_drive_groups", {{"dg", "3"}}, common::ES_WARN);
  Settle();
  notifier_->NotifyResourceUnmarked(common::TOLVA_PD, uint64_t{0});
  Settle();
  notifier_->NotifyResourceUnmarked(common::TOLVA_PD, uint64_t{1234});
  Settle();
  notifier_->Notify(std::make_shared<notifier::NotifyContent>(
      notifier::NotifyContent{common::NT_QS_PROGRESS, nlohmann::json{{"step", 2}}}));
  Settle();
  EXPECT_EQ(
      conn->Written(),
      (std::vector<std::string>{
          R"({"type":"resource_changed","data":"cc_report"})",
          R"({"type":"event","data":{"name":"TASK_SUBMITTED.DÉLÉTÉ_DRIVE_GROUPS","params":{"dg":"3"},"severity":"warning"}})",
          R"({"type":"resource_unmarked","data":{"type":"pd","uuid":""}})",
          R"({"type":"resource_unmarked","data":{"type":"pd","uuid":"1234"}})",
          R"({"type":"quick_setup.progress","data":{"step":2}})",
      }));
}

TEST_F(HubTest, APeerIsDroppedAtItsFourthFailureInARowOnly) {
  // Three failures bring the count to 3, so IsAlive is already false, yet the peer stays in the
  // hub. The fourth write succeeds and sets the count back to 0; with the fifth message that makes
  // two written texts.
  auto recovers = std::make_shared<CuedConn>(std::deque<bool>{true, true, true, false});
  auto dies = std::make_shared<CuedConn>(std::deque<bool>{true, true, true, true});
  auto healthy = std::make_shared<CuedConn>();
  auto recovers_peer = std::make_shared<WsPeer>(recovers);
  hub_->AddPeer(recovers_peer);
  hub_->AddPeer(std::make_shared<WsPeer>(dies));
  hub_->AddPeer(std::make_shared<WsPeer>(healthy));
  StartLoop();
  for (int i = 0; i < 5; ++i) {
    notifier_->NotifyResourceChanged(common::TOLVA_VD);
    Settle();
    if (i == 2) {
      EXPECT_FALSE(recovers_peer->IsAlive()) << "three failures in a row";
    }
  }
  EXPECT_EQ(recovers_peer->RetryNum(), 0u) << "a success resets the count";
  EXPECT_EQ(recovers->Written().size(), 2u);
  EXPECT_FALSE(recovers->Closed());
  EXPECT_TRUE(dies->Closed());
  EXPECT_EQ(hub_->PeerCount(), 2u);
  EXPECT_EQ(healthy->Written().size(), 5u) << "the other peers get every message";
}

TEST_F(HubTest, AStopTakenWithContentsQueuedLeavesThemForTheNextRun) {
  auto conn = std::make_shared<CuedConn>();
  hub_->AddPeer(std::make_shared<WsPeer>(conn));
  // No loop is running, so the signal stays pending; a second Stop here would block for good.
  hub_->Stop();
  notifier_->NotifyResourceChanged(common::TOLVA_PD);
  notifier_->NotifyResourceChanged(common::TOLVA_DG);
  hub_->Sync();  // takes the signal first and returns
  EXPECT_TRUE(conn->Written().empty());
  EXPECT_EQ(hub_->ReceiveChan()->Len(), 2u);
  StartLoop();
  Settle();
  EXPECT_EQ(conn->Written().size(), 2u);
  // Beyond five queued contents the notifier drops the rest without waiting.
  StopLoop();
  // With the loop joined nothing empties the queue, so of these seven contents five stay and two
  // are lost.
  for (int i = 0; i < 7; ++i) notifier_->NotifyResourceChanged(common::TOLVA_VD);
  EXPECT_EQ(hub_->ReceiveChan()->Len(), WsConnHub::kReceiveCapacity);
}

TEST(HubGetTest, EveryThreadGetsTheSameHub) {
  std::vector<std::future<WsConnHub*>> got;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async forces a thread for each call; the default policy may put the call off
    // until get() and run it on this thread.
    got.push_back(std::async(std::launch::async, [] { return WsConnHub::Get().get(); }));
  }
  WsConnHub* first = got[0].get();
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].get(), first);
}

TEST_F(HubTest, BrowsersOverRealWebsocketsGetTheMessageAndAGoneOneIsDropped) {
  static const auto cert = testing::MakeTestCertificate();
  httpserver::Router router;
  router.Handle("GET", "/socket", {[this](httpserver::HttpContext& c) {
                  c.UpgradeWebsocket([this](std::shared_ptr<httpserver::WebSocketConn> conn) {
                    hub_->AddPeer(std::make_shared<WsPeer>(NewWsConn(std::move(conn))));
                  });
                }});
  httpserver::ServerOptions options;
  options.address = "127.0.0.1";
  options.cert_pem = cert.cert_pem;
  options.key_pem = cert.key_pem;
  httpserver::HttpsServer server(options, std::move(router));
  ASSERT_FALSE(server.Start());
  auto live = testing::WsTestClient::Connect(server.Port(), cert.cert_pem, "/socket", {}, nullptr);
  auto gone = testing::WsTestClient::Connect(server.Port(), cert.cert_pem, "/socket", {}, nullptr);
  ASSERT_TRUE(live && gone);
  // Peers are added from the server's upgrade callback, so the test waits up to about a second for
  // both before it drops one.
  for (int i = 0; i < 100 && hub_->PeerCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hub_->PeerCount(), 2u);
  gone.reset();
  StartLoop();
  // A write to a socket whose far end has gone can still succeed at first; six messages leave two
  // to spare beyond the four failures in a row.
  for (int i = 0; i < 6; ++i) {
    notifier_->NotifyResourceChanged(common::TOLVA_VD);
    Settle();
    EXPECT_EQ(live->Read(5s), R"({"type":"resource_changed","data":"vd"})");
  }
  EXPECT_EQ(hub_->PeerCount(), 1u) << "the closed browser was dropped";
  StopLoop();
  EXPECT_FALSE(server.Shutdown(500ms));
}

}  // namespace
}  // namespace tolvamgr::api::web::wsocket

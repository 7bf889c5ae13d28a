// The manager's resource orchestrator against a real engine on a simulated machine: the
// start-up pull, a change made by another client, and the engine stopped and restarted under
// a running orchestrator.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgr/internal/common/wrapped_error.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "tests/e2e/raid_engine.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using namespace tolvamgr;
using common::ResourceType;

// The real async client, counted: every stream open (and whether it worked) and every
// snapshot pull, with a wait for a count.
class CountingAsyncClient : public quorvex::TolvaAsyncAPIClient {
 public:
  // Shares ownership of the real client and passes every call on to it, so the orchestrator works
  // as usual while the test watches the counts.
  explicit CountingAsyncClient(std::shared_ptr<quorvex::TolvaAsyncAPIClient> real)
      : real_(std::move(real)) {}

  common::Result<quorvex::StreamReceiver> ListenResourceChange(
      const services::Context& ctx) override {
    auto result = real_->ListenResourceChange(ctx);
    // Counted after the real call has returned, so a waiter that sees the number knows the attempt
    // is finished.
    Count(result.ok() ? opened_ : failedOpens_);
    return result;
  }
  common::Result<quorvex::ManagedResources> GetManagedResources(
      const services::Context& ctx) override {
    auto result = real_->GetManagedResources(ctx);
    // Counts each pull, whether it succeeded or not.
    Count(snapshots_);
    return result;
  }

  int Opened() const { return opened_.load(); }
  int FailedOpens() const { return failedOpens_.load(); }
  int Snapshots() const { return snapshots_.load(); }
  // Runs `done` with mu_ held and again at each wake-up, and returns false once kPatience has
  // passed. `done` may use the getters above because they read atomics without locking; calling
  // Count or WaitUntil from it would lock mu_ twice.
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, done);
  }

 private:
  void Count(std::atomic<int>& counter) {
    // The counters are atomic, yet the increment is made under the mutex: otherwise it could fall
    // between a waiter's check and its sleep, and that wake-up would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    ++counter;
    cv_.notify_all();
  }
  std::shared_ptr<quorvex::TolvaAsyncAPIClient> real_;
  std::atomic<int> opened_{0}, failedOpens_{0}, snapshots_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The kinds announced as changed, in order.
class Changes {
 public:
  Changes() : notifier_(notifier::NewNotifier()) {
    // Subscribes to resource changes only, so each item in the queue should carry a ResourceType;
    // the any_cast in Next and Drain throws on anything else.
    notifier_->Listen(forward_, {common::NT_RESOURCE_CHANGED});
  }
  notifier::Notifier& Notifier() { return *notifier_; }
  // Waits for `n` announcements under one deadline shared by all of them. On a timeout it returns
  // the fewer it has, so callers must check the size or the contents.
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (seen.size() < n) {
      auto content = queue_->Get({}, deadline);
      if (!content) break;
      seen.emplace_back(common::String(std::any_cast<ResourceType>((*content)->Data)));
    }
    return seen;
  }
  // Takes what is queued now without waiting. An empty result proves that nothing was announced
  // only if the pass in question is known to be over.
  std::vector<std::string> Drain() {
    std::vector<std::string> seen;
    while (auto content = queue_->TryGet())
      seen.emplace_back(common::String(std::any_cast<ResourceType>((*content)->Data)));
    return seen;
  }

 private:
  // Hands the notifier the same queue that Next and Drain read from.
  struct Forward : notifier::Listener {
    explicit Forward(std::shared_ptr<notifier::ContentChan> q) : queue(std::move(q)) {}
    std::shared_ptr<notifier::ContentChan> ReceiveChan() override { return queue; }
    std::shared_ptr<notifier::ContentChan> queue;
  };
  // Must stay declared before forward_, whose initializer copies this pointer; members are
  // initialized in the order of declaration.
  std::shared_ptr<notifier::ContentChan> queue_ = std::make_shared<notifier::ContentChan>(1000);
  std::shared_ptr<Forward> forward_ = std::make_shared<Forward>(queue_);
  std::unique_ptr<notifier::Notifier> notifier_;
};

// Fixture for the orchestrator itself, without use cases. SetUpEngine comes first and
// StartOrchestrator second, so the start-up pull meets an engine that already has drives, a group
// and a virtual drive. Tests then follow the orchestrator from outside: changes_ for what it
// announces, async_ for its streams and pulls, lists_ for the types it was told about. Its thread
// works alongside the test, so each step waits on one of these before reading a store.
class OrchestratorE2ETest : public RaidEngineTest {
 protected:
  // Four SSDs taken over, a RAID5 group of them and one virtual drive over all its space.
  void SetUpEngine() {
    UseMachine(4);
    // Picked once and kept: the orchestrator dials this port, and a restarted engine must be found
    // there again.
    port_ = loopback::FreePort();
    StartEngineOnPort();
    CreateDrives(4);
    uint32_t disk = 0;
    CreateGroupWithDisk(tvapi::DGM_RAID5, 4, &disk);
    log::New("C:\\mgr.log", log::OptNoStderr);
    // The level is shared by the whole process, so TearDown sets it back to InfoLevel for the
    // tests that follow.
    log::FileLogLvl.SetLevel(log::DebugLevel);
  }
  // The engine always on the same port, as a restarted engine comes back.
  void StartEngineOnPort() {
    engine_ = std::make_unique<Engine>(Out(), port_);
    const std::string listening = "Server listening on 127.0.0.1:" + std::to_string(port_);
    const size_t before = Count(Log(), listening);
    ASSERT_TRUE(Eventually([&] { return Count(Log(), listening) > before; })) << Log();
    // Serves the test's own calls; the orchestrator has a separate connection from DialEngine.
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }

  void StartOrchestrator() {
    auto [conn, err] = quorvex::DialEngine("localhost:" + std::to_string(port_), "");
    ASSERT_TRUE(err.ok()) << err.Message();
    sync_ = quorvex::NewTolvaAPIClient(conn);
    async_ = std::make_shared<CountingAsyncClient>(quorvex::NewTolvaAsyncAPIClient(conn));
    // The short retry step keeps the failed reconnects quick. The pause callback does not hold
    // anything up here: it only records the list of types it is given.
    orch_ = std::make_shared<raid::ResourcesOrchestrator>(
        sync_, async_, changes_.Notifier(),
        std::vector<raid::Option>{raid::WithStreamRetryStep(10ms),
                                  raid::WithReceivePause([this](const auto& types) {
                                    std::lock_guard<std::mutex> lock(listsMu_);
                                    lists_.push_back(types);
                                  })});
    auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
    cancel_ = cancel;
    // The context is copied into the thread, since the local one is gone when this function
    // returns.
    runner_ = std::thread([this, ctx = ctx] { orch_->Run(ctx); });
    // Only the first stream is open at this point; the start-up pull may still be running, so
    // tests go on to wait for its five announcements.
    ASSERT_TRUE(async_->WaitUntil([&] { return async_->Opened() >= 1; }));
  }

  void TearDown() override {
    // Cancel has to come before join, or Run would have no reason to return, and join before the
    // members that the thread uses are destroyed. A test that has already cancelled and joined is
    // fine: joinable() is then false.
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    log::FileLogLvl.SetLevel(log::InfoLevel);
    RaidEngineTest::TearDown();
  }

  std::string ManagerLog() {
    // The logger is released before its file is read, so call this only when the manager has
    // nothing more to log. "C:\mgr.log" lies in the machine's drive_c folder.
    log::Free();
    return ReadText(machine_->folder() / "drive_c" / "mgr.log");
  }

  // Edits group 0 through the test's own channel, bypassing sync_, so the orchestrator can learn
  // of the change only from the engine.
  grpc::Status EditGroup(const std::string& attr, const std::string& value) {
    tvapi::DriveGroupEditRequest edit;
    edit.set_dg_id(0);
    edit.set_attr(attr);
    edit.set_val(value);
    tvapi::DriveGroupEditReply reply;
    return Call(&Public::DriveGroupEdit, edit, &reply);
  }

  std::vector<quorvex::ResourceTypeList> Lists() {
    // Returns a copy made under the lock, because the callback may append to lists_ while the test
    // looks at it.
    std::lock_guard<std::mutex> lock(listsMu_);
    return lists_;
  }

  int port_ = 0;
  Changes changes_;
  std::shared_ptr<quorvex::TolvaAPIClient> sync_;
  std::shared_ptr<CountingAsyncClient> async_;
  std::shared_ptr<raid::ResourcesOrchestrator> orch_;
  services::CancelFunc cancel_;
  std::thread runner_;
  std::mutex listsMu_;
  std::vector<quorvex::ResourceTypeList> lists_;
};

TEST_F(OrchestratorE2ETest, StartUpPullMirrorsTheEnginesDrivesGroupAndVirtualDrive) {
  SetUpEngine();
  // The engine's own view, taken before the orchestrator starts, is what the stores are compared
  // with.
  const tvapi::DriveGroupInfo group = Group();
  const std::string devPath = VirtualDrive().dev_path();
  StartOrchestrator();

  // Also the wait for the pull: the stores are read only after all five announcements have
  // arrived, in this order and with cc twice.
  EXPECT_EQ(changes_.Next(5), (std::vector<std::string>{"pd", "dg", "vd", "cc", "cc"}));
  EXPECT_EQ(orch_->GetPdStore()->List().size(), 4u);
  auto [dg, dgErr] = orch_->GetDgStore()->FindById(0);
  ASSERT_TRUE(dgErr.ok());
  EXPECT_EQ(dg->Mode, common::DGM_RAID5);
  // The engine reports blocks and the store holds units 4096 times smaller, so 1,000 blocks appear
  // as 4,096,000.
  EXPECT_EQ(dg->Capacity, group.block_num() * 4096);
  EXPECT_EQ(dg->Free, group.free_block_num() * 4096);
  EXPECT_EQ(dg->PdUuids.size(), 4u);
  auto vds = orch_->GetVdStore()->List();
  ASSERT_EQ(vds.size(), 1u);
  // The store keeps the path up to its first space: "a b" becomes "a". Without a space find
  // returns npos, and substr gives the whole string.
  EXPECT_EQ(vds[0]->DevPath, devPath.substr(0, devPath.find(' ')));
  EXPECT_EQ(vds[0]->DgUuid, dg->Uuid);
  auto cc = orch_->GetCcStore()->Get();
  ASSERT_TRUE(cc->CurIdTasks.has_value());
  // One task entry, under key 0, the id by which the group was found above.
  EXPECT_EQ(cc->CurIdTasks->size(), 1u);
  EXPECT_EQ(cc->CurIdTasks->count(0), 1u);
  EXPECT_TRUE(orch_->GetCxStore()->List().empty());
  EXPECT_TRUE(orch_->GetEtStore()->List().empty());
  EXPECT_TRUE(orch_->GetRtStore()->List().empty());
}

TEST_F(OrchestratorE2ETest, AnEditByAnotherClientReachesTheGroupStoreInOnePass) {
  SetUpEngine();
  StartOrchestrator();
  // Uses up the start-up announcements, so that the next one read belongs to the edit.
  ASSERT_EQ(changes_.Next(5).size(), 5u);
  auto before = orch_->GetDgStore()->FindById(0).value;
  ASSERT_EQ(before->RebuildSpeed, common::DGSM_HIGH);  // the engine's default
  // Both baselines are taken before the edit; the checks at the end look at the growth, not at
  // totals that depend on the start-up.
  const size_t listsBefore = Lists().size();
  const int snapshotsBefore = async_->Snapshots();

  grpc::Status status = EditGroup("rebuild_speed", "normal");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(changes_.Next(1), (std::vector<std::string>{"dg"}));
  EXPECT_EQ(orch_->GetDgStore()->FindById(0).value->RebuildSpeed, common::DGSM_NORMAL);

  // The pass that announced dg is over once a waiter registered now completes.
  auto waiter = orch_->NotifyAndWaitRefresh({common::TOLVA_DG}).value;
  ASSERT_TRUE(waiter->Done()->WaitFor(kPatience));
  EXPECT_TRUE(waiter->Result().ok());
  // The waiter's own pass found nothing new, so it must not have announced anything either.
  EXPECT_TRUE(changes_.Drain().empty());

  auto lists = Lists();
  ASSERT_EQ(lists.size(), listsBefore + 1) << "one message for the edit";
  quorvex::ResourceTypeList named = lists.back();
  // Sorted because the order of types within a message does not matter here; the expected list has
  // to be in ascending enum order.
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (quorvex::ResourceTypeList{common::TOLVA_PD, common::TOLVA_DG, common::TOLVA_VD,
                                              common::TOLVA_CC}));
  // From a baseline of 1 the count must reach exactly 3: more would mean that one edit caused
  // repeated pulls.
  EXPECT_EQ(async_->Snapshots(), snapshotsBefore + 2) << "one pass for the edit, one for us";
}

TEST_F(OrchestratorE2ETest, AStoppedEngineLeavesTheStoresAndItsNextChangeRefreshesOnceBack) {
  SetUpEngine();
  StartOrchestrator();
  ASSERT_EQ(changes_.Next(5).size(), 5u);

  StopEngine();
  // One whole reconnect cycle fails: three attempts.
  ASSERT_TRUE(async_->WaitUntil([&] { return async_->FailedOpens() >= 3; }));
  // Losing the engine must not empty the stores; they keep the last state pulled.
  EXPECT_EQ(orch_->GetPdStore()->List().size(), 4u);
  EXPECT_EQ(orch_->GetDgStore()->List().size(), 1u);
  EXPECT_EQ(orch_->GetVdStore()->List().size(), 1u);
  // A direct call while the engine is down gives the unknown type together with an error, and
  // ErrorAs looks for the MgrError in it.
  auto [gpu, gpuErr] = sync_->GetGPUType(services::Context::Background());
  EXPECT_EQ(gpu, quorvex::kUnknownGPUType);
  const auto* cause = common::ErrorAs<common::MgrError>(gpuErr);
  ASSERT_NE(cause, nullptr) << gpuErr.Message();
  EXPECT_EQ(cause->ErrStatus, common::ErrInternal);

  // Reopens may have succeeded while the engine was stopping, so the wait is for growth over the
  // present count rather than for a fixed number.
  const int opened = async_->Opened();
  StartEngineOnPort();
  // The edit must wait for the new stream, or its change message could be sent with nobody
  // listening.
  ASSERT_TRUE(async_->WaitUntil([&] { return async_->Opened() > opened; }));
  grpc::Status status = EditGroup("rebuild_speed", "low");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(changes_.Next(1), (std::vector<std::string>{"dg"}));
  EXPECT_EQ(orch_->GetDgStore()->FindById(0).value->RebuildSpeed, common::DGSM_LOW);

  // Ends the orchestrator before the log and the counters are compared; otherwise either could
  // still move between the two readings.
  cancel_();
  runner_.join();
  const std::string log = ManagerLog();
  // The stop ends the stream once. Reopens can still reach the stopping engine while its
  // connection lingers, and each such stream ends at once: a few more lines on a loaded machine,
  // never the spin of a reopen loop that does not wait for the connection (thousands of lines
  // over the seconds the engine is down).
  const size_t closed = Count(
      log, "[Orchestrator] the streaming channel has been closed; recheck the service status.");
  EXPECT_GE(closed, 1u) << log;
  EXPECT_LE(closed, 10u) << log;
  // Three failed opens make one cycle and one log line. The integer division drops a cycle cut
  // short by the restart: 7 failed opens give 2 lines.
  EXPECT_EQ(Count(log, "[Orchestrator] failed to setup connection of tolva server"),
            static_cast<size_t>(async_->FailedOpens() / 3))
      << log;
}

}  // namespace
}  // namespace tolva

// Consistency-check operations through the control API on a real loopback
// server, over an active service on a simulated machine: a RAID5 group over
// three SSDs on the product's miniport, checked by the simulated GPU's
// kernels while the worker thread follows the check. The test passes the
// forwarded doorbells on to the SSDs, as the virtual NVMe controller driver
// around the engine does.

#include "engine/api/cc_operations.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "engine/api/private_service.h"
#include "engine/api/public_service.h"
#include "engine/api/service_views.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/service_gate.h"
#include "engine/host/test_image_drive.h"
#include "engine/host/test_service.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/manual_clock.h"
#include "engine/raid/drive_group.h"
#include "proto/control_server.h"
#include "sim/wdk/kernel.h"
#include "tolvaapi_async.pb.h"

namespace tolva {
namespace {

using Keys = std::map<std::string, std::string>;

// 128 MiB for each simulated SSD.
constexpr uint64_t kCheckDriveBytes = 128ull << 20;
constexpr uint64_t kAllOnes = ~0ull;

// Requests go through the gRPC stub, while stored settings, events and drive images are read or
// altered directly behind it. The service's own worker and the forwarding thread run alongside the
// test body, so results of a check have to be waited for.
class CCApiTest : public testing::Test {
 protected:
  void SetUp() override {
    // The group has to be stored before the service is made, because Init builds its groups from
    // the stored configuration.
    ConfigureRaid5();
    service_ = machine_.NewService(&clock_);
    CapturedLog log;
    ASSERT_EQ(service_->Init(), 0) << log.Text();
    facade_ = std::make_unique<TolvaPublicService>(service_);
    private_facade_ = std::make_unique<TolvaPrivateAPIService>(service_);
    server_ = tvapi::StartControlServer(0, facade_.get(), private_facade_.get(), &async_base_);
    ASSERT_TRUE(server_.server);
    stub_ = tvapi::TolvaAPIPublic::NewStub(
        grpc::CreateChannel(server_.address, grpc::InsecureChannelCredentials()));
    forwarder_ = std::thread([this] { ForwardDoorbells(); });
  }
  // The server goes first so no call reaches a stopping service, and doorbells are still forwarded
  // while the service stops. The thread must be joined before the fixture goes, since destroying a
  // joinable std::thread terminates the process. The checks for null and joinable cover a SetUp
  // that failed partway, after which TearDown still runs.
  void TearDown() override {
    if (server_.server) server_.server->Shutdown();
    if (service_) service_->Stop();
    stop_forwarding_ = true;
    if (forwarder_.joinable()) forwarder_.join();
  }

  // The forwarding passes of the kernel library, until the test ends.
  void ForwardDoorbells() {
    // The forwarding routine is looked up by name in the loaded kernel library and called as a
    // plain function. Without it this thread records a failure and ends.
    auto pass = reinterpret_cast<void (*)(uint8_t)>(
        sim::Kernel::Instance().ImageExport("tolvadriver_dll", "DblFw_DoForward"));
    if (pass == nullptr) {
      ADD_FAILURE() << "no doorbell forwarding in the kernel library";
      return;
    }
    while (!stop_forwarding_) {
      pass(0);
      // The short pause keeps the loop from occupying a core while adding little delay to each
      // command.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // A RAID5 group over SSDs 0..2 with no virtual drive, stored as a
  // previous run would have left it.
  void ConfigureRaid5() {
    // Storing the group takes three services one after another: one registers the drives, one runs
    // to learn how many sectors of each are usable, and the last writes the group with those
    // sizes. The first and last are never initialised; they only give access to the configuration.
    machine_.WriteSettings("[global]\nall_auto_dblfwd=true\n");
    {
      auto bare_run = machine_.NewService(&clock_);
      TolvaConfig& bare = *machine_.config();
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(bare.AddPhysicalDrive(machine_.NvmeNqn(i), tvapi::PDT_NVME_PCI,
                                        tvapi::PDF_NO_METADATA, i, 1000, 0, 0),
                  i);
      ASSERT_EQ(bare.Save(), 0);
    }
    auto sizing = machine_.NewService(&clock_);
    ASSERT_EQ(sizing->Init(), 0);
    std::map<std::string, uint64_t> usable;
    {
      ServiceViews views(*sizing);
      // The running service has its own threads, so its state is read under the same mutex the API
      // calls hold.
      std::lock_guard lock(views.gate().mutex());
      tvapi::ManagedResourcesInfo info;
      ASSERT_TRUE(SnapshotOperations(views).ManagedResources(&info).ok());
      for (const auto& pd : info.pds()) usable[pd.guid()] = pd.sector_num();
    }
    // A drive missing here would otherwise get a size of 0 from the map's operator[] below.
    ASSERT_EQ(usable.size(), 3u);
    // Stopped and destroyed before the next service is made over the same machine and
    // configuration.
    sizing->Stop();
    sizing.reset();

    auto writer = machine_.NewService(&clock_);
    TolvaConfig& config = *machine_.config();
    std::vector<DriveGroupMember> members;
    // One image per member, keyed by the same identifier as the member, so the save writes the
    // drives' copies along with the file.
    ConfigDriveTable copies;
    for (int i = 0; i < 3; ++i) {
      DriveGroupMember member;
      member.guid = machine_.NvmeNqn(i);
      member.drive = {i, 0, tvapi::PDF_USED, kAllOnes, 1000};
      member.usable_sectors = usable[member.guid];
      members.push_back(member);
      copies[member.guid] =
          std::make_shared<ImageDrive>(machine_.NvmeImage(i), i, member.usable_sectors);
    }
    ASSERT_NE(config.AddDriveGroup(tvapi::DGM_RAID5, tvapi::DGIT_FORCE_CLEAN, members), nullptr);
    ASSERT_EQ(config.Save(&copies), 0);
  }

  // A failed call is recorded as a test failure and the reply is returned as it stands; a fatal
  // assertion cannot be used in a function that returns a value.
  tvapi::CCDescribeReply Describe() {
    grpc::ClientContext context;
    tvapi::Void request;
    tvapi::CCDescribeReply reply;
    grpc::Status status = stub_->CCDescribe(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  // Takes a plain integer so that numbers outside the enumeration can be sent too.
  grpc::Status SetMode(int32_t mode, uint64_t base) {
    grpc::ClientContext context;
    tvapi::CCSetScheduleModeRequest request;
    request.set_mode(static_cast<tvapi::CCScheduleMode>(mode));
    request.set_base_epoch(base);
    tvapi::Void reply;
    return stub_->CCSetScheduleMode(&context, request, &reply);
  }
  grpc::Status SetPolicy(int32_t policy) {
    grpc::ClientContext context;
    tvapi::CCSetPolicyRequest request;
    request.set_policy(static_cast<tvapi::CCPolicy>(policy));
    tvapi::Void reply;
    return stub_->CCSetPolicy(&context, request, &reply);
  }
  grpc::Status Exclude(const std::vector<uint32_t>& ids) {
    grpc::ClientContext context;
    tvapi::CCSetExcludedDGsRequest request;
    for (uint32_t id : ids) request.add_dg_ids(id);
    tvapi::Void reply;
    return stub_->CCSetExcludedDGs(&context, request, &reply);
  }
  // No ids asks for every group that is not excluded; policy 0 asks for the configured one.
  grpc::Status Start(const std::vector<uint32_t>& ids, int32_t policy) {
    grpc::ClientContext context;
    tvapi::CCStartManualTaskRequest request;
    for (uint32_t id : ids) request.add_dg_ids(id);
    request.set_policy(static_cast<tvapi::CCPolicy>(policy));
    tvapi::Void reply;
    return stub_->CCStartManualTask(&context, request, &reply);
  }
  grpc::Status StopTask() {
    grpc::ClientContext context;
    tvapi::Void request, reply;
    return stub_->CCStopCurrentTask(&context, request, &reply);
  }

  // A running total, so callers compare it with a value read just before the call they examine.
  uint64_t Relaunches() { return sim::cuda::LaunchCount("gpu_nvme_main"); }

  // Waits (bounded) until the worker has seen the current task end.
  bool TaskEnds() {
    // At most 600 rounds with a 100 ms pause, so about a minute plus the time of the calls.
    for (int i = 0; i < 600; ++i) {
      if (!Describe().cur_tasks().at(0).running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The check events recorded since `after`, as code and keys.
  std::vector<std::pair<uint64_t, Keys>> CheckEvents(uint64_t* after) {
    std::vector<EventRecord> events;
    ServiceViews views(*service_);
    EXPECT_EQ(views.event_db()->ListEvents(0, std::numeric_limits<int64_t>::max(), 0, &events), 0);
    std::vector<std::pair<uint64_t, Keys>> found;
    uint64_t newest = *after;
    for (const EventRecord& e : events) {
      // The marker moves past events of other kinds as well, so the next call returns only what
      // was recorded after this one.
      if (e.id <= *after) continue;
      newest = std::max(newest, e.id);
      const auto code = static_cast<uint64_t>(e.event_type);
      if ((code >= 20011 && code <= 20030) || code == 30006 || code == 30007)
        found.push_back({code, Keys(e.keys.begin(), e.keys.end())});
    }
    *after = newest;
    // Sorted by code so expectations do not depend on the order of recording. Events with equal
    // codes have no defined order among themselves.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
  }

  void CorruptMemberBlock(int ssd, uint64_t block) {
    std::fstream f(machine_.NvmeImage(ssd), std::ios::binary | std::ios::in | std::ios::out);
    // Block 7 gives byte 7 * 4096 + 100 = 28772, so the eight bytes stay inside that one block.
    // Opening for both reading and writing keeps the rest of the image, and the stream is flushed
    // when it closes on return.
    f.seekp(static_cast<std::streamoff>(block * 4096 + 100));
    f.write("corrupt!", 8);
  }

  // The clock and the machine are declared first so that they are destroyed after the service,
  // which was given a pointer to the clock. The start time lies 100,000,000 seconds before the
  // schedule base used in the first test.
  ManualClock clock_{1'800'000'000};
  TestServiceMachine machine_{3, kCheckDriveBytes};
  std::shared_ptr<TolvaService> service_;
  std::unique_ptr<TolvaPublicService> facade_;
  std::unique_ptr<TolvaPrivateAPIService> private_facade_;
  tvapi::AsyncApiCallbackService async_base_;
  tvapi::ControlServer server_;
  std::unique_ptr<tvapi::TolvaAPIPublic::Stub> stub_;
  // Atomic because the test's thread sets it while the forwarding thread polls it.
  std::atomic<bool> stop_forwarding_{false};
  std::thread forwarder_;
};

// The steps build on each other: the exclusions set early on cause the later refusal, and the
// policy set there is the one a start without a policy takes up.
TEST_F(CCApiTest, SettingsAreCheckedStoredAndDescribed) {
  tvapi::CCDescribeReply fresh = Describe();
  EXPECT_EQ(fresh.schedule_mode(), tvapi::CCS_OFF);
  EXPECT_EQ(fresh.cc_policy(), tvapi::CCP_STOP_ON_ERROR);  // a stored 0 means this
  EXPECT_EQ(fresh.next_schedule_epoch(), 0);
  EXPECT_EQ(fresh.excluded_dgs_size(), 0);
  EXPECT_EQ(fresh.excluded_dg_uuids_size(), 0);
  // The answer carries one task entry even before any check has run.
  ASSERT_EQ(fresh.cur_tasks_size(), 1);
  EXPECT_FALSE(fresh.cur_tasks().at(0).running());
  EXPECT_EQ(fresh.cur_tasks().at(0).sub_tasks_size(), 0);

  // Values outside the enumerations are refused and change nothing.
  const uint64_t epoch = machine_.config()->message().config_epoch();
  // 6 and -1 lie just outside the range at either end.
  grpc::Status status = SetMode(6, 5);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Unknown CC schedule mode: 6");
  status = SetMode(-1, 5);
  EXPECT_EQ(status.error_message(), "Unknown CC schedule mode: -1");
  status = SetPolicy(3);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Unknown CC policy: 3");
  status = Start({}, 7);
  EXPECT_EQ(status.error_message(), "Unknown CC policy: 7");
  // A successful save raises the epoch, as the comparison further down shows, so an equal epoch
  // means that none of the refused calls saved.
  EXPECT_EQ(machine_.config()->message().config_epoch(), epoch);
  EXPECT_FALSE(Describe().cur_tasks().at(0).running());

  ASSERT_TRUE(SetMode(tvapi::CCS_DAILY, 1'900'000'000).ok());
  ASSERT_TRUE(SetPolicy(tvapi::CCP_AUTO_FIX).ok());
  // The duplicate 2 is merged and the order becomes 0, 2. Group 2 does not exist, yet its id is
  // kept; group 0 is the only one there is.
  ASSERT_TRUE(Exclude({2, 2, 0}).ok());
  tvapi::CCDescribeReply set = Describe();
  EXPECT_EQ(set.schedule_mode(), tvapi::CCS_DAILY);
  EXPECT_EQ(set.schedule_base_epoch(), 1'900'000'000);
  EXPECT_EQ(set.next_schedule_epoch(), 1'900'000'000);  // the base is ahead
  EXPECT_EQ(set.cc_policy(), tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(std::vector<uint32_t>(set.excluded_dgs().begin(), set.excluded_dgs().end()),
            (std::vector<uint32_t>{0, 2}));
  const tvapi::CCConfig& stored = machine_.config()->message().cc_conf();
  EXPECT_EQ(stored.schedule_mode(), tvapi::CCS_DAILY);
  EXPECT_EQ(stored.policy(), tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(std::vector<uint32_t>(stored.excluded_dgs().begin(), stored.excluded_dgs().end()),
            (std::vector<uint32_t>{0, 2}));
  EXPECT_GT(machine_.config()->message().config_epoch(), epoch);

  // The only group is excluded; nothing runs to stop.
  status = Start({}, 0);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
  status = StopTask();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "Failed to stop current CC: No running CC task.");

  // Named, it runs, with the configured policy; start and stop each
  // relaunch the kernels once.
  uint64_t launches = Relaunches();
  ASSERT_TRUE(Start({0}, tvapi::CCP_NONE).ok());
  // The count can be read at once, because the start answers only after the relaunch is done.
  EXPECT_EQ(Relaunches(), launches + 1);
  // This refusal and the running task described next both depend on the first check still being
  // under way.
  status = Start({0}, 0);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(status.error_message(), "Failed to start manual CC: Another CC task is running.");
  tvapi::CCDescribeReply running = Describe();
  const tvapi::CCTask& task = running.cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.policy(), tvapi::CCP_AUTO_FIX);
  ASSERT_EQ(task.sub_tasks_size(), 1);
  {
    ServiceViews views(*service_);
    std::lock_guard lock(views.gate().mutex());
    // The manager's task identifies groups by number; the uuid is added while the answer is built.
    EXPECT_EQ(task.sub_tasks(0).dg_uuid(), views.drive_groups().at(0)->uuid());
  }
  // Read again so that only the relaunch caused by the stop is counted.
  launches = Relaunches();
  ASSERT_TRUE(StopTask().ok());
  EXPECT_EQ(Relaunches(), launches + 1);
  EXPECT_EQ(StopTask().error_code(), grpc::StatusCode::NOT_FOUND);
  // The end of the task must show both in the description and in the stored record.
  EXPECT_FALSE(Describe().cur_tasks().at(0).running());
  EXPECT_FALSE(machine_.config()->message().cc_conf().cur_task().running());

  // The worker starts scheduled checks by itself, in a later minute than
  // the last check began in.
  ASSERT_TRUE(Exclude({}).ok());
  ASSERT_TRUE(SetMode(tvapi::CCS_CONTINUOUSLY, 0).ok());
  // Sixty seconds always lead into the next minute, whatever second the clock stood at.
  clock_.Advance(std::chrono::seconds(60));
  bool started = false;
  // The worker runs in real time although the clock is set by hand, so up to 40 pauses of 100 ms
  // give it about four seconds to notice.
  for (int i = 0; i < 40 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    started = Describe().cur_tasks().at(0).running();
  }
  EXPECT_TRUE(started);
  // The schedule is switched off before the check is stopped, so that it cannot start another one
  // afterwards.
  ASSERT_TRUE(SetMode(tvapi::CCS_OFF, 0).ok());
  EXPECT_TRUE(StopTask().ok());
}

// A block changed behind the group's back on one member: a check that stops
// on error reports its stripe row's range; one that repairs mends it; the
// next check finds nothing.
TEST_F(CCApiTest, AManualCheckReportsACorruptBlockAndTheRepairPolicyMendsIt) {
  // The first reading is thrown away; it only moves the marker past whatever was recorded during
  // start-up.
  uint64_t seen = 0;
  CheckEvents(&seen);
  CorruptMemberBlock(1, 7);
  // Two members' worth of data a row: row 7 holds group blocks 14 and 15.
  const Keys place = {{"dg_id", "0"}, {"dg_offset", "14~15"}};

  // No group is excluded in this test, so an empty list checks group 0.
  ASSERT_TRUE(Start({}, tvapi::CCP_STOP_ON_ERROR).ok());
  ASSERT_TRUE(TaskEnds());
  auto events = CheckEvents(&seen);
  ASSERT_EQ(events.size(), 3u);
  // The lists are in order of code, not of time. Across the three checks here 20027 appears each
  // time, 20030 only for the two that run to their end, and 20028 and 20029 carry the range of the
  // bad row.
  EXPECT_EQ(events[0], (std::pair<uint64_t, Keys>{20021, {{"dg_id", "0"}}}));
  EXPECT_EQ(events[1], (std::pair<uint64_t, Keys>{20027, {{"dg_id", "0"}}}));
  EXPECT_EQ(events[2], (std::pair<uint64_t, Keys>{20029, place}));
  tvapi::CCDescribeReply stopped = Describe();
  EXPECT_TRUE(stopped.cur_tasks().at(0).sub_tasks(0).aborted());
  // One damaged block counts as one error, although the reported range spans both group blocks of
  // its row.
  EXPECT_EQ(stopped.cur_tasks().at(0).sub_tasks(0).nr_cc_errors(), 1u);
  // The mark is kept in the stored configuration under the group's id, and the group's own
  // description below has to show it as well.
  EXPECT_TRUE(machine_.config()->message().cc_conf().dg_cc_error().at(0));
  {
    grpc::ClientContext context;
    tvapi::DriveGroupDescribeRequest request;
    request.set_dg_id(0);
    tvapi::DriveGroupDescribeReply reply;
    ASSERT_TRUE(stub_->DriveGroupDescribe(&context, request, &reply).ok());
    EXPECT_TRUE(reply.drive_group().cc_error());
  }

  // The block is still corrupt at this point, since the check before stopped without mending it.
  ASSERT_TRUE(Start({}, tvapi::CCP_AUTO_FIX).ok());
  ASSERT_TRUE(TaskEnds());
  events = CheckEvents(&seen);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (std::pair<uint64_t, Keys>{20027, {{"dg_id", "0"}}}));
  EXPECT_EQ(events[1], (std::pair<uint64_t, Keys>{20028, place}));
  EXPECT_EQ(events[2], (std::pair<uint64_t, Keys>{20030, {{"dg_id", "0"}}}));
  // A completed check clears the group's mark.
  EXPECT_FALSE(machine_.config()->message().cc_conf().dg_cc_error().at(0));

  // Stopping on error makes this check the proof of the repair: a remaining mismatch would abort
  // it and add a 20029 event.
  ASSERT_TRUE(Start({}, tvapi::CCP_STOP_ON_ERROR).ok());
  ASSERT_TRUE(TaskEnds());
  events = CheckEvents(&seen);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, 20027u);
  EXPECT_EQ(events[1].first, 20030u);
  tvapi::CCDescribeReply done = Describe();
  const tvapi::CCSubTask& sub = done.cur_tasks().at(0).sub_tasks(0);
  EXPECT_FALSE(sub.aborted());
  EXPECT_EQ(sub.nr_cc_errors(), 0u);
  // Equal positions show that the check went through its whole range instead of ending early
  // without an error.
  EXPECT_EQ(sub.cur_pos(), sub.end_pos());
}

}  // namespace
}  // namespace tolva

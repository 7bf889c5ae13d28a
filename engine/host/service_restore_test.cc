// TolvaService bringing a stored RAID configuration back up on the simulated
// machine: two SSDs on the product's miniport carrying the configuration's
// copy, a RAID1 group over them with one virtual drive.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "engine/api/async_api_service.h"
#include "engine/api/service_views.h"
#include "engine/api/snapshot_operations.h"
#include "engine/host/config_store.h"
#include "engine/host/service_gate.h"
#include "engine/host/test_image_drive.h"
#include "engine/host/test_service.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/manual_clock.h"
#include "engine/raid/hotspare_pool.h"
#include "proto/control_server.h"
#include "tolvaapi_async.pb.h"
#include "tolvaapi_async_service.grpc.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDriveBytes = 1ull << 30;
constexpr uint64_t kVdBlocks = 1000;
constexpr uint64_t kAllOnes = ~0ull;

class ServiceRestoreTest : public testing::Test {
 protected:
  void TearDown() override {
    if (service_) service_->Stop();
    service_.reset();
  }

  // A RAID1 group over the two SSDs with one virtual drive, stored in the
  // configuration file and in both drives' copies as a previous run would
  // have left them, and a service over it. `extra_group_guid` adds a second
  // group whose only member is that (unknown) drive.
  // With `spares`, SSD 2 is a spare of every group (and of group 1) and SSD 3
  // one of groups 0 and 2, which do not all exist.
  void ConfigureRaid1(const std::string& extra_group_guid = "", bool spares = false) {
    // Doorbells through the kernel library's forwarding page: the simulated
    // machine maps no SSD register space into the engine.
    machine_.WriteSettings("[global]\nall_auto_dblfwd=true\n");
    // A first run over the bare drives tells their usable sizes.
    service_ = machine_.NewService(&clock_);
    TolvaConfig& bare = *machine_.config();
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(bare.AddPhysicalDrive(machine_.NvmeNqn(i), tvapi::PDT_NVME_PCI,
                                      tvapi::PDF_NO_METADATA, i, 1000, 0, 0),
                i);
    ASSERT_EQ(bare.Save(), 0);
    service_ = machine_.NewService(&clock_);
    ASSERT_EQ(service_->Init(), 0);
    std::map<std::string, uint64_t> usable;
    tvapi::ManagedResourcesInfo bare_run = Snapshot();
    for (const auto& pd : bare_run.pds()) usable[pd.guid()] = pd.sector_num();
    ASSERT_EQ(usable.size(), 2u);
    service_->Stop();

    service_ = machine_.NewService(&clock_);
    TolvaConfig& config = *machine_.config();
    std::vector<DriveGroupMember> members;
    ConfigDriveTable copies;
    for (int i = 0; i < 2; ++i) {
      DriveGroupMember member;
      member.guid = machine_.NvmeNqn(i);
      member.drive = {i, 0, tvapi::PDF_USED, kAllOnes, 1000};
      member.usable_sectors = usable[member.guid];
      members.push_back(member);
      copies[member.guid] =
          std::make_shared<ImageDrive>(machine_.NvmeImage(i), i, member.usable_sectors);
    }
    tvapi::DriveGroupConfig* dg =
        config.AddDriveGroup(tvapi::DGM_RAID1, tvapi::DGIT_FORCE_CLEAN, members);
    ASSERT_NE(dg, nullptr);
    // The head stripe row (one block of a mirror) is never handed out.
    ASSERT_NE(config.AddVirtualDrive(
                  dg->dg_id(), [](int32_t, uint64_t) { return std::string("00C0FFEE00C0FFEE"); }, 1,
                  kVdBlocks),
              nullptr);
    if (!extra_group_guid.empty()) {
      DriveGroupMember stranger;
      stranger.guid = extra_group_guid;
      stranger.usable_sectors = members[0].usable_sectors;
      ASSERT_NE(config.AddDriveGroup(tvapi::DGM_RAID0, tvapi::DGIT_FORCE_CLEAN, {stranger}),
                nullptr);
    }
    if (spares) {
      auto& stored = *config.message().mutable_hotspares();
      for (int i = 2; i < 4; ++i) {
        std::string nqn = machine_.NvmeNqn(i);
        ASSERT_EQ(config.AddPhysicalDrive(nqn, tvapi::PDT_NVME_PCI, 0, i, 1000, 0, 0), i);
        copies[nqn] =
            std::make_shared<ImageDrive>(machine_.NvmeImage(i), i, usable.begin()->second);
      }
      for (int32_t group : {kGlobalSpares, 1}) stored[group].add_pd_guids(machine_.NvmeNqn(2));
      for (int32_t group : {0, 2}) stored[group].add_pd_guids(machine_.NvmeNqn(3));
    }
    ASSERT_EQ(config.Save(&copies), 0);
    // What the next run reads: the saved file.
    service_ = machine_.NewService(&clock_);
    member_sectors_ = usable.begin()->second;
  }

  tvapi::ManagedResourcesInfo Snapshot() {
    ServiceViews views(*service_);
    std::lock_guard lock(views.gate().mutex());
    tvapi::ManagedResourcesInfo info;
    EXPECT_TRUE(SnapshotOperations(views).ManagedResources(&info).ok());
    return info;
  }

  std::array<uint32_t, 4> KernelCounters() {
    std::array<uint32_t, 4> counters{};
    EXPECT_EQ(ioctl_get_test_info(machine_.kernel(), counters.data()), 0);
    return counters;
  }

  TestServiceMachine machine_{4, kDriveBytes};
  ManualClock clock_;
  uint64_t member_sectors_ = 0;
  std::shared_ptr<TolvaService> service_;
};

TEST_F(ServiceRestoreTest, EmptyConfigurationSnapshotHasNoObjects) {
  service_ = machine_.NewService(&clock_);
  EXPECT_EQ(Snapshot().pds_size(), 0);  // also before Init
  ASSERT_EQ(service_->Init(), 0);
  tvapi::ManagedResourcesInfo info = Snapshot();
  EXPECT_EQ(info.pds_size(), 0);
  EXPECT_EQ(info.dgs_size(), 0);
  EXPECT_EQ(info.vds_size(), 0);
  EXPECT_EQ(KernelCounters()[2], 0u);
}

TEST_F(ServiceRestoreTest, Raid1WithOneVirtualDriveRestartsIntoTheSameStates) {
  ConfigureRaid1();
  CapturedLog log;
  ASSERT_EQ(service_->Init(), 0) << log.Text();
  tvapi::ManagedResourcesInfo first = Snapshot();
  ASSERT_EQ(first.pds_size(), 2);
  ASSERT_EQ(first.dgs_size(), 1);
  ASSERT_EQ(first.vds_size(), 1);
  EXPECT_EQ(KernelCounters()[2], 1u);  // the group
  EXPECT_EQ(KernelCounters()[3], 1u);  // its virtual drive, started by the kick

  const tvapi::DriveGroup& dg = first.dgs(0);
  const uint64_t member_sectors = member_sectors_;
  for (int i = 0; i < 2; ++i) {
    const tvapi::PhysicalDrive& pd = first.pds(i);
    SCOPED_TRACE(pd.guid());
    EXPECT_EQ(pd.pd_id(), i);  // the NQNs sort like the ids
    EXPECT_EQ(pd.guid(), machine_.NvmeNqn(i));
    EXPECT_NE(pd.uuid(), 0u);
    EXPECT_EQ(pd.dg_id(), 0);
    EXPECT_EQ(pd.dg_uuid(), dg.uuid());
    EXPECT_EQ(pd.state(), tvapi::PDS_ONLINE);
    EXPECT_EQ(pd.type(), tvapi::PDT_NVME_PCI);
    EXPECT_EQ(pd.sector_num(), member_sectors);
    EXPECT_EQ(pd.rebuild_cur_pos(), kAllOnes);
    EXPECT_EQ(pd.rebuild_end_pos(), kAllOnes);  // online, not rebuilding
    EXPECT_EQ(pd.rebuilding_dg_id(), -1);       // the IPC page reports none
    EXPECT_EQ(pd.rebuilding_dg_uuid(), 0u);
    EXPECT_EQ(pd.dg_state(), tvapi::DGS_OPTIMAL);
    EXPECT_FALSE(pd.is_locating());
    EXPECT_FALSE(pd.is_global_hotspare());
    EXPECT_EQ(pd.hotspares_size(), 0);
    EXPECT_EQ(pd.slot_id(), i);  // the machine's LED files list its slots in order
  }

  EXPECT_EQ(dg.dg_id(), 0);
  EXPECT_EQ(dg.mode(), tvapi::DGM_RAID1);
  EXPECT_EQ(dg.state(), tvapi::DGS_OPTIMAL);
  EXPECT_EQ(dg.block_num(), member_sectors / 8);
  EXPECT_EQ(dg.used_block_num(), 1 + kVdBlocks);
  EXPECT_EQ(dg.free_block_num(), dg.block_num() - 1 - kVdBlocks);
  ASSERT_EQ(dg.pd_uuids_size(), 2);
  EXPECT_EQ(dg.pd_uuids(0), first.pds(0).uuid());
  EXPECT_EQ(dg.pd_uuids(1), first.pds(1).uuid());
  EXPECT_EQ(dg.vd_num(), 1);
  const std::map<std::string, std::string> attrs = {
      {"rebuild_speed", "high"},    {"init_speed", "normal"},     {"cc_speed", "normal"},
      {"resync_speed", "normal"},   {"copyback_speed", "normal"}, {"transform_speed", "normal"},
      {"auto_failover", "DISABLE"}, {"spdk_bdev", "DISABLE"},
  };
  EXPECT_EQ((std::map<std::string, std::string>(dg.attrs().begin(), dg.attrs().end())), attrs);
  EXPECT_EQ(dg.sync_cur_pos(), kAllOnes);
  EXPECT_EQ(dg.sync_end_pos(), member_sectors);
  EXPECT_FALSE(dg.cc_running());
  EXPECT_FALSE(dg.cc_error());
  EXPECT_TRUE(dg.cur_vwc());
  EXPECT_TRUE(dg.saved_vwc());

  const tvapi::VirtualDrive& vd = first.vds(0);
  EXPECT_EQ(vd.vd_id(), 0);
  EXPECT_EQ(vd.dg_id(), 0);
  EXPECT_EQ(vd.dg_uuid(), dg.uuid());
  EXPECT_NE(vd.uuid(), 0u);
  EXPECT_EQ(vd.block_num(), kVdBlocks);
  EXPECT_EQ(vd.vd_state(), tvapi::DGS_OPTIMAL);

  // A clean stop and a new run: the same objects in the same states (a
  // group left dirty would come back resynchronising).
  service_->Stop();
  EXPECT_EQ(KernelCounters()[2], 0u);
  EXPECT_EQ(KernelCounters()[3], 0u);
  service_ = machine_.NewService(&clock_);
  ASSERT_EQ(service_->Init(), 0) << log.Text();
  tvapi::ManagedResourcesInfo second = Snapshot();
  for (tvapi::VirtualDrive& v : *second.mutable_vds()) v.clear_dev_path();
  for (tvapi::VirtualDrive& v : *first.mutable_vds()) v.clear_dev_path();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(first, second))
      << first.DebugString() << "\n"
      << second.DebugString();
}

TEST_F(ServiceRestoreTest, SnapshotShowsTheSparesAndWhatTheIpcPageReports) {
  ConfigureRaid1("", true);
  ASSERT_EQ(service_->Init(), 0);
  tvapi::ManagedResourcesInfo info = Snapshot();
  ASSERT_EQ(info.pds_size(), 4);
  ASSERT_EQ(info.dgs_size(), 1);
  const uint64_t dg_uuid = info.dgs(0).uuid();
  const tvapi::PhysicalDrive& global = info.pds(2);
  EXPECT_EQ(global.guid(), machine_.NvmeNqn(2));
  EXPECT_TRUE(global.is_global_hotspare());
  EXPECT_EQ(global.hotspares_size(), 0);
  EXPECT_EQ(global.dg_uuid(), 0u);  // no group of its own
  EXPECT_EQ(global.dg_state(), 0);
  const tvapi::PhysicalDrive& dedicated = info.pds(3);
  EXPECT_FALSE(dedicated.is_global_hotspare());
  ASSERT_EQ(dedicated.hotspares_size(), 1);  // group 2 does not exist
  EXPECT_EQ(dedicated.hotspares(0), dg_uuid);
  EXPECT_FALSE(info.pds(0).is_global_hotspare());
  EXPECT_EQ(info.pds(0).hotspares_size(), 0);

  // Group 0 reported as rebuilding and checked: every drive carries it.
  std::vector<uint8_t> page(4096, 0);
  page[8 + 5] = 2;  // its live record: the policy of a running check
  service_->AttachIpcPage(page.data());
  info = Snapshot();
  for (const auto& pd : info.pds()) {
    EXPECT_EQ(pd.rebuilding_dg_id(), 0) << pd.guid();
    EXPECT_EQ(pd.rebuilding_dg_uuid(), dg_uuid) << pd.guid();
  }
  EXPECT_TRUE(info.dgs(0).cc_running());
  page[2760] = page[2761] = 0xFF;  // none
  page[8 + 5] = 0;
  info = Snapshot();
  EXPECT_EQ(info.pds(3).rebuilding_dg_id(), -1);
  EXPECT_EQ(info.pds(3).rebuilding_dg_uuid(), 0u);
  EXPECT_FALSE(info.dgs(0).cc_running());
  service_->Stop();
}

TEST_F(ServiceRestoreTest, AsynchronousManagedResourcesAnswersTheSnapshot) {
  ConfigureRaid1();
  ASSERT_EQ(service_->Init(), 0);
  auto async = std::make_unique<TolvaAsyncAPIService>(machine_.notifier(), service_);
  tvapi::TolvaAPIPublic::Service public_base;
  tvapi::TolvaAPIPrivate::Service private_base;
  tvapi::ControlServer server =
      tvapi::StartControlServer(0, &public_base, &private_base, async.get());
  ASSERT_TRUE(server.server);
  auto stub = tvapi::TolvaAsyncAPI::NewStub(
      grpc::CreateChannel(server.address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  tvapi::Void request;
  tvapi::ManagedResourcesInfo reply;
  grpc::Status status = stub->ManagedResources(&context, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::OK) << status.error_message();
  EXPECT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.dgs_size(), 1);
  EXPECT_EQ(reply.vds_size(), 1);
  server.server->Shutdown();
  async->Shutdown();
}

TEST_F(ServiceRestoreTest, AFailedGroupUndoesTheGroupsAndDrivesBeforeIt) {
  ConfigureRaid1("nqn.2014.08.org.nvmexpress:gone");
  CapturedLog log;
  EXPECT_EQ(service_->Init(), -5);
  EXPECT_NE(log.Text().find("Device not found: guid = nqn.2014.08.org.nvmexpress:gone"),
            std::string::npos);
  // Group 0 had started: it is gone from the kernel again, with its drives.
  EXPECT_EQ(KernelCounters()[2], 0u);
  EXPECT_EQ(KernelCounters()[3], 0u);
  tvapi::ManagedResourcesInfo info = Snapshot();
  EXPECT_EQ(info.pds_size(), 0);
  EXPECT_EQ(info.dgs_size(), 0);

  // Without the stray group the same drives come up again.
  machine_.config()->RemoveDriveGroup(1);
  ASSERT_EQ(service_->Init(), 0) << log.Text();
  EXPECT_EQ(Snapshot().dgs_size(), 1);
  EXPECT_EQ(KernelCounters()[2], 1u);
}

}  // namespace
}  // namespace tolva

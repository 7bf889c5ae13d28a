// Member replacement and drive and group edits through the control API of a
// real engine process on a simulated machine with four small NVMe SSDs: a
// RAID1 member marked bad is replaced by a spare SSD that takes its id, uuid
// and slot and is rebuilt; refusals and a failed creation leave everything
// as it was.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"
#include "sim/vnvme/virt_nvme.h"
#include "tests/e2e/console_engine.h"
#include "tests/e2e/engine_scenario.h"
#include "tests/e2e/loopback_port.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using Public = tvapi::TolvaAPIPublic::Stub;

// Small enough that a whole rebuild runs in seconds.
constexpr uint64_t kSsdBytes = uint64_t{1} << 30;
constexpr std::chrono::seconds kRebuildPatience{120};

class DriveReplaceE2eTest : public EngineScenario {
 protected:
  void SetUp() override {
    sim::MachineSpec spec;
    spec.nvme_count = 4;
    spec.nvme_size_bytes = kSsdBytes;
    UseMachine(spec);
    ForwardDoorbells();
    StartEngine();
  }

  // Every scenario ends with a clean stop of its engine.
  void TearDown() override {
    channel_.reset();
    if (engine_) {
      EXPECT_EQ(engine_->Stop(), 0);
    }
    EngineScenario::TearDown();
  }

  size_t Relaunches() const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find("kick gpu thread Start: restart"); at != std::string::npos;
         at = log.find("kick gpu thread Start: restart", at + 1))
      ++count;
    return count;
  }

  std::vector<std::string> Nqns() const {
    std::vector<std::string> nqns;
    for (const Ssd& ssd : Ssds()) nqns.push_back(ssd.nqn);
    return nqns;
  }

  // The first `count` SSDs become drives 0 .. count-1.
  void CreateDrives(int count) {
    tvapi::PhysicalDriveCreateRequest request;
    std::vector<std::string> nqns = Nqns();
    for (int i = 0; i < count; ++i) request.add_nvme_devs(nqns[i]);
    tvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(Call(&Public::PhysicalDriveCreate, request, &reply).ok());
    ASSERT_EQ(reply.pds_size(), count);
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(reply.pds(i).code(), 0) << reply.pds(i).error_message();
  }

  void CreateGroup(std::vector<uint32_t> pd_ids, tvapi::DriveGroupMode mode) {
    tvapi::DriveGroupCreateRequest request;
    for (uint32_t id : pd_ids) request.add_pd_ids(id);
    request.set_mode(mode);
    tvapi::DriveGroupCreateReply reply;
    grpc::Status status = Call(&Public::DriveGroupCreate, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  tvapi::PhysicalDriveInfo Drive(int32_t pd_id) {
    tvapi::PhysicalDriveListRequest request;
    request.set_all(true);
    tvapi::PhysicalDriveListReply reply;
    EXPECT_TRUE(Call(&Public::PhysicalDriveList, request, &reply).ok());
    for (const tvapi::PhysicalDriveInfo& drive : reply.physical_drives())
      if (drive.pd_id() == pd_id) return drive;
    ADD_FAILURE() << "PD" << pd_id << " is not listed";
    return {};
  }

  tvapi::DriveGroupInfo Group(int32_t dg_id) {
    tvapi::DriveGroupDescribeRequest request;
    request.set_dg_id(dg_id);
    tvapi::DriveGroupDescribeReply reply;
    EXPECT_TRUE(Call(&Public::DriveGroupDescribe, request, &reply).ok());
    return reply.drive_group();
  }

  // Waits for the group's state; false when it does not come in time.
  bool WaitForGroupState(int32_t dg_id, int32_t state) {
    auto give_up = std::chrono::steady_clock::now() + kRebuildPatience;
    while (Group(dg_id).state() != state) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  grpc::Status EditDrive(int32_t pd_id, const std::string& attr, const std::string& val) {
    tvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(pd_id);
    request.set_attr(attr);
    request.set_val(val);
    tvapi::PhysicalDriveEditReply reply;
    return Call(&Public::PhysicalDriveEdit, request, &reply);
  }

  grpc::Status EditGroup(int32_t dg_id, const std::string& attr, const std::string& val) {
    tvapi::DriveGroupEditRequest request;
    request.set_dg_id(dg_id);
    request.set_attr(attr);
    request.set_val(val);
    tvapi::DriveGroupEditReply reply;
    return Call(&Public::DriveGroupEdit, request, &reply);
  }

  grpc::Status Replace(int32_t old_pd_id, const std::string& new_dev) {
    tvapi::PhysicalDriveReplaceRequest request;
    request.set_old_pd_id(old_pd_id);
    request.set_new_dev(new_dev);
    tvapi::PhysicalDriveReplaceReply reply;
    return Call(&Public::PhysicalDriveReplace, request, &reply);
  }

  tvapi::TolvaConfig SavedConfig() const {
    tvapi::TolvaConfig config;
    EXPECT_TRUE(config.ParseFromString(ReadText(Install() / "conf" / "tolva.conf")));
    return config;
  }
};

struct Refusal {
  int32_t old_pd_id;
  std::string new_dev;
  grpc::StatusCode code;
  std::string text;
};

TEST_F(DriveReplaceE2eTest, FailedRaid1MemberIsReplacedAndKeptWhenTheNewDriveFails) {
  ASSERT_NO_FATAL_FAILURE(CreateDrives(2));
  ASSERT_NO_FATAL_FAILURE(CreateGroup({0, 1}, tvapi::DGM_RAID1));
  ASSERT_TRUE(WaitForGroupState(0, tvapi::DGS_OPTIMAL)) << Log();
  const std::vector<std::string> nqns = Nqns();
  const tvapi::PhysicalDriveInfo old = Drive(1);
  ASSERT_EQ(old.guid(), nqns[1]);

  // An online member is not replaced.
  grpc::Status status = Replace(1, nqns[3]);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "PD1 not in FAILED|OFFLINE|MISSING state");

  // Marking the member bad fails it with one relaunch of the kernels.
  size_t relaunches = Relaunches();
  status = EditDrive(1, "marker", "BAD");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(Drive(1).state(), tvapi::PDS_FAILED);
  EXPECT_EQ(Relaunches(), relaunches + 1);
  status = EditDrive(1, "marker", "bad");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "PD1 not in valid state: failed");

  // Refusals in the order callers rely on; none changes anything.
  const std::vector<Refusal> refusals = {
      {1, "nqn.2014-08.org.example:none", grpc::StatusCode::NOT_FOUND,
       "Not found device guid nqn.2014-08.org.example:none"},
      {9, nqns[2], grpc::StatusCode::NOT_FOUND, "PD9 not found"},
      {1, nqns[0], grpc::StatusCode::ALREADY_EXISTS,
       "New device " + nqns[0] + " has already created"},
  };
  for (const Refusal& r : refusals) {
    status = Replace(r.old_pd_id, r.new_dev);
    EXPECT_EQ(status.error_code(), r.code) << r.text;
    EXPECT_EQ(status.error_message(), r.text);
  }
  EXPECT_EQ(Drive(1).guid(), nqns[1]);
  EXPECT_EQ(Relaunches(), relaunches + 1);

  // A new drive that cannot be brought up leaves the old member where it
  // was, with its id, identifier and uuid.
  machine_->machine().AddFault({vnvme::kFaultApi, "", vnvme::kQueryPciNvme, 31, false, -1});
  status = Replace(1, nqns[2]);
  machine_->machine().ClearFaults();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Failed to create PD with \"" + nqns[2] + "\"");
  tvapi::PhysicalDriveInfo kept = Drive(1);
  EXPECT_EQ(kept.guid(), nqns[1]);
  EXPECT_EQ(kept.uuid(), old.uuid());
  EXPECT_EQ(kept.dg_id(), 0);
  EXPECT_EQ(kept.state(), tvapi::PDS_FAILED);
  tvapi::DriveGroupInfo group = Group(0);
  EXPECT_EQ(std::vector<int32_t>(group.pd_ids().begin(), group.pd_ids().end()),
            (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(SavedConfig().pd_map_v3().at(1).guid(), nqns[1]);
  EXPECT_EQ(Relaunches(), relaunches + 1);

  // The spare SSD takes the failed member's id, uuid and slot, rebuilding.
  status = Replace(1, nqns[3] + " \t");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(Relaunches(), relaunches + 2);
  tvapi::PhysicalDriveInfo replaced = Drive(1);
  EXPECT_EQ(replaced.guid(), nqns[3]);
  EXPECT_EQ(replaced.uuid(), old.uuid());
  EXPECT_EQ(replaced.dg_id(), 0);
  EXPECT_EQ(replaced.state(), tvapi::PDS_REBUILD);
  group = Group(0);
  EXPECT_EQ(std::vector<int32_t>(group.pd_ids().begin(), group.pd_ids().end()),
            (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(group.state(), tvapi::DGS_RECOVERY);

  tvapi::TolvaConfig saved = SavedConfig();
  ASSERT_EQ(saved.pd_map_v3().count(1), 1u);
  EXPECT_EQ(saved.pd_map_v3().at(1).guid(), nqns[3]);
  EXPECT_EQ(saved.pd_map_v3().at(1).uuid(), old.uuid());
  for (const auto& [id, record] : saved.pd_map_v3()) EXPECT_NE(record.guid(), nqns[1]);
  EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().at(1), nqns[3]);
}

TEST_F(DriveReplaceE2eTest, MemberMarkedOnlineOrGoodComesBackIntoService) {
  ASSERT_NO_FATAL_FAILURE(CreateDrives(4));
  ASSERT_NO_FATAL_FAILURE(CreateGroup({0, 1}, tvapi::DGM_RAID1));
  ASSERT_NO_FATAL_FAILURE(CreateGroup({2, 3}, tvapi::DGM_RAID1));
  ASSERT_TRUE(WaitForGroupState(0, tvapi::DGS_OPTIMAL)) << Log();
  ASSERT_TRUE(WaitForGroupState(1, tvapi::DGS_OPTIMAL)) << Log();
  // Out of service and back, each step with one relaunch of the kernels. The member missed
  // the writes of its time out, so it comes back rebuilding. Each row has a group of its own.
  const struct {
    int32_t dg, pd;
    std::string out;
    int32_t out_state;
    std::string back;
    uint32_t cleared_flag;
  } rows[] = {
      {0, 1, "offline", tvapi::PDS_OFFLINE, "online", tvapi::PDF_DISABLED},
      {1, 3, "bad", tvapi::PDS_FAILED, "good", tvapi::PDF_ERROR},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.out + " then " + r.back);
    size_t relaunches = Relaunches();
    grpc::Status status = EditDrive(r.pd, "marker", r.out);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(Relaunches(), relaunches + 1);
    EXPECT_EQ(Drive(r.pd).state(), r.out_state);
    EXPECT_EQ(Group(r.dg).state(), tvapi::DGS_DEGRADED);
    relaunches = Relaunches();
    status = EditDrive(r.pd, "marker", r.back);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(Relaunches(), relaunches + 1);
    EXPECT_EQ(Drive(r.pd).state(), tvapi::PDS_REBUILD);
    EXPECT_EQ(Group(r.dg).state(), tvapi::DGS_RECOVERY);
    EXPECT_EQ(SavedConfig().pd_map_v3().at(r.pd).flags() & r.cleared_flag, 0u);
    // The marker is no longer in force.
    status = EditDrive(r.pd, "marker", r.back);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
}

// The GPU rebuilds a replaced member to its end and the group is optimal
// again. Disabled while the simulated data path stalls every rebuild at
// position 0 (a member marked bad and then good stalls the same way).
TEST_F(DriveReplaceE2eTest, ReplacedMemberIsRebuiltToOptimal) {
  ASSERT_NO_FATAL_FAILURE(CreateDrives(2));
  ASSERT_NO_FATAL_FAILURE(CreateGroup({0, 1}, tvapi::DGM_RAID1));
  ASSERT_TRUE(WaitForGroupState(0, tvapi::DGS_OPTIMAL)) << Log();
  ASSERT_TRUE(EditDrive(1, "marker", "bad").ok());
  grpc::Status status = Replace(1, Nqns()[3]);
  ASSERT_TRUE(status.ok()) << status.error_message();
  uint64_t position = 0;
  auto give_up = std::chrono::steady_clock::now() + kRebuildPatience;
  while (Drive(1).state() == tvapi::PDS_REBUILD && std::chrono::steady_clock::now() < give_up) {
    uint64_t now = Drive(1).rebuild_cur_pos();
    EXPECT_GE(now, position);
    position = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(position, 0u);
  EXPECT_EQ(Drive(1).state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(Group(0).state(), tvapi::DGS_OPTIMAL);
}

TEST_F(DriveReplaceE2eTest, HotspareListsAndGroupEditsAnswerAsGiven) {
  ASSERT_NO_FATAL_FAILURE(CreateDrives(4));
  ASSERT_NO_FATAL_FAILURE(CreateGroup({0, 1}, tvapi::DGM_RAID1));
  ASSERT_NO_FATAL_FAILURE(CreateGroup({2}, tvapi::DGM_RAID0));

  // Ids in any order and separated by blanks and commas; unknown ids skipped.
  grpc::Status status = EditDrive(3, "hotspare", "1, 0,7");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(Drive(3).hotspare(), "0, 1");
  // A list of unknown ids only is refused and keeps the spare as it was.
  status = EditDrive(3, "hotspare", "7 9");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "No valid DG ID for hotspare");
  EXPECT_EQ(Drive(3).hotspare(), "0, 1");
  ASSERT_TRUE(EditDrive(3, "hotspare", "global").ok());
  EXPECT_EQ(Drive(3).hotspare(), "global");
  ASSERT_TRUE(EditDrive(3, "hotspare", "none").ok());
  EXPECT_EQ(Drive(3).hotspare(), "");
  // Members are no spares.
  status = EditDrive(0, "hotspare", "1");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "PD0 not in valid state: online");

  ASSERT_TRUE(EditDrive(3, "locating", "start").ok());
  EXPECT_TRUE(Drive(3).is_locating());
  ASSERT_TRUE(EditDrive(3, "locating", "stop").ok());
  EXPECT_FALSE(Drive(3).is_locating());

  // Drive refusals, then group edits and refusals, each twice where the
  // second answer differs.
  struct Edit {
    bool group;
    int32_t id;
    std::string attr, val;
    grpc::StatusCode code;
    std::string text;
  };
  const std::vector<Edit> edits = {
      {false, 9, "marker", "bad", grpc::StatusCode::NOT_FOUND, "PD9 not found"},
      {false, 3, "Marker", "bad", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Marker"},
      {false, 3, "marker", "worn", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {false, 3, "locating", "Start", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
      {true, 0, "rebuild_speed", "Low", grpc::StatusCode::OK, ""},
      {true, 0, "rebuild_speed", "LOW", grpc::StatusCode::FAILED_PRECONDITION,
       "DriveGroupEdit: rebuild_speed is already low"},
      {true, 0, "rebuild_speed", "Fast", grpc::StatusCode::INVALID_ARGUMENT,
       "DriveGroupEdit: invalid speed value: fast"},
      {true, 0, "Rebuild_speed", "low", grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown attribute: Rebuild_speed"},
      {true, 5, "rebuild_speed", "low", grpc::StatusCode::NOT_FOUND, "DG5 not found"},
      {true, 0, "rescue_mode", "on", grpc::StatusCode::FAILED_PRECONDITION,
       "DG0 is not in failed state"},
      {true, 0, "rescue_mode", "yes", grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: yes"},
      {true, 0, "marker", "forced_online", grpc::StatusCode::FAILED_PRECONDITION,
       "DG0 is not in failed state"},
      {true, 0, "marker", "online", grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: online"},
      {true, 1, "locating", "start", grpc::StatusCode::OK, ""},
      {true, 1, "locating", "on", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: on"},
  };
  const size_t relaunches = Relaunches();
  for (const Edit& e : edits) {
    status = e.group ? EditGroup(e.id, e.attr, e.val) : EditDrive(e.id, e.attr, e.val);
    EXPECT_EQ(status.error_code(), e.code) << e.attr << " " << e.val;
    EXPECT_EQ(status.error_message(), e.text) << e.attr << " " << e.val;
  }
  // An optimal group without a check sees the speed at its next pass.
  EXPECT_EQ(Relaunches(), relaunches);
  EXPECT_EQ(Group(0).attrs().at("rebuild_speed"), "low");
  EXPECT_EQ(SavedConfig().dg_map().at(0).rebuild_speed(), tvapi::RBS_LOW);
  EXPECT_TRUE(Drive(2).is_locating());
  EXPECT_FALSE(Drive(3).is_locating());
  EXPECT_FALSE(Drive(0).is_locating());
}

}  // namespace
}  // namespace tolva

// Control operations whose configuration save fails, on a real engine
// process: the file cannot be written (as on a full disk), every operation
// family answers failure, and the engine goes on as the saved configuration
// says, also after a restart.

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/raid_engine.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

constexpr char kNotSaved[] = "Failed to save config";

class ConfigSaveTest : public RaidEngineTest {
 protected:
  fs::path ConfigFile() const { return Install() / "conf" / "tolva.conf"; }

  // Every replacement of the configuration file fails as on a full disk.
  void FailSaves() { FailSavesAfter(0); }
  // The first `saves` replacements of the file go through, the later ones
  // fail: a disk that fills part way through an operation.
  void FailSavesAfter(int saves) {
    sim::Fault fault;
    fault.api = "WriteFile";
    fault.target = "C:\\Program Files\\Quorvex\\conf\\tolva.conf.tmp";
    fault.error = ERROR_DISK_FULL;
    fault.skip = saves;
    machine_->machine().AddFault(fault);
  }
  void AllowSaves() { machine_->machine().ClearFaults(); }

  tvapi::TolvaConfig Saved() const {
    tvapi::TolvaConfig config;
    EXPECT_TRUE(config.ParseFromString(ReadText(ConfigFile())));
    return config;
  }

  template <typename Request, typename Reply>
  grpc::Status Refused(grpc::Status (Public::*method)(grpc::ClientContext*, const Request&, Reply*),
                       const Request& request) {
    Reply reply;
    grpc::Status status = Call(method, request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
    EXPECT_EQ(status.error_message(), kNotSaved);
    return status;
  }

  tvapi::PhysicalDriveEditRequest DriveEdit(int32_t pd_id, const std::string& attr,
                                            const std::string& val) {
    tvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(pd_id);
    request.set_attr(attr);
    request.set_val(val);
    return request;
  }

  tvapi::DriveGroupCreateRequest Raid1() {
    tvapi::DriveGroupCreateRequest request;
    request.add_pd_ids(0);
    request.add_pd_ids(1);
    request.set_mode(tvapi::DGM_RAID1);
    return request;
  }

  tvapi::VirtualDriveCreateRequest SixteenMiB() {
    tvapi::VirtualDriveCreateRequest request;
    request.set_name("e2e");
    request.set_dg_id(0);
    request.set_size(16 << 20);
    return request;
  }

  size_t GroupCount() {
    tvapi::DriveGroupListIDReply reply;
    EXPECT_TRUE(Call(&Public::DriveGroupListID, tvapi::DriveGroupListIDRequest(), &reply).ok());
    return static_cast<size_t>(reply.dg_ids_size());
  }

  size_t VirtualDriveCount() {
    tvapi::VirtualDriveListRequest request;
    request.set_all(true);
    tvapi::VirtualDriveListReply reply;
    Call(&Public::VirtualDriveList, request, &reply);
    return static_cast<size_t>(reply.virtual_drives_size());
  }

  tvapi::PhysicalDriveInfo Drive(int32_t pd_id) {
    for (const auto& drive : Drives())
      if (drive.pd_id() == pd_id) return drive;
    return {};
  }

  std::set<std::string> ListedGuids() {
    std::set<std::string> guids;
    for (const auto& drive : Drives()) guids.insert(drive.guid());
    return guids;
  }

  std::set<std::string> SavedGuids() const {
    std::set<std::string> guids;
    const tvapi::TolvaConfig saved = Saved();
    for (const auto& [id, record] : saved.pd_map_v3()) guids.insert(record.guid());
    return guids;
  }
};

// One change of every family with the file not writable: each answers
// failure and changes nothing; with the file writable again the same
// changes go through, and after a restart the engine holds exactly what was
// answered as done.
TEST_F(ConfigSaveTest, AChangeThatCannotBeSavedIsAnsweredAsFailedAndTakenBack) {
  UseMachine(3);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ASSERT_NO_FATAL_FAILURE(CreateDrives(2));
  const std::string spare_nqn = Ssds()[2].nqn;

  FailSaves();
  // Drives.
  {
    tvapi::PhysicalDriveCreateRequest request;
    request.add_nvme_devs(spare_nqn);
    tvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(Call(&Public::PhysicalDriveCreate, request, &reply).ok());
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), static_cast<int32_t>(grpc::StatusCode::INTERNAL));
    EXPECT_EQ(reply.pds(0).error_message(), kNotSaved);
  }
  EXPECT_EQ(Drives().size(), 2u);
  Refused(&Public::PhysicalDriveEdit, DriveEdit(0, "locating", "start"));
  EXPECT_FALSE(Drive(0).is_locating());
  Refused(&Public::PhysicalDriveEdit, DriveEdit(1, "hotspare", "global"));
  EXPECT_EQ(Drive(1).hotspare(), "");
  Refused(&Public::PhysicalDriveEdit, DriveEdit(1, "marker", "bad"));
  EXPECT_EQ(Drive(1).state(), tvapi::PDS_UNCONFIGURED_GOOD);
  {
    tvapi::PhysicalDriveDeleteRequest request;
    request.add_pd_ids(1);
    tvapi::PhysicalDriveDeleteReply reply;
    ASSERT_TRUE(Call(&Public::PhysicalDriveDelete, request, &reply).ok());
    ASSERT_EQ(reply.failed_pds_size(), 1);
    EXPECT_EQ(reply.failed_pds(0).error_message(), kNotSaved);
  }
  EXPECT_EQ(Drives().size(), 2u);
  // Groups.
  Refused(&Public::DriveGroupCreate, Raid1());
  EXPECT_EQ(GroupCount(), 0u);
  EXPECT_EQ(Drive(0).state(), tvapi::PDS_UNCONFIGURED_GOOD);
  // Configuration and consistency checks.
  {
    tvapi::ConfigEditRequest request;
    request.set_type(tvapi::CT_SED);
    (*(*request.mutable_sed_conf()->mutable_key_map())[spare_nqn].mutable_range_key())[0] =
        "secret";
    Refused(&Public::ConfigEdit, request);
    tvapi::ConfigDescribeRequest describe;
    describe.set_type(tvapi::CT_SED);
    tvapi::ConfigDescribeReply described;
    ASSERT_TRUE(Call(&Public::ConfigDescribe, describe, &described).ok());
    EXPECT_EQ(described.sed_reply().guids_size(), 0);
  }
  tvapi::CCDescribeReply checks;
  ASSERT_TRUE(Call(&Public::CCDescribe, tvapi::Void(), &checks).ok());
  {
    tvapi::CCSetPolicyRequest request;
    request.set_policy(checks.cc_policy() == tvapi::CCP_AUTO_FIX ? tvapi::CCP_STOP_ON_ERROR
                                                                 : tvapi::CCP_AUTO_FIX);
    Refused(&Public::CCSetPolicy, request);
    tvapi::CCDescribeReply now;
    ASSERT_TRUE(Call(&Public::CCDescribe, tvapi::Void(), &now).ok());
    EXPECT_EQ(now.cc_policy(), checks.cc_policy());
  }
  EXPECT_TRUE(Saved().dg_map().empty());
  EXPECT_EQ(Saved().pd_map_v3_size(), 2);

  // The group made with the file writable; its changes refused without.
  AllowSaves();
  tvapi::DriveGroupCreateReply group;
  ASSERT_TRUE(Call(&Public::DriveGroupCreate, Raid1(), &group).ok());
  FailSaves();
  {
    tvapi::DriveGroupEditRequest request;
    request.set_dg_id(0);
    request.set_attr("rebuild_speed");
    request.set_val("low");
    Refused(&Public::DriveGroupEdit, request);
    EXPECT_EQ(Group().attrs().at("rebuild_speed"), "high");
  }
  {
    tvapi::DriveGroupDeleteRequest request;
    request.add_dg_ids(0);
    tvapi::DriveGroupDeleteReply reply;
    ASSERT_TRUE(Call(&Public::DriveGroupDelete, request, &reply).ok());
    ASSERT_EQ(reply.failed_dgs_size(), 1);
    EXPECT_EQ(reply.failed_dgs(0).error_message(), kNotSaved);
    EXPECT_EQ(GroupCount(), 1u);
  }
  // Virtual drives.
  const uint64_t free_blocks = Group().free_block_num();
  Refused(&Public::VirtualDriveCreate, SixteenMiB());
  EXPECT_EQ(VirtualDriveCount(), 0u);
  EXPECT_EQ(Group().free_block_num(), free_blocks);
  EXPECT_TRUE(Saved().dg_map().at(0).virtual_drives_map().empty());
  AllowSaves();
  tvapi::VirtualDriveCreateReply made;
  ASSERT_TRUE(Call(&Public::VirtualDriveCreate, SixteenMiB(), &made).ok());
  ASSERT_EQ(made.vd_id(), 0);
  ASSERT_TRUE(Eventually([&] {
    return VirtualDrive().dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0) == 0;
  })) << Log();
  FailSaves();
  {
    tvapi::VirtualDriveDeleteRequest request;
    request.set_dg_id(0);
    request.add_vd_ids(0);
    request.set_force(true);
    tvapi::VirtualDriveDeleteReply reply;
    ASSERT_TRUE(Call(&Public::VirtualDriveDelete, request, &reply).ok());
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).error_message(), kNotSaved);
    EXPECT_EQ(VirtualDriveCount(), 1u);
  }

  // After a restart, what was answered as done and nothing else.
  AllowSaves();
  StopEngine();
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  EXPECT_EQ(Drives().size(), 2u);
  EXPECT_FALSE(Drive(0).is_locating());
  EXPECT_EQ(Drive(1).hotspare(), "");
  EXPECT_EQ(Group().state(), tvapi::DGS_OPTIMAL) << Log();
  EXPECT_EQ(Group().attrs().at("rebuild_speed"), "high");
  EXPECT_EQ(VirtualDriveCount(), 1u);
  EXPECT_TRUE(Eventually([&] {
    return VirtualDrive().dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0) == 0;
  })) << Log();
  StopEngine();
}

// A drive whose creation could not be saved goes back to the inbox driver:
// once saves work again, the same SSD is found and taken over.
TEST_F(ConfigSaveTest, ADriveWhoseCreationCannotBeSavedCanBeCreatedAgain) {
  UseMachine(1);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  tvapi::PhysicalDriveCreateRequest request;
  request.add_nvme_devs(Ssds()[0].nqn);
  FailSaves();
  tvapi::PhysicalDriveCreateReply refused;
  ASSERT_TRUE(Call(&Public::PhysicalDriveCreate, request, &refused).ok());
  ASSERT_EQ(refused.pds_size(), 1);
  EXPECT_EQ(refused.pds(0).error_message(), kNotSaved);
  EXPECT_TRUE(Drives().empty());

  AllowSaves();
  tvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(Call(&Public::PhysicalDriveCreate, request, &made).ok());
  ASSERT_EQ(made.pds_size(), 1);
  EXPECT_EQ(made.pds(0).code(), 0) << made.pds(0).error_message();
  EXPECT_EQ(Drives().size(), 1u);
  EXPECT_EQ(Saved().pd_map_v3_size(), 1);
  StopEngine();
}

// Operations that save one drive of several, or that would save in steps,
// with the file writable for only some of the saves: the file holds what was
// answered as done and nothing answered as failed, and the engine runs as
// the file says, also after a restart.
TEST_F(ConfigSaveTest, WhatWasAnsweredAsFailedIsNotInTheFileWhenSavesStopPartWay) {
  UseMachine(6);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ASSERT_NO_FATAL_FAILURE(CreateDrives(2));
  const std::vector<Ssd> ssds = Ssds();
  tvapi::DriveGroupCreateReply made;
  ASSERT_TRUE(Call(&Public::DriveGroupCreate, Raid1(), &made).ok());

  // Two drives in one request and one save: the drive saved first is
  // created, the other refused, and the file holds no record of it.
  FailSavesAfter(1);
  std::set<std::string> created = {ssds[0].nqn, ssds[1].nqn};
  {
    tvapi::PhysicalDriveCreateRequest request;
    request.add_nvme_devs(ssds[2].nqn);
    request.add_nvme_devs(ssds[3].nqn);
    tvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(Call(&Public::PhysicalDriveCreate, request, &reply).ok());
    ASSERT_EQ(reply.pds_size(), 2);
    for (const tvapi::PhysicalDriveCreateResult& result : reply.pds()) {
      if (result.code() == 0) {
        created.insert(result.guid());
      } else {
        EXPECT_EQ(result.error_message(), kNotSaved);
      }
    }
  }
  AllowSaves();
  EXPECT_EQ(created.size(), 3u);
  EXPECT_EQ(ListedGuids(), created);
  EXPECT_EQ(SavedGuids(), created);

  // A failed member replaced with no save and with one: refused with the
  // file as it was, or done with the file holding the new member.
  tvapi::PhysicalDriveEditReply edited;
  ASSERT_TRUE(Call(&Public::PhysicalDriveEdit, DriveEdit(1, "marker", "bad"), &edited).ok());
  ASSERT_EQ(Drive(1).state(), tvapi::PDS_FAILED);
  const std::string spare = ssds[4].nqn;
  // A replacement done records one drive taken over and one given back; one
  // refused records neither.
  const struct {
    int saves;
    std::string new_dev;
    grpc::StatusCode code;
    std::string member;
    long events;  // of each kind
  } replacements[] = {
      {0, ssds[5].nqn, grpc::StatusCode::INTERNAL, ssds[1].nqn, 0},
      {1, spare, grpc::StatusCode::OK, spare, 1},
  };
  auto count = [this](uint64_t code) {
    const std::vector<uint64_t> events = EventCodes();
    return std::count(events.begin(), events.end(), code);
  };
  constexpr uint64_t kPdCreated = 10007, kPdDeleted = 10008;
  for (const auto& row : replacements) {
    SCOPED_TRACE(row.saves);
    const std::string file_before = ReadText(ConfigFile());
    const long created_before = count(kPdCreated), deleted_before = count(kPdDeleted);
    FailSavesAfter(row.saves);
    tvapi::PhysicalDriveReplaceRequest request;
    request.set_old_pd_id(1);
    request.set_new_dev(row.new_dev);
    tvapi::PhysicalDriveReplaceReply reply;
    grpc::Status status = Call(&Public::PhysicalDriveReplace, request, &reply);
    AllowSaves();
    EXPECT_EQ(status.error_code(), row.code) << status.error_message();
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), kNotSaved);
      EXPECT_EQ(ReadText(ConfigFile()), file_before);
    }
    EXPECT_EQ(Drive(1).guid(), row.member);
    EXPECT_EQ(Drive(1).dg_id(), 0);
    const tvapi::TolvaConfig saved = Saved();
    EXPECT_EQ(saved.pd_map_v3().at(1).guid(), row.member);
    EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().at(1), row.member);
    EXPECT_EQ(count(kPdCreated) - created_before, row.events);
    EXPECT_EQ(count(kPdDeleted) - deleted_before, row.events);
  }
  created.erase(ssds[1].nqn);
  created.insert(spare);
  EXPECT_EQ(SavedGuids(), created);

  StopEngine();
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  EXPECT_EQ(ListedGuids(), created) << Log();
  EXPECT_EQ(Drive(1).guid(), spare);
  EXPECT_EQ(Drive(1).dg_id(), 0);
  StopEngine();
}

}  // namespace
}  // namespace tolva

// A member drive pulled while the engine runs: the miniport's removal event
// reaches the service through the console run's window, the drive becomes
// missing, its group degraded with the event recorded, and the worker puts
// the global hot spare in its place.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/host/config_records.h"
#include "engine/host/config_store.h"
#include "engine/host/device_events.h"
#include "engine/host/event_db.h"
#include "engine/host/run_state.h"
#include "engine/host/service_test_peer.h"
#include "engine/host/test_service.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/paths.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/hotspare_pool.h"
#include "engine/raid/physical_drive.h"
#include "sim/machine/device_events.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/storport_sim.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

class HotPlugTest : public testing::Test {
 protected:
  HotPlugTest() : machine_(3) {}

  void SetUp() override {
    // The drives' doorbells are forwarded through shared memory, which the
    // engine can map (a drive's own register window it cannot).
    machine_.WriteSettings("[global]\nall_auto_dblfwd=true\n");
    service_ = machine_.NewService(&clock_);
    ASSERT_EQ(service_->Init(), 0);
    peer_ = std::make_unique<ServiceTestPeer>(*service_);
    peer_->EndWorker();
    // This machine's own event database.
    events_ = TolvaEventDB::Open(get_event_db_path(), kCatalogueFilePath);
    ASSERT_TRUE(events_);
    peer_->set_event_db(events_);
    PublishService(service_);
    window_ = std::make_unique<ConsoleDeviceEventWindow>(machine_.kernel()->native());
    ASSERT_EQ(window_->registered(), 1);
  }
  void TearDown() override {
    window_.reset();
    PublishService(nullptr);
    if (service_) service_->Stop();
    peer_.reset();
    service_.reset();
  }

  // The SSDs of the machine: instance id and NQN, in slot order.
  std::vector<std::pair<std::string, std::string>> Ssds() {
    std::vector<std::pair<std::string, std::string>> ssds;
    auto state = machine_.machine().State();
    for (const auto& ssd : (*state)["nvme"])
      ssds.emplace_back(ssd["device"].get<std::string>(), ssd["nqn"].get<std::string>());
    return ssds;
  }

  // Waits (bounded) until the miniport has registered the drive with the
  // kernel library: its bring-up runs on the port's own threads.
  bool Registered(const std::string& nqn) {
    for (int i = 0; i < 500; ++i) {
      uint8_t record[384] = {};
      std::memcpy(record + 76, nqn.data(), std::min<size_t>(nqn.size(), 223));
      if (ioctl_query_pci_nvme(machine_.kernel(), record) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // What PhysicalDriveCreate, DriveGroupCreate and a global "hotspare" edit
  // leave behind: a RAID1 group of the first two drives, the third a spare.
  void BuildMirrorWithSpare() {
    auto ssds = Ssds();
    ASSERT_EQ(ssds.size(), 3u);
    for (const auto& [instance, nqn] : ssds)
      ASSERT_TRUE(Registered(nqn)) << nqn << "\n" << sim::kernel::DebugText();
    std::lock_guard lock(peer_->mutex());
    auto& s = peer_->state();
    std::vector<TolvaDriveGroup::Drive> drives;
    for (const auto& [instance, nqn] : ssds) {
      int id = s.config->AddPhysicalDrive(nqn, tvapi::PDT_NVME_PCI, 0, -1, 0, 0, 1);
      ASSERT_GE(id, 0);
      auto drive = create_physical_drive(s.drive_context, s.config->message().pd_map_v3().at(id));
      ASSERT_TRUE(drive);
      ASSERT_EQ(drive->state(), tvapi::PDS_UNCONFIGURED_GOOD) << nqn;
      s.physical_drives[nqn] = drive;
      drives.push_back(drive);
    }
    std::vector<DriveGroupMember> members;
    for (int i = 0; i < 2; ++i) {
      DriveGroupMember m;
      m.drive = DriveUpdateOf(*drives[i]);
      m.drive.dg_id = 0;
      m.guid = drives[i]->guid();
      m.usable_sectors = drives[i]->usable_sectors();
      members.push_back(m);
    }
    tvapi::DriveGroupConfig* record =
        s.config->AddDriveGroup(tvapi::DGM_RAID1, tvapi::DGIT_FORCE_CLEAN, members);
    ASSERT_EQ(record->dg_id(), 0);
    for (int i = 0; i < 2; ++i) drives[i]->join_dg(0, false);
    auto group =
        TolvaDriveGroup::create(s.group_context, 0, record->mode(), record->block_num(),
                                {drives[0], drives[1]}, record->flags(), record->uuid(),
                                record->sync_pos(), record->init_type(), record->rebuild_speed());
    ASSERT_TRUE(group);
    ASSERT_EQ(group->start(), 0);
    s.drive_groups[0] = group;
    s.config->UpdateDriveGroup(GroupUpdateOf(*group));
    s.hotspares.add_hotspare(drives[2], {kGlobalSpares});
    s.hotspares.save(s.config->message().mutable_hotspares());
    for (int i = 0; i < 2; ++i) s.pending_doorbell_setup.push_back(drives[i]);
    peer_->SaveConfigAndNotify();
    peer_->KickGpuThread();
    members_ = {drives[0], drives[1]};
    spare_ = drives[2];
    ssds_ = ssds;
  }

  int32_t GroupState() {
    std::lock_guard lock(peer_->mutex());
    return peer_->state().drive_groups.at(0)->state();
  }
  int32_t DriveState(const std::shared_ptr<TolvaPhysicalDrive>& drive) {
    std::lock_guard lock(peer_->mutex());
    return drive->state();
  }

  // Pulls the member in slot 0 and waits until the service has it missing;
  // `log` is what a failure shows.
  void PullFirstMember(const CapturedLog& log) {
    ASSERT_TRUE(sim::storport::SurpriseRemove(ssds_[0].first));
    sim::DeviceEvents::Instance().Drain();
    for (int i = 0; i < 300 && DriveState(members_[0]) != tvapi::PDS_MISSING; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(DriveState(members_[0]), tvapi::PDS_MISSING) << log.Text();
  }

  TestServiceMachine machine_;
  ManualClock clock_;
  std::shared_ptr<TolvaService> service_;
  std::unique_ptr<ServiceTestPeer> peer_;
  std::shared_ptr<TolvaEventDB> events_;
  std::unique_ptr<ConsoleDeviceEventWindow> window_;
  std::vector<std::shared_ptr<TolvaPhysicalDrive>> members_;
  std::shared_ptr<TolvaPhysicalDrive> spare_;
  std::vector<std::pair<std::string, std::string>> ssds_;
};

TEST_F(HotPlugTest, APulledMemberIsMissingAndTheGlobalSpareTakesItsPlace) {
  ASSERT_NO_FATAL_FAILURE(BuildMirrorWithSpare());
  ASSERT_EQ(GroupState(), tvapi::DGS_OPTIMAL);
  ASSERT_EQ(DriveState(members_[0]), tvapi::PDS_ONLINE);

  CapturedLog log;
  ASSERT_NO_FATAL_FAILURE(PullFirstMember(log));
  EXPECT_EQ(GroupState(), tvapi::DGS_DEGRADED);
  EXPECT_NE(log.Text().find("tolva event 1 nqn " + ssds_[0].second), std::string::npos);
  std::vector<EventRecord> events;
  ASSERT_EQ(events_->ListEvents(0, UINT64_MAX, 0, &events), 0);
  bool removed = false;
  for (const EventRecord& e : events)
    removed |= e.event_type == 10010 && e.keys.at("pd_id") == std::to_string(members_[0]->pd_id());
  EXPECT_TRUE(removed);
  // Within a few sweeps the spare replaces it and the rebuild starts.
  for (int pass = 0; pass < 3; ++pass) {
    peer_->set_cycles(1 + pass);
    peer_->Pass();
  }
  EXPECT_NE(log.Text().find("DG0: replace failed PD" + std::to_string(members_[0]->pd_id()) +
                            " with PD" + std::to_string(spare_->pd_id())),
            std::string::npos)
      << log.Text();
  std::lock_guard lock(peer_->mutex());
  auto& s = peer_->state();
  const auto& now = s.drive_groups.at(0)->members();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0], spare_);
  EXPECT_EQ(now[1], members_[1]);
  EXPECT_EQ(spare_->dg_id(), 0);
  std::set<std::string> candidates;
  EXPECT_LT(s.hotspares.get_hotspare_candidates(0, 0, &candidates), 0);  // used up
  EXPECT_EQ(s.config->message().dg_map().at(0).physical_drives_map().at(0), spare_->guid());
}

// A spare the administrator has marked bad or offline is no drive to rebuild
// onto: the pulled member keeps its place, the group stays degraded and the
// spare stays in the pool and takes the place once it is marked good (or
// online) again.
class OutOfServiceSpareTest : public HotPlugTest {
 protected:
  void MarkSpare(int32_t marker) {
    std::lock_guard lock(peer_->mutex());
    ASSERT_GE(spare_->set_marker(marker), 0);
  }

  // Pulls the member in slot 0 once `take_out` has put the spare out of
  // service in `spare_state`.
  void ExpectSpareLeftOut(const std::function<void()>& take_out, int32_t spare_state) {
    ASSERT_NO_FATAL_FAILURE(BuildMirrorWithSpare());
    ASSERT_NO_FATAL_FAILURE(take_out());
    for (int i = 0; i < 300 && DriveState(spare_) != spare_state; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(DriveState(spare_), spare_state);

    CapturedLog log;
    ASSERT_NO_FATAL_FAILURE(PullFirstMember(log));
    for (int pass = 0; pass < 3; ++pass) {
      peer_->set_cycles(1 + pass);
      peer_->Pass();
    }
    EXPECT_EQ(log.Text().find("DG0: replace failed PD"), std::string::npos) << log.Text();
    EXPECT_EQ(GroupState(), tvapi::DGS_DEGRADED);
    std::lock_guard lock(peer_->mutex());
    auto& s = peer_->state();
    const auto& now = s.drive_groups.at(0)->members();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_TRUE(now[0] == members_[0] && now[1] == members_[1]);
    EXPECT_EQ(spare_->dg_id(), -1);
    EXPECT_EQ(spare_->state(), spare_state);
    std::set<int32_t> served;
    EXPECT_EQ(s.hotspares.get_hotspare_dgs(spare_->guid(), &served), 0);
    EXPECT_EQ(served, std::set<int32_t>{kGlobalSpares});
    EXPECT_EQ(s.config->message().dg_map().at(0).physical_drives_map().at(0), members_[0]->guid());
  }

  // Marked back into service, the spare takes the place at the next sweep.
  void ExpectSpareTakesThePlaceOnceBack(int32_t back_in_service) {
    {
      std::lock_guard lock(peer_->mutex());
      ASSERT_GE(spare_->set_marker(back_in_service), 0);
    }
    ASSERT_EQ(DriveState(spare_), tvapi::PDS_UNCONFIGURED_GOOD);
    peer_->set_cycles(4);
    peer_->Pass();
    std::lock_guard lock(peer_->mutex());
    auto& s = peer_->state();
    EXPECT_EQ(s.drive_groups.at(0)->members().at(0), spare_);
    EXPECT_EQ(spare_->dg_id(), 0);
  }
};

TEST_F(OutOfServiceSpareTest, ASpareMarkedBadStaysOutOfTheGroup) {
  ASSERT_NO_FATAL_FAILURE(
      ExpectSpareLeftOut([&] { MarkSpare(tvapi::PDM_BAD); }, tvapi::PDS_UNCONFIGURED_BAD));
  ExpectSpareTakesThePlaceOnceBack(tvapi::PDM_GOOD);
}

TEST_F(OutOfServiceSpareTest, ASpareMarkedOfflineStaysOutOfTheGroup) {
  ASSERT_NO_FATAL_FAILURE(
      ExpectSpareLeftOut([&] { MarkSpare(tvapi::PDM_OFFLINE); }, tvapi::PDS_OFFLINE));
  ExpectSpareTakesThePlaceOnceBack(tvapi::PDM_ONLINE);
}

TEST_F(OutOfServiceSpareTest, APulledSpareStaysOutOfTheGroup) {
  ExpectSpareLeftOut(
      [&] {
        ASSERT_TRUE(sim::storport::SurpriseRemove(ssds_[2].first));
        sim::DeviceEvents::Instance().Drain();
      },
      tvapi::PDS_MISSING);
}

}  // namespace
}  // namespace tolva

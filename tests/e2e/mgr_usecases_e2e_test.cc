// The manager's use cases and prechecks against a real engine on a simulated machine: drives
// taken over, grouped, spared, carved and deleted; group and check settings; a failed mirror
// member replaced. Each change returns only once the stores show it, its marks released.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_error.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/usecases/block_device_usecase.h"
#include "mgr/internal/usecases/consistency_check_usecase.h"
#include "mgr/internal/usecases/drive_group_precheck.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/orchestrator_view.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/testing/engine_model.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"
#include "tests/e2e/manager_scenario.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using namespace tolvamgr;
using services::Context;
using usecases::testing::Announcements;

// Drives the manager's use cases and prechecks against a running engine and checks the outcome in
// the orchestrator's stores. Start brings up the engine and the orchestrator, whose orch_ the use
// cases and prechecks share; TakeOver then turns SSDs into the physical drives that the groups are
// built from. The orchestrator follows the engine on its own thread, so a test can read a store
// straight after a use case returns only because the use case itself waits for the change. Unmarks
// and AnyBusy check the other half of that promise, that no resource stays marked.
class UsecasesE2ETest : public ManagerScenario {
 protected:
  void Start(int ssds, uint64_t bytes) { StartEngineAndOrchestrator(ssds, bytes); }

  // Joins the orchestrator's thread and stops the engine before the base class decides whether to
  // keep the machine, so a bad exit code counts as a failure there too. Destroying runner_ while
  // still joinable would end the whole test process. The stop skips what was never started, so
  // this also works after a Start that failed halfway.
  void TearDown() override {
    StopOrchestratorAndEngine();
    EngineScenario::TearDown();
  }

  // Every unmark announced since the last call, as "-pd:<uuid>".
  std::vector<std::string> Unmarks() {
    std::vector<std::string> unmarks;
    // Drain empties the news, so a call whose result is dropped serves to forget whatever was
    // announced before it.
    for (const std::string& news : news_.Drain()) {
      if (news[0] == '-') unmarks.push_back(news);
    }
    return unmarks;
  }

  bool AnyBusy() {
    // A generic lambda, because the three stores list different row types; the check state is a
    // single object and is asked directly.
    auto busy = [](const auto& rows) {
      return std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row->IsBusy(); });
    };
    return busy(orch_->GetPdStore()->List()) || busy(orch_->GetDgStore()->List()) ||
           busy(orch_->GetVdStore()->List()) || orch_->GetCcStore()->Get()->IsBusy();
  }

  // Takes the first `count` SSDs over through the precheck and the use case, in machine order.
  std::vector<entity::PhysicalDriveRef> TakeOver(usecases::PhysicalDriveUsecase& pds,
                                                 size_t count) {
    // The device list is read once, before the loop, and both prechecks of each SSD get that same
    // list. The refusal after the take-over is thus expected without a fresh list.
    usecases::BlockDeviceUsecase bds(orch_);
    usecases::PhysicalDrivePrecheck precheck(orch_, std::make_shared<usecases::WindowsHostInfo>());
    auto [devices, err] = bds.GetList(ctx_);
    EXPECT_TRUE(err.ok()) << err.Message();
    std::vector<entity::PhysicalDriveRef> drives;
    std::vector<Ssd> ssds = Ssds();
    // A machine with fewer SSDs than asked for gives a shorter result instead of an overrun, so
    // callers assert the size before they index into it.
    for (size_t i = 0; i < count && i < ssds.size(); ++i) {
      const Ssd& ssd = ssds[i];
      common::Error refused = precheck.CheckCreate(ssd.nqn, 0, devices);
      EXPECT_TRUE(refused.ok()) << ssd.nqn << ": " << refused.Message();
      auto [pd, createErr] = pds.Create(ctx_, ssd.nqn, false, 0, 15s);
      EXPECT_TRUE(createErr.ok()) << createErr.Message();
      // The expectation above records a failure but does not return, so a missing drive has to be
      // skipped before its Uuid is read.
      if (!pd) continue;
      EXPECT_TRUE(pds.GetDetail(pd->Uuid).ok());
      // Once taken over, the device is no longer available.
      EXPECT_FALSE(precheck.CheckCreate(ssd.nqn, 0, devices).ok());
      drives.push_back(pd);
    }
    return drives;
  }

  const Context ctx_ = Context::Background();
};

TEST_F(UsecasesE2ETest, FiveSsdsAreTakenOverGroupedSparedCarvedSetAndDeleted) {
  // An ASSERT inside Start returns from the helper only. Without this wrapper the test would go on
  // with an orch_ that may still be null.
  ASSERT_NO_FATAL_FAILURE(Start(5, uint64_t{1} << 30));
  usecases::PhysicalDriveUsecase pds(orch_);
  usecases::DriveGroupUsecase dgs(orch_);
  usecases::VirtualDriveUsecase vds(orch_);
  std::vector<entity::PhysicalDriveRef> drives = TakeOver(pds, 5);
  ASSERT_EQ(drives.size(), 5u);

  // The first four drives become members; drives[4] is held back as the hot spare.
  std::vector<uint64_t> members = {drives[0]->Uuid, drives[1]->Uuid, drives[2]->Uuid,
                                   drives[3]->Uuid};
  usecases::DriveGroupPrecheck dgPrecheck(orch_, std::make_shared<usecases::WindowsHostInfo>());
  EXPECT_TRUE(dgPrecheck.CheckCreate(common::DGM_RAID5, 0, false).ok());
  std::vector<entity::PhysicalDriveRef> memberDrives(drives.begin(), drives.begin() + 4);
  common::Error targets = dgPrecheck.CheckCreatePDTargets(common::DGM_RAID5, memberDrives, false);
  // The streamed details are evaluated only when the expectation fails, so As is not dereferenced
  // for a result that is ok.
  EXPECT_TRUE(targets.ok()) << targets.As<common::StatusError>()->Code() << " state "
                            << common::String(memberDrives[0]->State) << " sectors "
                            << memberDrives[0]->SectorNum;
  // Drops the announcements left from the take-over, which could otherwise pass for the unmarks
  // that the group's creation must make.
  Unmarks();
  auto [dg, err] = dgs.Create(ctx_, members, common::DGM_RAID5, common::DGIT_DEFAULT, 0, 0, false);
  ASSERT_TRUE(err.ok()) << err.Message();
  // The group returned by Create does not list its drives; GetDetail below fills them in.
  EXPECT_TRUE(dg->PhysicalDrives.empty());
  auto unmarks = Unmarks();
  // Every member must have been released by the time Create returned: a drive with uuid 17 needs
  // the entry "-pd:17".
  for (uint64_t uuid : members) {
    EXPECT_NE(std::find(unmarks.begin(), unmarks.end(), "-pd:" + std::to_string(uuid)),
              unmarks.end());
  }
  auto attached = dgs.GetDetail(dg->Uuid).value;
  ASSERT_EQ(attached->PhysicalDrives.size(), 4u);
  // The members come back in the order they were passed, not merely as the same set.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(attached->PhysicalDrives[i]->Uuid, members[i]);

  ASSERT_TRUE(dgPrecheck.CheckSetHotspare(*attached, *drives[4]).ok());
  ASSERT_TRUE(dgs.AddHotspares(ctx_, dg->Uuid, {drives[4]->Uuid}).ok());
  EXPECT_EQ(dgs.GetDetail(dg->Uuid).value->Hotspares, std::vector<uint64_t>{drives[4]->Uuid});

  // With 0 as the third argument the virtual drive takes all the space of the group, which the
  // Free of 0 below confirms.
  auto [vd, vdErr] = vds.Create(ctx_, dg->Uuid, 0, "");
  ASSERT_TRUE(vdErr.ok()) << vdErr.Message();
  EXPECT_GT(vd->BlockNum, 0u);
  EXPECT_EQ(dgs.GetDetail(dg->Uuid).value->Free, 0u);

  // Settings: each shows in the stores on return; a refused one carries the engine's text.
  ASSERT_TRUE(dgs.SetRebuildSpeed(ctx_, dg->Uuid, common::DGSM_LOW).ok());
  EXPECT_EQ(dgs.GetDetail(dg->Uuid).value->RebuildSpeed, common::DGSM_LOW);
  // Setting the same speed again is refused, which gives a predictable error to inspect: its type,
  // its status and the text in its message.
  common::Error again = dgs.SetRebuildSpeed(ctx_, dg->Uuid, common::DGSM_LOW);
  const auto* refused = again.As<quorvex::TolvaError>();
  ASSERT_NE(refused, nullptr) << again.Message();
  EXPECT_EQ(refused->ErrStatus, quorvex::kTolvaErrUnrecognized);
  EXPECT_NE(again.Message().find("rebuild_speed is already low"), std::string::npos)
      << again.Message();
  common::Error online = dgs.SetManualOnline(ctx_, dg->Uuid);
  EXPECT_NE(online.Message().find("is not in failed state"), std::string::npos) << online.Message();

  usecases::ConsistencyCheckUsecase ccs(orch_);
  // One hour ahead of now, in seconds: a clock at 1,700,000,000 gives 1,700,003,600.
  const uint64_t base = static_cast<uint64_t>(std::time(nullptr)) + 3600;
  ASSERT_TRUE(ccs.SetSchedule(ctx_, common::CCS_DAILY, base).ok());
  EXPECT_EQ(ccs.GetInfo()->ScheduleMode, common::CCS_DAILY);
  ASSERT_TRUE(ccs.SetPolicy(ctx_, common::CCP_AUTO_FIX).ok());
  EXPECT_EQ(ccs.GetInfo()->Policy, common::CCP_AUTO_FIX);
  ASSERT_TRUE(ccs.SetExcludedDgs(ctx_, {dg->Uuid}).ok());
  EXPECT_EQ(ccs.GetInfo()->ExcludedDgUuids, std::vector<uint64_t>{dg->Uuid});
  // Covers the refused calls as well: a request that ends in an error must release its marks just
  // like one that succeeds.
  EXPECT_FALSE(AnyBusy());

  // Deletes, newest first; each is gone from its store on return.
  ASSERT_TRUE(vds.Delete(ctx_, vd->Uuid, false).ok());
  EXPECT_FALSE(vds.GetDetail(vd->Uuid).ok());
  ASSERT_TRUE(dgs.RemoveHotspares(ctx_, dg->Uuid, {drives[4]->Uuid}).ok());
  // Empties the exclusion list while the group it names still exists.
  ASSERT_TRUE(ccs.SetExcludedDgs(ctx_, {}).ok());
  ASSERT_TRUE(dgs.Delete(ctx_, dg->Uuid).ok());
  EXPECT_FALSE(dgs.GetDetail(dg->Uuid).ok());
  for (const auto& pd : drives) {
    // With the group gone its former members, and the former spare, belong to group 0, meaning
    // none. This has to be read before the drive's own deletion, after which GetDetail fails.
    EXPECT_EQ(pds.GetDetail(pd->Uuid).value->DgUuid, 0u);
    ASSERT_TRUE(pds.Delete(ctx_, pd->Uuid).ok());
    EXPECT_FALSE(pds.GetDetail(pd->Uuid).ok());
  }
  EXPECT_FALSE(AnyBusy());
}

TEST_F(UsecasesE2ETest, FailedMirrorMemberIsReplacedUnderItsOldUuid) {
  // Three SSDs for a two-way mirror: the third is not taken over, so it stays available as the
  // replacement.
  ASSERT_NO_FATAL_FAILURE(Start(3, uint64_t{1} << 30));
  usecases::PhysicalDriveUsecase pds(orch_);
  usecases::DriveGroupUsecase dgs(orch_);
  std::vector<entity::PhysicalDriveRef> drives = TakeOver(pds, 2);
  ASSERT_EQ(drives.size(), 2u);
  auto [dg, err] = dgs.Create(ctx_, {drives[0]->Uuid, drives[1]->Uuid}, common::DGM_RAID1,
                              common::DGIT_DEFAULT, 0, 0, false);
  ASSERT_TRUE(err.ok()) << err.Message();

  usecases::PhysicalDrivePrecheck precheck(orch_, std::make_shared<usecases::WindowsHostInfo>());
  const uint64_t pd1 = drives[1]->Uuid;
  // A healthy member must not be replaceable; the same check passes further down once the drive
  // has been marked bad.
  EXPECT_FALSE(precheck.CheckCanReplace(*pds.GetDetail(pd1).value).ok());
  ASSERT_TRUE(precheck.CheckMarker(*pds.GetDetail(pd1).value, common::PDM_BAD).ok());
  ASSERT_TRUE(pds.Mark(ctx_, pd1, "bad").ok());
  // Read again after the mark, so that the prechecks below judge the failed state and not the
  // earlier one.
  auto failed = pds.GetDetail(pd1).value;
  EXPECT_EQ(failed->State, common::PDS_FAILED);
  ASSERT_TRUE(precheck.CheckCanReplace(*failed).ok());

  usecases::BlockDeviceUsecase bds(orch_);
  auto devices = bds.GetList(ctx_).value;
  // Ssds keeps machine order and TakeOver used indexes 0 and 1, so index 2 is the untouched SSD.
  const std::string spare = Ssds()[2].nqn;
  common::Error replaceable = precheck.CheckReplace(*failed, spare, devices);
  EXPECT_TRUE(replaceable.ok()) << replaceable.Message();
  ASSERT_TRUE(pds.Replace(ctx_, pd1, spare).ok());
  // Looked up by the old uuid, which now stands for the new SSD. The state is read right after
  // Replace, while the rebuild is expected to be still running.
  auto replaced = pds.GetDetail(pd1);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced.value->State, common::PDS_REBUILD);
  EXPECT_EQ(replaced.value->DgUuid, dg->Uuid);
  EXPECT_FALSE(AnyBusy());
}

// A failed group put in rescue mode shows it in the manager's stores, as the engine holds it:
// the engine then refuses a second request. The group is failed by its saved configuration,
// as a group that failed before a restart comes back.
TEST_F(UsecasesE2ETest, ARescuedGroupShowsItsRescueModeInTheStores) {
  ASSERT_NO_FATAL_FAILURE(Start(3, uint64_t{1} << 30));
  usecases::PhysicalDriveUsecase pds(orch_);
  usecases::DriveGroupUsecase dgs(orch_);
  std::vector<entity::PhysicalDriveRef> drives = TakeOver(pds, 3);
  ASSERT_EQ(drives.size(), 3u);
  auto [dg, err] = dgs.Create(ctx_, {drives[0]->Uuid, drives[1]->Uuid, drives[2]->Uuid},
                              common::DGM_RAID5, common::DGIT_DEFAULT, 0, 0, false);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(dgs.GetDetail(dg->Uuid).value->IsRescueModeEnabled);

  // The engine is stopped before its configuration is read and rewritten, so the edit cannot race
  // with the engine's own use of the file. The orchestrator keeps running throughout.
  ASSERT_EQ(engine_->Stop(), 0);
  const std::filesystem::path conf = Install() / "conf" / "tolva.conf";
  tvapi::TolvaConfig config;
  ASSERT_TRUE(config.ParseFromString(ReadText(conf)));
  // With exactly one group in the map, begin() below is certain to be the group created above.
  ASSERT_EQ(config.dg_map_size(), 1);
  tvapi::DriveGroupConfig& group = config.mutable_dg_map()->begin()->second;
  // The flag is OR-ed in, so the flags already saved for the group survive.
  group.set_flags(group.flags() | tvapi::DGF_INCONSISTENT);
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before the new engine starts.
  std::ofstream(conf, std::ios::binary | std::ios::trunc) << config.SerializeAsString();
  const std::string listening = "Server listening on 127.0.0.1:" + std::to_string(port_);
  // The log still holds the first start's line, so finding the text proves nothing. The position
  // of its last occurrence is kept, and the wait below ends when a later one appears. The port has
  // to stay the same, for this text and for the orchestrator's connection.
  const size_t before = Log().rfind(listening);
  engine_ = std::make_unique<Engine>(Out(), port_);
  ASSERT_TRUE(Eventually([&] { return Log().rfind(listening) != before; })) << Log();
  // A listening engine is not enough: the store can show the old state until the orchestrator has
  // reconnected and pulled, so the wait is on the store itself.
  ASSERT_TRUE(Eventually([&] {
    auto [now, missing] = dgs.GetDetail(dg->Uuid);
    return missing.ok() && now->State == common::DGS_FAILED;
  }));

  ASSERT_TRUE(dgs.SetRescueMode(ctx_, dg->Uuid).ok());
  auto rescued = dgs.GetDetail(dg->Uuid).value;
  EXPECT_TRUE(rescued->IsRescueModeEnabled);
  EXPECT_EQ(rescued->State, common::DGS_RESCUE);
  common::Error again = dgs.SetRescueMode(ctx_, dg->Uuid);
  EXPECT_NE(again.Message().find("is already in rescue mode"), std::string::npos)
      << again.Message();
  // The refused second request must leave the mode as it was.
  EXPECT_TRUE(dgs.GetDetail(dg->Uuid).value->IsRescueModeEnabled);
}

}  // namespace
}  // namespace tolva

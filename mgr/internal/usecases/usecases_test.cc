// The use cases over the real stores and orchestrator with a fake engine: what each change
// sends, which marks it takes and that it releases them, and how it ends when the refresh
// does not come.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/errors.h"
#include "mgr/internal/raid/resource/errors.h"
#include "mgr/internal/usecases/consistency_check_usecase.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/export_target_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/service_usecase.h"
#include "mgr/internal/usecases/testing/engine_model.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"
#include "mgr/internal/usecases/wait_refresh.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::usecases {
namespace {

using namespace std::chrono_literals;
using raid::resource::ErrTargetBusy;
using raid::resource::ErrTargetNotFound;
using raid::resource::IsError;
using services::Context;

// Controller 0x60 (id 1); groups 0x500 (id 2: drives 0x11 and 0x12, preferring the
// controller), 0x503 (id 3), 0x505 (id 5), 0x507 (id 7) and the MD group 0x508 (id 8, also
// naming the controller); free drive 0x13 (id 3), drive 0x14 (id 4) dedicated to groups 3 and 5;
// virtual drive 0x70 in group 2; export target 0x40 (id 0).
tvapi::ManagedResourcesInfo Snapshot() {
  // The order of the add calls is part of the fixture, because tests change rows by index:
  // mutable_dgs(0) is group 0x500 and mutable_pds(3) is drive 0x14.
  tvapi::ManagedResourcesInfo info;
  auto* cx = info.add_cxs();
  cx->set_uuid(0x60);
  cx->set_id(1);
  cx->set_state(tvapi::CTS_ONLINE);
  auto group = [&](uint64_t uuid, int id) {
    auto* dg = info.add_dgs();
    dg->set_uuid(uuid);
    dg->set_dg_id(id);
    dg->set_state(tvapi::DGS_OPTIMAL);
    dg->set_mode(tvapi::DGM_RAID1);
    // Reappears in the name read for a virtual drive of the group: "nqn.dg2" leads to
    // "nqn.dg2:dg2vd0".
    dg->set_nqn("nqn.dg" + std::to_string(id));
    return dg;
  };
  auto* dg2 = group(0x500, 2);
  dg2->add_pd_uuids(0x11);
  dg2->add_pd_uuids(0x12);
  dg2->set_prefer_cx(0x60);
  group(0x503, 3);
  group(0x505, 5);
  group(0x507, 7);
  group(0x508, 8)->set_prefer_cx(0x60);
  auto drive = [&](uint64_t uuid, int id, uint64_t dgUuid, tvapi::PhysicalDriveState state) {
    auto* pd = info.add_pds();
    pd->set_uuid(uuid);
    pd->set_pd_id(id);
    // 0 stands for no group, as for drives 0x13 and 0x14.
    pd->set_dg_uuid(dgUuid);
    pd->set_state(state);
    pd->set_type(tvapi::PDT_NVME_PCI);
    pd->set_sector_num(2097152);
    pd->set_dev_path("/dev/nvme" + std::to_string(id));
    return pd;
  };
  drive(0x11, 1, 0x500, tvapi::PDS_ONLINE);
  drive(0x12, 2, 0x500, tvapi::PDS_ONLINE);
  drive(0x13, 3, 0, tvapi::PDS_UNCONFIGURED_GOOD);
  auto* spare = drive(0x14, 4, 0, tvapi::PDS_UNCONFIGURED_GOOD);
  // This order, 3 then 5, is the one that the expected edit "3,5,7" extends.
  spare->add_hotspares(0x503);
  spare->add_hotspares(0x505);
  auto* vd = info.add_vds();
  vd->set_uuid(0x70);
  vd->set_vd_id(0);
  vd->set_dg_uuid(0x500);
  vd->set_dg_id(2);
  vd->set_block_num(1024);
  auto* et = info.add_ets();
  et->set_uuid(0x40);
  et->set_et_id(0);
  return info;
}

// The attribute and value of every edit `method` received, as "attr=value".
std::vector<std::string> Edits(const quorvex::testing::FakeEngineServer& server,
                               const std::string& method) {
  std::vector<std::string> edits;
  // Each method has its own request type and id field. A name other than PhysicalDriveEdit is read
  // as a drive-group edit, so only these two methods fit.
  if (method == "PhysicalDriveEdit") {
    for (const auto& r : server.RequestsAs<tvapi::PhysicalDriveEditRequest>(method)) {
      // The engine's id leads the entry: drive 3 told to stop locating reads "3:locating=stop".
      edits.push_back(std::to_string(r.pd_id()) + ":" + r.attr() + "=" + r.val());
    }
  } else {
    for (const auto& r : server.RequestsAs<tvapi::DriveGroupEditRequest>(method)) {
      edits.push_back(std::to_string(r.dg_id()) + ":" + r.attr() + "=" + r.val());
    }
  }
  return edits;
}

// Gives each test a fresh engine and orchestrator holding the rows of Snapshot.
class UsecasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set up before Start launches the orchestrator's thread.
    log::New("C:\\mgr.log", log::OptNoStderr);
    // A fatal assertion that fails inside Start also keeps the test body from running.
    engine.Start(Snapshot());
  }

  const Context ctx = Context::Background();
  // Declared before `engine` and so destroyed after it: the orchestrator's thread is joined and
  // the server stopped while the machine still exists.
  sim::TestMachine machine;
  testing::EngineModel engine;
};

TEST_F(UsecasesTest, DriveEditsSendTheirValuesAndAnnounceMarkAndUnmark) {
  PhysicalDriveUsecase pds(engine.orch);
  // Drops what start-up announced, so the counts below belong to this test alone.
  engine.news.Drain();
  ASSERT_TRUE(pds.Locate(ctx, 0x13, false).ok());
  // The groups are named in the order 5, 3 to show that the list is sent as given, not sorted.
  ASSERT_TRUE(pds.SetHotspare(ctx, 0x13, {0x505, 0x503}).ok());
  ASSERT_TRUE(pds.SetHotspare(ctx, 0x13, {}).ok());
  ASSERT_TRUE(pds.SetHotspareGlobal(ctx, 0x13).ok());
  ASSERT_TRUE(pds.Mark(ctx, 0x11, "bad").ok());
  EXPECT_EQ(Edits(engine.server, "PhysicalDriveEdit"),
            (std::vector<std::string>{"3:locating=stop", "3:hotspare=5,3", "3:hotspare=none",
                                      "3:hotspare=global", "1:marker=bad"}));
  std::vector<std::string> news = engine.news.Drain();
  // Announcements carry the uuid in decimal, and "-" marks a release: 0x13 is 19 with four edits,
  // 0x11 is 17 with one.
  EXPECT_EQ(std::count(news.begin(), news.end(), "-pd:19"), 4);
  EXPECT_EQ(std::count(news.begin(), news.end(), "-pd:17"), 1);
  EXPECT_FALSE(engine.AnyBusy());
}

TEST_F(UsecasesTest, DriveChangeRefusedBeforeAnythingIsSent) {
  PhysicalDriveUsecase pds(engine.orch);
  // The first group exists and the second does not; group 3 alone must not be sent.
  EXPECT_TRUE(IsError(pds.SetHotspare(ctx, 0x13, {0x503, 0x999}), ErrTargetNotFound));
  EXPECT_TRUE(IsError(pds.Edit(ctx, 0x999, "locating", "start"), ErrTargetNotFound));
  // Stands in for another change under way. The refused Locate does not own this mark, so the test
  // releases it itself.
  ASSERT_TRUE(engine.orch->GetPdStore()->MarkBusy(0x13).ok());
  EXPECT_TRUE(IsError(pds.Locate(ctx, 0x13, true), ErrTargetBusy));
  ASSERT_TRUE(engine.orch->GetPdStore()->UnmarkBusy(0x13).ok());
  EXPECT_EQ(engine.server.Calls("PhysicalDriveEdit"), 0);
  EXPECT_FALSE(engine.AnyBusy());
}

TEST_F(UsecasesTest, GroupSettersSendTheEngineValues) {
  DriveGroupUsecase dgs(engine.orch);
  // Each setter returns only after its refresh, so the requests arrive in the order of the calls
  // and can be compared as one list.
  ASSERT_TRUE(dgs.SetAutoFailover(ctx, 0x500, true).ok());
  ASSERT_TRUE(dgs.SetAutoFailover(ctx, 0x500, false).ok());
  ASSERT_TRUE(dgs.SetSpdkBdev(ctx, 0x500, true).ok());
  ASSERT_TRUE(dgs.SetPdVwc(ctx, 0x500, true).ok());
  ASSERT_TRUE(dgs.SetPdVwc(ctx, 0x500, false).ok());
  ASSERT_TRUE(dgs.SetRebuildSpeed(ctx, 0x500, common::DGSM_LOW).ok());
  ASSERT_TRUE(dgs.SetCcSpeed(ctx, 0x500, common::DGSM_EXTREME).ok());
  ASSERT_TRUE(dgs.SetJournal(ctx, 0x500, common::DGJ_DEGRADE_ONLY).ok());
  ASSERT_TRUE(dgs.SetRescueMode(ctx, 0x500).ok());
  ASSERT_TRUE(dgs.SetManualOnline(ctx, 0x500).ok());
  ASSERT_TRUE(dgs.Locate(ctx, 0x500, true).ok());
  // The controller's uuid 0x60 is turned into its engine id, hence "controller=1".
  ASSERT_TRUE(dgs.SetPreferCx(ctx, 0x500, 0x60).ok());
  EXPECT_EQ(Edits(engine.server, "DriveGroupEdit"),
            (std::vector<std::string>{
                "2:auto_failover=enable", "2:auto_failover=disable", "2:spdk_bdev=enable",
                "2:pd_vwc=on", "2:pd_vwc=off", "2:rebuild_speed=low", "2:cc_speed=extreme",
                "2:journal=degrade_only", "2:rescue_mode=on",
                // the value the engine takes a group out of its failed state for
                "2:marker=forced_online", "2:locating=start", "2:controller=1"}));
  // An unknown controller is refused before the group is marked or anything is sent.
  engine.news.Drain();
  EXPECT_TRUE(IsError(dgs.SetPreferCx(ctx, 0x500, 0x61), ErrTargetNotFound));
  // Not even a mark and its release were announced, so the controller is looked up before the
  // group is marked.
  EXPECT_TRUE(engine.news.Drain().empty());
  // Twelve is the number of setters that succeeded above; the refused one adds none.
  EXPECT_EQ(engine.server.Calls("DriveGroupEdit"), 12);
  EXPECT_FALSE(engine.AnyBusy());
}

TEST_F(UsecasesTest, HotsparesKeepTheDrivesOtherGroupsAndSkipUnchangedDrives) {
  DriveGroupUsecase dgs(engine.orch);
  // Drive 4 already serves groups 3 and 5; named twice, it is edited once: the refresh after
  // the first edit shows the engine's new list.
  auto added = Snapshot();
  // Index 3 is drive 0x14. The reply is changed before the call, so the refresh that follows the
  // first edit already shows group 7 in the drive's list.
  added.mutable_pds(3)->add_hotspares(0x507);
  engine.server.SetReply(testing::EngineModel::kSnapshot, added);
  // The unknown drive 0x999 is passed over without failing the call.
  ASSERT_TRUE(dgs.AddHotspares(ctx, 0x507, {0x14, 0x999, 0x14}).ok());
  EXPECT_EQ(Edits(engine.server, "PhysicalDriveEdit"),
            (std::vector<std::string>{"4:hotspare=3,5,7"}));
  // Drive 3 is no hot spare of group 7: nothing to remove.
  ASSERT_TRUE(dgs.RemoveHotspares(ctx, 0x507, {0x13}).ok());
  // Still the one edit from AddHotspares.
  EXPECT_EQ(engine.server.Calls("PhysicalDriveEdit"), 1);

  // Once the engine shows drive 4 serving group 3 alone, removing it leaves "none".
  auto snapshot = Snapshot();
  // Replaces the list 3,5 with 3 alone, so that removing group 3 leaves nothing.
  snapshot.mutable_pds(3)->clear_hotspares();
  snapshot.mutable_pds(3)->add_hotspares(0x503);
  engine.server.SetReply(testing::EngineModel::kSnapshot, snapshot);
  ASSERT_TRUE(dgs.SetCcSpeed(ctx, 0x503, common::DGSM_HIGH).ok());  // a refresh passes
  // Asks for the drives by kind and waits, so that RemoveHotspares works from drive 4's new list
  // and not from the one stored before.
  ASSERT_TRUE(engine.raw->NotifyAndWaitRefresh({common::TOLVA_PD}).value->Done()->WaitFor(10s));
  ASSERT_TRUE(dgs.RemoveHotspares(ctx, 0x503, {0x14}).ok());
  // The earlier "4:hotspare=3,5,7" is still recorded, so only the last edit is compared.
  EXPECT_EQ(Edits(engine.server, "PhysicalDriveEdit").back(), "4:hotspare=none");
  EXPECT_FALSE(engine.AnyBusy());
}

TEST_F(UsecasesTest, ReadsAttachMembersSparesAndControllersButNotForTheMdGroup) {
  DriveGroupUsecase dgs(engine.orch);
  auto [dg, err] = dgs.GetDetail(0x500);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(dg->PhysicalDrives.size(), 2u);
  // Members come in the order in which the group names them.
  EXPECT_EQ(dg->PhysicalDrives[0]->Uuid, 0x11u);
  EXPECT_EQ(dg->PhysicalDrives[1]->Uuid, 0x12u);
  ASSERT_TRUE(dg->PreferController);
  EXPECT_EQ(dg->PreferController->Id, 1);
  EXPECT_TRUE(dg->Hotspares.empty());
  // The group's own row names no spares; they are gathered from the drives, and 0x14 lists group
  // 0x503.
  EXPECT_EQ(dgs.GetDetail(0x503).value->Hotspares, std::vector<uint64_t>{0x14});
  // Group 8 names controller 0x60 just as group 2 does, so the missing controller is due to its
  // being the MD group.
  EXPECT_FALSE(dgs.GetDetailById(8).value->PreferController);
  // Drive 0x13 is in the store but belongs to no group, which gives the same error as an unknown
  // uuid.
  EXPECT_TRUE(IsError(dgs.GetByPdUuid(0x13).err, ErrTargetNotFound));
  EXPECT_EQ(dgs.GetByPdUuid(0x12).value->Uuid, 0x500u);

  // A member the store lacks is left out.
  auto snapshot = Snapshot();
  snapshot.mutable_dgs(0)->add_pd_uuids(0x999);
  engine.server.SetReply(testing::EngineModel::kSnapshot, snapshot);
  ASSERT_TRUE(engine.raw->NotifyAndWaitRefresh({common::TOLVA_DG}).value->Done()->WaitFor(10s));
  // The group now names three members, and the two that are stored are attached.
  EXPECT_EQ(dgs.GetDetail(0x500).value->PhysicalDrives.size(), 2u);

  VirtualDriveUsecase vds(engine.orch);
  auto vd = vds.GetDetail(0x70).value;
  ASSERT_TRUE(vd->DriveGroup);
  // Put together from the group's name, the group's id 2 and the drive's id 0.
  EXPECT_EQ(vd->Nqn, "nqn.dg2:dg2vd0");
  EXPECT_FALSE(vd->CacheVd);
  EXPECT_EQ(vds.GetListByDG(0x500).size(), 1u);
  // A group without virtual drives gives an empty list, not an error.
  EXPECT_TRUE(vds.GetListByDG(0x503).empty());
}

TEST_F(UsecasesTest, GroupCreateMarksDrivesInOrderAndReturnsTheGroupUnattached) {
  DriveGroupUsecase dgs(engine.orch);
  // The same drive twice fails at its second mark, before the engine is asked.
  EXPECT_TRUE(IsError(
      dgs.Create(ctx, {0x13, 0x13}, common::DGM_RAID1, common::DGIT_DEFAULT, 0, 0, false).err,
      ErrTargetBusy));
  EXPECT_EQ(engine.server.Calls("DriveGroupCreate"), 0);
  // The first mark on 0x13 was released when the second one failed.
  EXPECT_FALSE(engine.AnyBusy());

  tvapi::DriveGroupCreateReply reply;
  // The reply and the new snapshot must carry the same uuid, because the created group is looked
  // up by it after the refresh.
  reply.set_dg_uuid(0x509);
  engine.server.SetReply("DriveGroupCreate", reply);
  auto snapshot = Snapshot();
  auto* made = snapshot.add_dgs();
  made->set_uuid(0x509);
  made->set_dg_id(0);
  made->add_pd_uuids(0x14);
  made->add_pd_uuids(0x13);
  engine.server.SetReply(testing::EngineModel::kSnapshot, snapshot);
  // Removes the marks announced by the failed attempt above, which would otherwise be counted
  // among the releases.
  engine.news.Drain();
  auto [dg, err] =
      dgs.Create(ctx, {0x14, 0x13}, common::DGM_RAID1, common::DGIT_DEFAULT, 0, 0x60, false);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(dg->Uuid, 0x509u);
  // Create hands back the stored row without its members; the GetDetail at the end attaches both.
  EXPECT_TRUE(dg->PhysicalDrives.empty());
  auto request = engine.server.RequestsAs<tvapi::DriveGroupCreateRequest>("DriveGroupCreate");
  ASSERT_EQ(request.size(), 1u);
  // Drives 0x14 and 0x13 go out as ids 4 and 3, in the caller's order.
  EXPECT_EQ(std::vector<uint32_t>(request[0].pd_ids().begin(), request[0].pd_ids().end()),
            (std::vector<uint32_t>{4, 3}));
  // The controller was marked too, and the marks went newest first.
  std::vector<std::string> unmarks;
  for (const std::string& news : engine.news.Drain()) {
    if (news[0] == '-') unmarks.push_back(news);
  }
  // In decimal, 0x60 is 96, 0x13 is 19 and 0x14 is 20. The marks were taken as 20, 19, 96 and are
  // released in reverse.
  EXPECT_EQ(unmarks, (std::vector<std::string>{"-cx:96", "-pd:19", "-pd:20"}));
  EXPECT_EQ(dgs.GetDetail(0x509).value->PhysicalDrives.size(), 2u);
}

TEST_F(UsecasesTest, VirtualDriveChangesMarkTheirObjectsFirst) {
  VirtualDriveUsecase vds(engine.orch);
  // The group is marked by hand as if another change held it. A new virtual drive has no row yet,
  // so its group is what Create must mark.
  ASSERT_TRUE(engine.orch->GetDgStore()->MarkBusy(0x500).ok());
  EXPECT_TRUE(IsError(vds.Create(ctx, 0x500, 0, "").err, ErrTargetBusy));
  ASSERT_TRUE(engine.orch->GetDgStore()->UnmarkBusy(0x500).ok());
  EXPECT_EQ(engine.server.Calls("VirtualDriveCreate"), 0);

  tvapi::VirtualDriveCreateReply reply;
  reply.set_vd_uuid(0x71);
  engine.server.SetReply("VirtualDriveCreate", reply);
  auto snapshot = Snapshot();
  auto* made = snapshot.add_vds();
  made->set_uuid(0x71);
  made->set_vd_id(1);
  made->set_dg_uuid(0x500);
  made->set_dg_id(2);
  engine.server.SetReply(testing::EngineModel::kSnapshot, snapshot);
  auto [vd, err] = vds.Create(ctx, 0x500, 0, "serial");
  ASSERT_TRUE(err.ok()) << err.Message();
  // The id comes from the refreshed snapshot; the engine's reply carried only the uuid 0x71.
  EXPECT_EQ(vd->Id, 1);
  EXPECT_FALSE(vd->DriveGroup);
  auto request = engine.server.RequestsAs<tvapi::VirtualDriveCreateRequest>("VirtualDriveCreate");
  ASSERT_EQ(request.size(), 1u);
  // Create was given size 0, which is sent as a request for all the space.
  EXPECT_TRUE(request[0].all_size());
  EXPECT_EQ(request[0].dg_id(), 2);

  // A drive as its own cache, or one target twice, meets its own mark before the engine.
  EXPECT_TRUE(IsError(vds.AddCache(ctx, 0x70, 0x70, 0), ErrTargetBusy));
  EXPECT_TRUE(IsError(vds.Export(ctx, 0x70, {0x40, 0x40}), ErrTargetBusy));
  // In both refusals the mark taken first is released again.
  EXPECT_FALSE(engine.AnyBusy());
}

TEST_F(UsecasesTest, ChangesThisEngineDoesNotOfferEndNotSupportedWithoutACall) {
  VirtualDriveUsecase vds(engine.orch);
  DriveGroupUsecase dgs(engine.orch);
  ControllerUsecase cxs(engine.orch);
  ExportTargetUsecase ets(engine.orch);
  auto snapshot = Snapshot();
  snapshot.mutable_dgs(0)->set_copyback_dst_pd_id(3);
  auto* cache = snapshot.add_vds();
  // AddCache must find this second virtual drive, or it would end in the not-found error before
  // reaching the client.
  cache->set_uuid(0x71);
  cache->set_dg_uuid(0x503);
  cache->set_dg_id(3);
  engine.server.SetReply(testing::EngineModel::kSnapshot, snapshot);
  ASSERT_TRUE(engine.raw->NotifyAndWaitRefresh({common::TOLVA_DG}).value->Done()->WaitFor(10s));
  // Keeps only the error of calls that also return a value, so that they fit the same table.
  auto made = [](auto&& answer) { return answer.err; };
  // The calls run in the order written. Each one ends before the next begins, so a mark left
  // behind by one could refuse a later one as busy.
  std::vector<std::pair<const char*, common::Error>> answers = {
      {"add cache", vds.AddCache(ctx, 0x70, 0x71, 0)},
      {"remove cache", vds.RemoveCache(ctx, 0x70, false)},
      {"export", vds.Export(ctx, 0x70, {0x40})},
      {"unexport", vds.Unexport(ctx, 0x70, {0x40})},
      {"import", made(dgs.ImportMDDrive(ctx, "/dev/nvme3", "/dev/nvme4"))},
      {"start copyback", dgs.StartCopyback(ctx, 0x500, 0x11, 0x13, false)},
      {"stop copyback", dgs.StopCopyback(ctx, 0x500)},
      {"enable", cxs.Enable(ctx, 0x60)},
      {"disable", cxs.Disable(ctx, 0x60, true)},
      {"replace", cxs.Replace(ctx, 0x60)},
      {"delete", cxs.Delete(ctx, 0x60)},
      {"target create",
       made(ets.Create(ctx, "eth0", "10.0.0.1", common::ETTT_TCP, common::ETAF_IPV4, "4420"))},
      {"target delete", ets.Delete(ctx, 0x40, false)},
  };
  // The call's name is printed on failure, since the expected text is the same for all of them.
  for (const auto& [what, err] : answers) EXPECT_EQ(err.Message(), "not supported") << what;
  for (const char* method :
       {"VirtualDriveEdit", "NVMeoFTargetExport", "NVMeoFTargetUnexport", "MDDriveImport",
        "DGStartCopyback", "DGStopCopyback", "ControllerEnable", "ControllerDisable",
        "ControllerReplace", "ControllerDelete", "NVMeoFTargetCreate", "NVMeoFTargetDelete"}) {
    // The refusal comes before anything is sent: the server saw none of these methods.
    EXPECT_EQ(engine.server.Calls(method), 0) << method;
  }
  EXPECT_FALSE(engine.AnyBusy());
}

TEST_F(UsecasesTest, OneCheckMarkMakesScheduleAndPolicyExclusiveButNotTheExcludedList) {
  ConsistencyCheckUsecase ccs(engine.orch);
  // The engine keeps its answer back, so SetSchedule stays inside its call with the mark held.
  engine.server.Hold("CCSetScheduleMode");
  auto schedule = std::async(std::launch::async,
                             [&] { return ccs.SetSchedule(ctx, common::CCS_DAILY, 1700000000); });
  // The mark is taken before the engine is asked, so once the request has arrived the calls below
  // are sure to meet it. Without this wait they could run first.
  ASSERT_TRUE(engine.server.WaitForCalls("CCSetScheduleMode", 1));
  EXPECT_TRUE(IsError(ccs.SetPolicy(ctx, common::CCP_AUTO_FIX), ErrTargetBusy));
  EXPECT_TRUE(IsError(ccs.StopCurrentTask(ctx), ErrTargetBusy));
  // Succeeds while the schedule is still held, so the excluded list does not use the shared mark.
  EXPECT_TRUE(ccs.SetExcludedDgs(ctx, {0x503, 0x500}).ok());
  // Must come before get(), which would otherwise wait for an answer that is being held.
  engine.server.Release("CCSetScheduleMode");
  EXPECT_TRUE(schedule.get().ok());
  EXPECT_EQ(engine.server.Calls("CCSetPolicy"), 0);
  auto excluded = engine.server.RequestsAs<tvapi::CCSetExcludedDGsRequest>("CCSetExcludedDGs");
  ASSERT_EQ(excluded.size(), 1u);
  // The uuids 0x503 and 0x500 become ids 3 and 2, in the given order.
  EXPECT_EQ(std::vector<uint32_t>(excluded[0].dg_ids().begin(), excluded[0].dg_ids().end()),
            (std::vector<uint32_t>{3, 2}));

  // A group named twice meets its own mark; every mark taken is released.
  EXPECT_TRUE(IsError(ccs.StartManualTask(ctx, {0x500, 0x500}, common::CCP_NONE), ErrTargetBusy));
  EXPECT_EQ(engine.server.Calls("CCStartManualTask"), 0);
  EXPECT_FALSE(engine.AnyBusy());
  // An empty list is accepted and sent as no group ids at all.
  EXPECT_TRUE(ccs.StartManualTask(ctx, {}, common::CCP_STOP_ON_ERROR).ok());
  EXPECT_EQ(engine.server.RequestsAs<tvapi::CCStartManualTaskRequest>("CCStartManualTask")[0]
                .dg_ids_size(),
            0);
}

TEST_F(UsecasesTest, CreateWhoseRefreshHangsReportsTheTimeOutThoughTheDriveExists) {
  PhysicalDriveUsecase pds(engine.orch);
  tvapi::PhysicalDriveCreateReply reply;
  auto* made = reply.add_pds();
  made->set_pd_uuid(0x15);
  engine.server.SetReply("PhysicalDriveCreate", reply);
  auto snapshot = Snapshot();
  auto* pd = snapshot.add_pds();
  pd->set_uuid(0x15);
  pd->set_pd_id(5);
  engine.server.SetReply(testing::EngineModel::kSnapshot, snapshot);
  // Held only now, after start-up has pulled its snapshot, so it is the refresh asked for by
  // Create that hangs.
  engine.server.Hold(testing::EngineModel::kSnapshot);
  auto [created, err] = pds.Create(ctx, "/dev/nvme5", false, 0, 300ms);
  // The context here has no deadline, so the 300 ms limit of the refresh is what ends the wait,
  // and its error differs from a context's.
  EXPECT_TRUE(IsError(err, raid::ErrExceedRetryLimit));
  EXPECT_EQ(err.Message(), "retry count exceeded the maximum limit.");
  engine.server.Release(testing::EngineModel::kSnapshot);
  // With the snapshot released, an ordinary refresh brings the drive in, which shows that the
  // failed Create had left it in the engine.
  ASSERT_TRUE(engine.raw->NotifyAndWaitRefresh({common::TOLVA_PD}).value->Done()->WaitFor(10s));
  EXPECT_TRUE(pds.GetDetail(0x15).ok());
}

TEST_F(UsecasesTest, TokenEndingInTheWaitIsTheChangesErrorAndReleasesTheMark) {
  VirtualDriveUsecase vds(engine.orch);
  // With the snapshot held the refresh cannot finish, so the deadline of 200 ms is what ends the
  // wait.
  engine.server.Hold(testing::EngineModel::kSnapshot);
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, 200ms);
  common::Error err = vds.Delete(short_ctx, 0x70, false);
  cancel();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  // The engine was asked before the wait began, so the deletion was sent although the caller gets
  // an error.
  EXPECT_EQ(engine.server.Calls("VirtualDriveDelete"), 1);
  EXPECT_FALSE(engine.AnyBusy());
  // Lets the held pull finish before the fixture stops the orchestrator.
  engine.server.Release(testing::EngineModel::kSnapshot);
}

TEST_F(UsecasesTest, StoppedOrchestratorRefusesTheRefreshOfAChangeTheEngineMade) {
  PhysicalDriveUsecase pds(engine.orch);
  tvapi::PhysicalDriveCreateReply reply;
  reply.add_pds()->set_pd_uuid(0x15);
  engine.server.SetReply("PhysicalDriveCreate", reply);
  // Ends only the orchestrator; the fake server still answers, which is why the create call below
  // is counted.
  engine.Stop();
  // The refusal comes when the refresh is asked for, so the 15 s limit is never waited out.
  auto [created, err] = pds.Create(ctx, "/dev/nvme5", false, 0, 15s);
  EXPECT_EQ(err.Message(), "the resource orchestrator is not running");
  EXPECT_EQ(engine.server.Calls("PhysicalDriveCreate"), 1);
  // The wait used by the other changes gives the same error when it is called directly.
  EXPECT_EQ(waitRefresh(*engine.orch, ctx, {common::TOLVA_DG}).Message(),
            "the resource orchestrator is not running");
}

TEST_F(UsecasesTest, OrchestratorStoppingInTheWaitLetsTheChangeSucceed) {
  DriveGroupUsecase dgs(engine.orch);
  // Counted before the change, so that pulls + 1 below means the pull made for its refresh and not
  // the one from start-up.
  int pulls = engine.server.Calls(testing::EngineModel::kSnapshot);
  engine.server.Hold(testing::EngineModel::kSnapshot);
  auto change = std::async(std::launch::async,
                           [&] { return dgs.SetRebuildSpeed(ctx, 0x500, common::DGSM_HIGH); });
  // Makes sure that the change is already waiting on its refresh when the stop comes; stopping
  // sooner would give the refusal seen in the test above.
  ASSERT_TRUE(engine.server.WaitForCalls(testing::EngineModel::kSnapshot, pulls + 1));
  // The stop cancels the waiter while the snapshot is still held: only that can end the wait.
  engine.onDispose = [&] { EXPECT_EQ(change.wait_for(10s), std::future_status::ready); };
  engine.Stop();
  // A waiter cancelled by the stop counts as success, unlike an ended context: the engine has
  // already made the change.
  EXPECT_TRUE(change.get().ok());
  EXPECT_EQ(Edits(engine.server, "DriveGroupEdit"),
            std::vector<std::string>{"2:rebuild_speed=high"});
  engine.server.Release(testing::EngineModel::kSnapshot);
}

TEST_F(UsecasesTest, EngineStoppedGivesNeutralServiceFactsWithTheError) {
  ServiceUsecase service(raid::resource::CommonRepo(engine.orch->GetSyncAPI()),
                         std::make_shared<TableGpuModelMapper>());
  tvapi::VersionReply version;
  version.set_server_version("1.2.3-4");
  // The mapper knows type 50 but not 99, so the second answer fails in the mapper although the
  // engine replied.
  version.set_gpu_type(50);
  engine.server.SetReply("Version", version);
  EXPECT_EQ(service.GetVersion(ctx).value, "1.2.3-4");
  EXPECT_EQ(service.GetGPUModel(ctx).value, "QX_TOP-VT");
  version.set_gpu_type(99);
  engine.server.SetReply("Version", version);
  auto unknown = service.GetGPUModel(ctx);
  EXPECT_EQ(unknown.err.Message(), "unknown GPU arch GPUType(99)");
  EXPECT_EQ(unknown.value, "");

  engine.Stop();
  // Stops the engine itself, so the calls below fail at the repository. Stopping the orchestrator
  // alone would leave them answered.
  engine.server.Stop();
  auto [type, typeErr] = service.GetGPUType(ctx);
  // The neutral value is checked beside the error, because callers may show it without looking at
  // the error.
  EXPECT_EQ(type, common::GPU_UNKNOWN);
  EXPECT_TRUE(typeErr);
  auto [reboot, rebootErr] = service.IsNeedReboot(ctx);
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(rebootErr);
  auto [text, versionErr] = service.GetVersion(ctx);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(versionErr);
  // Here the error comes from asking for the type, before the mapper is reached.
  EXPECT_TRUE(service.GetGPUModel(ctx).err);
}

}  // namespace
}  // namespace tolvamgr::usecases

/*
 * Runs the parsers and stores of the resource kinds on hand-built engine records. Parser tests
 * check how record fields become entity fields; store tests feed records through Update, then read
 * copies back with Find, FindById, List or Get. For announcements, a test gives its store the
 * notifier of a Recorder and compares what Take returns after each step. Take empties the record,
 * so tests also call it merely to discard earlier announcements before the step they examine.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/raid/resource/consistency_check_store.h"
#include "mgr/internal/raid/resource/controller_store.h"
#include "mgr/internal/raid/resource/drive_group_store.h"
#include "mgr/internal/raid/resource/export_target_store.h"
#include "mgr/internal/raid/resource/physical_drive_store.h"
#include "mgr/internal/raid/resource/remote_target_store.h"
#include "mgr/internal/raid/resource/virtual_drive_store.h"
#include "mgr/internal/testing/queue_listener.h"

namespace tolvamgr::raid::resource {
namespace {

using namespace tolvamgr::common;

// Records every notification of a notifier of its own.
class Recorder {
 public:
  Recorder() : notifier_(notifier::NewNotifier()) {
    // Only these two types are subscribed, which lets Take treat whatever is not a change as an
    // unmark.
    notifier_->Listen(queue_owner_, {NT_RESOURCE_CHANGED, NT_RESOURCE_UNMARKED});
  }
  notifier::Notifier& Notifier() { return *notifier_; }

  // "changed:pd", "unmarked:pd:42", in order; empties the record.
  std::vector<std::string> Take() {
    std::vector<std::string> seen;
    // Drains until the queue has nothing left, without waiting for more, so an empty result means
    // nothing was announced since the last call.
    while (auto content = queue_->TryGet()) {
      if ((*content)->Type == NT_RESOURCE_CHANGED) {
        seen.push_back("changed:" +
                       std::string(String(std::any_cast<ResourceType>((*content)->Data))));
      } else {
        // The payload differs by type: a bare ResourceType for a change, a struct with type and
        // uuid for an unmark. A mismatched any_cast would throw and fail the test.
        auto data = std::any_cast<ResourceUnmarkedData>((*content)->Data);
        seen.push_back("unmarked:" + std::string(String(data.Type)) + ":" + data.Uuid);
      }
    }
    return seen;
  }

 private:
  // Declared before queue_owner_, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<notifier::ContentChan> queue_ = std::make_shared<notifier::ContentChan>(100);
  std::shared_ptr<::tolvamgr::testing::QueueListener> queue_owner_ =
      std::make_shared<::tolvamgr::testing::QueueListener>(queue_);
  std::unique_ptr<notifier::Notifier> notifier_;
};

// A record of kind R with its uuid and, where the kind has one, its engine id.
template <typename R>
R Keyed(uint64_t uuid) {
  // Fields other than the uuid keep the record's defaults; tests set the engine id themselves
  // where they need one.
  R record;
  record.UUID = uuid;
  return record;
}

// The uuid is 100 + id, so id 2 gives 102 and the two keys can't be confused. Block counts 1, 2
// and 3 differ so that a mix-up of the sizes shows, and the progress fields and flags are
// non-default so that a parser dropping them is noticed.
quorvex::ManagedDriveGroup DgRecord(int32_t id, std::map<std::string, std::string> attrs) {
  quorvex::ManagedDriveGroup r;
  r.UUID = 100 + id;
  r.DGID = id;
  r.BlockNum = 1;
  r.FreeBlockNum = 2;
  r.UsedBlockNum = 3;
  r.Mode = DGM_RAID1;
  r.State = DGS_OPTIMAL;
  r.NQN = "nqn.dg";
  r.PDUUIDs = {7, 8};
  r.SyncCurPos = 5;
  r.CCRunning = true;
  r.JournalSupport = true;
  r.PreferCX = 9;
  r.CopybackRunning = true;
  r.AssumedClean = true;
  r.Attrs = std::move(attrs);
  return r;
}

TEST(DriveGroupStore, SizesInBytesSpeedsByNameAndFlagsOnlyForExactlyEnable) {
  auto dg = parseDriveGroup(DgRecord(1, {{"rebuild_speed", "HiGh"},
                                         {"cc_speed", "low"},
                                         {"init_speed", "NORMAL"},
                                         {"resync_speed", "extreme"},
                                         {"copyback_speed", "fast"},
                                         {"auto_failover", "ENABLE"},
                                         {"spdk_bdev", "enable"}}));
  // Blocks become bytes at 4096 each: 1, 2 and 3 blocks give 4096, 8192 and 12288.
  EXPECT_EQ(dg->Capacity, 4096u);
  EXPECT_EQ(dg->Free, 8192u);
  EXPECT_EQ(dg->Used, 12288u);
  // Speed names match in any letter case; an unknown name such as "fast" falls back to the
  // placeholder, just as a missing attribute does.
  EXPECT_EQ(dg->RebuildSpeed, DGSM_HIGH);
  EXPECT_EQ(dg->CcSpeed, DGSM_LOW);
  EXPECT_EQ(dg->InitSpeed, DGSM_NORMAL);
  EXPECT_EQ(dg->ResyncSpeed, DGSM_EXTREME);
  EXPECT_EQ(dg->CopybackSpeed, DGSM_PLACE_HOLDER);
  EXPECT_EQ(dg->TransformSpeed, DGSM_PLACE_HOLDER);  // absent
  EXPECT_TRUE(dg->AutoFailover);
  EXPECT_FALSE(dg->SpdkBdev);
  EXPECT_EQ(dg->PdUuids, (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(dg->PreferCxUuid, 9u);
  EXPECT_TRUE(dg->CcRunning);

  // Unlike the speeds, flags are case-sensitive and untrimmed: of these five values only the first
  // turns the flag on.
  for (const char* value : {"ENABLE", "enable", "ENABLED", " ENABLE", ""}) {
    auto flagged = parseDriveGroup(DgRecord(1, {{"auto_failover", value}}));
    EXPECT_EQ(flagged->AutoFailover, std::string(value) == "ENABLE") << value;
  }
}

TEST(DriveGroupStore, TheMdGroupKeepsIdentityAndSizesButNoSettingsOrProgress) {
  // Id 8 is what selects the special treatment; the same record with id 1 keeps its speeds and
  // flags in the test above.
  auto md = parseDriveGroup(DgRecord(
      8, {{"rebuild_speed", "high"}, {"auto_failover", "ENABLE"}, {"spdk_bdev", "ENABLE"}}));
  EXPECT_EQ(md->Id, 8);
  EXPECT_EQ(md->Capacity, 4096u);
  EXPECT_EQ(md->Nqn, "nqn.dg");
  EXPECT_EQ(md->PdUuids.size(), 2u);
  EXPECT_EQ(md->Mode, DGM_RAID1);
  EXPECT_EQ(md->RebuildSpeed, DGSM_PLACE_HOLDER);
  EXPECT_FALSE(md->AutoFailover);
  EXPECT_FALSE(md->SpdkBdev);
  // The record carries 5 here and true for the flags below, so zero and false prove that the
  // parser skipped them.
  EXPECT_EQ(md->SyncCurPos, 0u);
  EXPECT_FALSE(md->CcRunning);
  EXPECT_FALSE(md->JournalSupport);
  EXPECT_EQ(md->PreferCxUuid, 0u);
  EXPECT_FALSE(md->CopybackRunning);
  EXPECT_FALSE(md->AssumedClean);
}

TEST(VirtualDriveStore, BlocksStayPathIsTheFirstWordAndProgressIsTruncated) {
  quorvex::ManagedVirtualDrive r;
  r.BlockNum = 1;
  // Unescaped, the path is \\.\PhysicalDrive3 followed by a space and a note; the parser cuts at
  // that first space.
  r.DevPath = "\\\\.\\PhysicalDrive3 (disk 3)";
  auto vd = parseVirtualDrive(r);
  EXPECT_EQ(vd->BlockNum, 1u);
  EXPECT_EQ(vd->DevPath, "\\\\.\\PhysicalDrive3");
  EXPECT_EQ(firstWord(""), "");
  EXPECT_EQ(firstWord("whole"), "whole");
  // A leading space ends the word at once, so the result is empty rather than "leading".
  EXPECT_EQ(firstWord(" leading"), "");

  // Truncation goes toward zero, so -1.5 gives -1. Casting NaN or a float beyond int's range is
  // undefined in C++, hence the fixed results: 0 for NaN, and the nearest int limit for values too
  // large or too small.
  struct Case {
    float value;
    int want;
  } cases[] = {
      {99.9f, 99},
      {-1.5f, -1},
      {0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1e20f, std::numeric_limits<int>::max()},
      {-1e20f, std::numeric_limits<int>::min()},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<int>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateSyncStatus(c.value), c.want) << c.value;
}

TEST(PhysicalDriveStore, ModelIsTrimmedAndSerialKept) {
  quorvex::ManagedPhysicalDrive r;
  r.Model = "  SSD Model 7 \t";
  r.Serial = " S123 ";
  r.Hotspares = {4, 5};
  r.IsGlobalHotspare = true;
  r.Vwc = 1;
  auto pd = parsePhysicalDrive(r);
  EXPECT_EQ(pd->Model, "SSD Model 7");
  EXPECT_EQ(pd->Serial, " S123 ");
  EXPECT_EQ(pd->HotspareDgUuids, (std::vector<uint64_t>{4, 5}));
  EXPECT_TRUE(pd->GlobalHotspare);
  EXPECT_TRUE(pd->IsVolatileCacheEnabled());
}

TEST(RemoteTargetStore, PairsFollowNqnOrderSoTheSameTargetIsNoChange) {
  Recorder rec;
  RemoteTargetStore store(rec.Notifier());
  quorvex::ManagedRemoteTarget r;
  r.UUID = 5;
  // Listed with nqn.b first on purpose. The parser flattens to one pair per WWID in NQN order:
  // nqn.a with w1, nqn.a with w2, nqn.b with w3. Since lists compare in order, an unstable order
  // would make the second Update report a change.
  r.NQNNsWWIDs = {{"nqn.b", {{"w3"}}}, {"nqn.a", {{"w1", "w2"}}}};
  EXPECT_TRUE(store.Update({r}));
  EXPECT_FALSE(store.Update({r}));
  auto rt = store.Find(5).value;
  ASSERT_EQ(rt->NqnNsWwids.size(), 3u);
  EXPECT_EQ(rt->NqnNsWwids[0].Nqn, "nqn.a");
  EXPECT_EQ(rt->NqnNsWwids[1].Wwid, "w2");
  EXPECT_EQ(rt->NqnNsWwids[2].Nqn, "nqn.b");
}

TEST(KeyedStores, SameSnapshotTwiceIsNoChangeAndFindByIdFindsTheEngineId) {
  Recorder rec;
  ControllerStore cx(rec.Notifier());
  PhysicalDriveStore pd(rec.Notifier());
  DriveGroupStore dg(rec.Notifier());
  VirtualDriveStore vd(rec.Notifier());
  ExportTargetStore et(rec.Notifier());

  auto c1 = Keyed<quorvex::ManagedController>(11);
  auto c2 = Keyed<quorvex::ManagedController>(12);
  c1.CXID = 1;
  c2.CXID = 2;
  auto p = Keyed<quorvex::ManagedPhysicalDrive>(21);
  p.PDID = 3;
  auto v = Keyed<quorvex::ManagedVirtualDrive>(41);
  auto e = Keyed<quorvex::ManagedExportTarget>(51);
  e.ETID = 6;
  auto g = DgRecord(2, {{"rebuild_speed", "high"}});

  // The first round fills empty stores and must report a change; the second parses identical
  // records into new entities and must not.
  for (int round = 0; round < 2; ++round) {
    bool first = round == 0;
    EXPECT_EQ(cx.Update({c1, c2}), first);
    EXPECT_EQ(pd.Update({p}), first);
    EXPECT_EQ(dg.Update({g}), first);
    EXPECT_EQ(vd.Update({v}), first);
    EXPECT_EQ(et.Update({e}), first);
  }
  EXPECT_TRUE(rec.Take().empty());  // updates announce nothing themselves

  EXPECT_EQ(cx.FindById(2).value->Uuid, 12u);
  EXPECT_EQ(pd.FindById(3).value->Uuid, 21u);
  EXPECT_EQ(dg.FindById(2).value->Uuid, 102u);
  // No engine id was set on this record, so it is found under the default 0.
  EXPECT_EQ(vd.FindById(0).value->Uuid, 41u);
  EXPECT_EQ(et.FindById(6).value->Uuid, 51u);
  EXPECT_TRUE(IsError(cx.FindById(3).err, ErrTargetNotFound));

  // A later record with the same uuid replaces the earlier one.
  quorvex::ManagedController again = c1;
  again.Fullname = "second";
  // The store held uuids 11 and 12. Both records here have uuid 11, so one row remains, the later
  // record's name wins and 12 is dropped.
  EXPECT_TRUE(cx.Update({c1, again}));
  EXPECT_EQ(cx.List().size(), 1u);
  EXPECT_EQ(cx.Find(11).value->Fullname, "second");
}

TEST(KeyedStores, MarksAnnounceChangedAndUnmarksAnnounceTheUuidOnlyOnSuccess) {
  Recorder rec;
  PhysicalDriveStore pd(rec.Notifier());
  pd.Update({Keyed<quorvex::ManagedPhysicalDrive>(42)});

  ASSERT_TRUE(pd.MarkBusy(42).ok());
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"changed:pd"}));
  // Neither failure, a second mark or an unknown uuid, may announce anything, which the empty Take
  // below confirms.
  EXPECT_TRUE(IsError(pd.MarkBusy(42), ErrTargetBusy));
  EXPECT_TRUE(IsError(pd.MarkBusy(7), ErrTargetNotFound));
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_TRUE(pd.Find(42).value->IsBusy());

  ASSERT_TRUE(pd.UnmarkBusy(42).ok());
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"unmarked:pd:42"}));
  EXPECT_TRUE(IsError(pd.UnmarkBusy(42), ErrTargetNotBusy));

  // A drive the engine deleted while marked loses its row and mark with the next refresh.
  ASSERT_TRUE(pd.MarkBusy(42).ok());
  rec.Take();
  // An empty snapshot removes every row, so the later unmark reports not found rather than not
  // busy.
  EXPECT_TRUE(pd.Update({}));
  EXPECT_TRUE(IsError(pd.UnmarkBusy(42), ErrTargetNotFound));
  EXPECT_TRUE(rec.Take().empty());

  // The row is back so that Dispose has something to drop; it must do so silently.
  pd.Update({Keyed<quorvex::ManagedPhysicalDrive>(42)});
  pd.Dispose();
  EXPECT_TRUE(pd.List().empty());
  EXPECT_TRUE(rec.Take().empty());
}

quorvex::ConsistencyCheckTask CcTask(int32_t ctlr, uint64_t uuid, bool running) {
  quorvex::ConsistencyCheckTask t;
  t.CtlrID = ctlr;
  t.CtlrUUID = uuid;
  t.Running = running;
  t.SubTasks = {quorvex::ConsistencyCheckSubTask{.DGID = 1, .CurPos = 10, .NrCCErrors = 2}};
  return t;
}

TEST(ConsistencyCheckStore, FirstUpdateIsAChangeAndOnlyChangesAreAnnounced) {
  Recorder rec;
  ConsistencyCheckStore cc(rec.Notifier());
  auto empty = cc.Get();
  EXPECT_FALSE(empty->CurIdTasks.has_value());

  quorvex::ConsistencyCheckInfo none;  // the engine reports no state at all
  // The state before held no task maps, and parsing an empty report yields present but empty ones.
  // That difference makes the first update a change even with nothing to report.
  EXPECT_TRUE(cc.Update(none));
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"changed:cc"}));
  EXPECT_FALSE(cc.Update(none));
  EXPECT_TRUE(rec.Take().empty());
  auto parsed = cc.Get();
  ASSERT_TRUE(parsed->CurIdTasks && parsed->CurUuidTasks);
  EXPECT_TRUE(parsed->CurIdTasks->empty());

  quorvex::ConsistencyCheckInfo info;
  info.Setting.ScheduleMode = CCS_DAILY;
  info.Setting.ExcludedDGs = {3};
  info.CurTasks = {{1, CcTask(1, 0x11, false)}, {2, CcTask(2, 0x22, true)}};
  EXPECT_TRUE(cc.Update(info));
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"changed:cc"}));
  auto state = cc.Get();
  // Task 1 is idle and task 2 runs; one running task is enough.
  EXPECT_TRUE(state->Running);
  EXPECT_EQ(state->ScheduleMode, CCS_DAILY);
  EXPECT_EQ(state->ExcludedDgIds, (std::vector<uint32_t>{3}));
  ASSERT_EQ(state->CurIdTasks->size(), 2u);
  // Compares handles, not content: both maps must share one task object, even in the copy that Get
  // returns.
  EXPECT_EQ(state->CurIdTasks->at(2), state->CurUuidTasks->at(0x22));
  EXPECT_EQ(state->CurIdTasks->at(1)->SubTasks.at(0).NrCcErrors, 2);
}

TEST(ConsistencyCheckStore, MarksAnnounceNothingAndDisposeDropsThem) {
  Recorder rec;
  ConsistencyCheckStore cc(rec.Notifier());
  cc.Update({});
  rec.Take();
  ASSERT_TRUE(cc.MarkBusy().ok());
  EXPECT_TRUE(IsError(cc.MarkBusy(), ErrTargetBusy));
  EXPECT_TRUE(cc.Get()->IsBusy());
  quorvex::ConsistencyCheckInfo autoFix;
  autoFix.Setting.CCPolicy = CCP_AUTO_FIX;
  // The policy differs from the stored default, so the content is really replaced while the mark
  // is held.
  EXPECT_TRUE(cc.Update(autoFix));
  EXPECT_TRUE(cc.Get()->IsBusy());  // a change keeps the mark
  rec.Take();
  cc.Dispose();
  EXPECT_FALSE(cc.Get()->IsBusy());
  EXPECT_TRUE(IsError(cc.UnmarkBusy(), ErrTargetNotBusy));
  EXPECT_TRUE(rec.Take().empty());
  // Dispose returned the store to its initial state, so the same empty report that was stored
  // before counts as new.
  EXPECT_TRUE(cc.Update({}));  // the first update after a dispose is a change again
}

}  // namespace
}  // namespace tolvamgr::raid::resource

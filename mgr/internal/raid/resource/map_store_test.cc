/*
 * Checks MapStore with drive rows keyed by uint64_t. Each test fills a store through
 * CompareAndUpdate, whose bool tells whether the snapshot changed anything, and then reads it back
 * or sets and clears busy marks. A comparer passed in by the test decides whether two rows of one
 * key differ. Several tests depend on the order of snapshots and marks, because a row that
 * survives a snapshot keeps its state and a row that was removed loses it.
 */
#include "mgr/internal/raid/resource/map_store.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgr/internal/entity/physical_drive.h"

namespace tolvamgr::raid::resource {
namespace {

using entity::PhysicalDriveEntity;
using entity::PhysicalDriveRef;
using Store = MapStore<uint64_t, PhysicalDriveRef>;

PhysicalDriveRef Pd(uint64_t uuid, const std::string& model) {
  auto pd = std::make_shared<PhysicalDriveEntity>();
  pd->Uuid = uuid;
  pd->Model = model;
  return pd;
}

// Makes new entities on each call, so two snapshots with equal rows still hold different pointers
// and only the comparer can find them equal. If a uuid is listed twice, the last model stays.
std::unordered_map<uint64_t, PhysicalDriveRef> Snapshot(
    std::initializer_list<std::pair<uint64_t, std::string>> rows) {
  std::unordered_map<uint64_t, PhysicalDriveRef> map;
  for (const auto& [uuid, model] : rows) map[uuid] = Pd(uuid, model);
  return map;
}

// A wall clock the test moves by hand, so a row made later shows a later update time.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1000);
  WallClock Fn() const {
    // Captures the shared pointer and not this, so the returned clock follows later changes to
    // seconds and stays usable even after the ManualClock is gone.
    auto s = seconds;
    return [s] { return WallTime(std::chrono::seconds(s->load())); };
  }
};

// Looks at the model alone, so a difference in another field is no change in these tests. Neither
// pointer may be null.
bool ModelDiffers(const PhysicalDriveRef& a, const PhysicalDriveRef& b) {
  return a->Model != b->Model;
}

TEST(MapStore, EmptySnapshotChangesOnlyAFilledStore) {
  Store store;
  EXPECT_FALSE(store.CompareAndUpdate({}, ModelDiffers));
  EXPECT_TRUE(store.List().empty());
  EXPECT_TRUE(store.CompareAndUpdate(Snapshot({{1, "a"}, {2, "b"}}), ModelDiffers));
  EXPECT_TRUE(store.CompareAndUpdate({}, ModelDiffers));
  EXPECT_TRUE(store.List().empty());
  EXPECT_TRUE(IsError(store.Find(1).err, ErrTargetNotFound));
}

TEST(MapStore, SameSnapshotTwiceIsNoChange) {
  Store store;
  EXPECT_TRUE(store.CompareAndUpdate(Snapshot({{1, "a"}, {2, "b"}}), ModelDiffers));
  EXPECT_FALSE(store.CompareAndUpdate(Snapshot({{1, "a"}, {2, "b"}}), ModelDiffers));
}

TEST(MapStore, ReplacedKeyOfEqualCountIsAChangeWithAFreshRow) {
  Store store;
  store.CompareAndUpdate(Snapshot({{1, "a"}, {2, "b"}}), ModelDiffers);
  // The mark on key 2 is there to show that key 3, which arrives with the same model, does not
  // inherit it. Both snapshots have two rows, so comparing counts would miss the swap.
  ASSERT_TRUE(store.MarkBusy(2).ok());
  EXPECT_TRUE(store.CompareAndUpdate(Snapshot({{1, "a"}, {3, "b"}}), ModelDiffers));
  EXPECT_TRUE(IsError(store.Find(2).err, ErrTargetNotFound));
  EXPECT_TRUE(IsError(store.UnmarkBusy(2), ErrTargetNotFound));
  auto [fresh, err] = store.Find(3);
  ASSERT_TRUE(err.ok());
  EXPECT_FALSE(fresh->IsBusy());
}

TEST(MapStore, ComparingStopsAtTheFirstDifferenceButEveryRowTakesItsEntity) {
  Store store;
  store.CompareAndUpdate(Snapshot({{1, "a"}, {2, "b"}, {3, "c"}}), ModelDiffers);
  int compared = 0;
  auto counting = [&](const PhysicalDriveRef& a, const PhysicalDriveRef& b) {
    ++compared;
    return ModelDiffers(a, b);
  };
  // All three models differ, so one comparison settles the result whichever row the unordered map
  // yields first.
  EXPECT_TRUE(store.CompareAndUpdate(Snapshot({{1, "x"}, {2, "y"}, {3, "z"}}), counting));
  EXPECT_EQ(compared, 1);
  for (uint64_t uuid : {1, 2, 3}) {
    auto [pd, err] = store.Find(uuid);
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(pd->Model, std::string(1, "xyz"[uuid - 1]));
  }

  // A size difference is found before any entity is compared.
  compared = 0;
  EXPECT_TRUE(store.CompareAndUpdate(Snapshot({{1, "x"}, {2, "y"}}), counting));
  EXPECT_EQ(compared, 0);
}

TEST(MapStore, SurvivingRowKeepsMarkAndTimeAndAReturningKeyIsANewRow) {
  ManualClock clock;
  Store store(clock.Fn());
  store.CompareAndUpdate(Snapshot({{1, "a"}}), ModelDiffers);
  ASSERT_TRUE(store.MarkBusy(1).ok());

  *clock.seconds = 2000;
  EXPECT_TRUE(store.CompareAndUpdate(Snapshot({{1, "changed"}}), ModelDiffers));
  auto [pd, err] = store.Find(1);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(pd->Model, "changed");
  EXPECT_TRUE(pd->IsBusy());
  EXPECT_TRUE(pd->IsProgressing);
  EXPECT_EQ(pd->UpdatedAt, 1000u);
  EXPECT_EQ(pd->Base.UpdatedAt, 1000u);

  ASSERT_TRUE(store.UnmarkBusy(1).ok());
  auto unmarked = store.Find(1).value;
  EXPECT_FALSE(unmarked->IsBusy());
  EXPECT_EQ(unmarked->UpdatedAt, 1000u);

  ASSERT_TRUE(store.MarkBusy(1).ok());
  // The row is still marked when the empty snapshot removes it. The unmarked row with time 3000
  // below therefore shows that nothing of the old row was kept.
  store.CompareAndUpdate({}, ModelDiffers);
  *clock.seconds = 3000;
  store.CompareAndUpdate(Snapshot({{1, "back"}}), ModelDiffers);
  auto back = store.Find(1).value;
  EXPECT_FALSE(back->IsBusy());
  EXPECT_EQ(back->UpdatedAt, 3000u);
}

TEST(MapStore, MarkErrorsAreTheSingletons) {
  Store store;
  store.CompareAndUpdate(Snapshot({{1, "a"}}), ModelDiffers);
  struct Case {
    const char* what;
    std::function<common::Error()> call;
    // A reference is enough here: a temporary common::Error() bound in the braced initializer
    // lives as long as the array.
    const common::Error& want;
  } cases[] = {
      {"unmark never marked", [&] { return store.UnmarkBusy(1); }, ErrTargetNotBusy},
      {"first mark", [&] { return store.MarkBusy(1); }, common::Error()},
      {"second mark", [&] { return store.MarkBusy(1); }, ErrTargetBusy},
      {"unmark", [&] { return store.UnmarkBusy(1); }, common::Error()},
      {"mark missing", [&] { return store.MarkBusy(9); }, ErrTargetNotFound},
      {"unmark missing", [&] { return store.UnmarkBusy(9); }, ErrTargetNotFound},
  };
  // The cases share one store and run in the listed order, each relying on the mark left by the
  // one before. Moving a case changes what it should return.
  for (const Case& c : cases) {
    common::Error err = c.call();
    if (!c.want) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.Message();
    } else {
      EXPECT_TRUE(IsError(err, c.want)) << c.what << ": " << err.Message();
    }
  }
  // Identity, not text, decides.
  EXPECT_FALSE(IsError(common::NewError(ErrTargetBusy.Message()), ErrTargetBusy));
  EXPECT_EQ(ErrTargetNotFound.Message(), "target resource not found");
  EXPECT_EQ(ErrTargetBusy.Message(), "the target resource is currently in use by other operations");
  EXPECT_EQ(ErrTargetNotBusy.Message(), "the target resource is not marked as busy");
}

TEST(MapStore, CopiesAreIndependentOfTheStoreAndOfEachOther) {
  Store store;
  store.CompareAndUpdate(Snapshot({{1, "a"}}), ModelDiffers);

  PhysicalDriveRef found = store.Find(1).value;
  // Writes through the pointer that Find returned. Had the store handed out its own row, List and
  // Map below would show the new model.
  found->Model = "changed by a reader";
  found->HotspareDgUuids.push_back(5);
  PhysicalDriveRef listed = store.List().at(0);
  auto mapped = store.Map();
  EXPECT_NE(found, listed);
  EXPECT_NE(listed, mapped.at(1));
  EXPECT_EQ(listed->Model, "a");
  EXPECT_TRUE(listed->HotspareDgUuids.empty());
  EXPECT_EQ(mapped.at(1)->Model, "a");
}

TEST(MapStore, OfConcurrentMarksOfOneKeyExactlyOneWins) {
  Store store;
  store.CompareAndUpdate(Snapshot({{1, "a"}}), ModelDiffers);
  constexpr int kThreads = 8;
  std::atomic<int> won{0}, busy{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Holds each thread until all eight have arrived, so that the marks compete. No thread
      // clears the mark, which leaves one winner and seven busy errors.
      start.arrive_and_wait();
      common::Error err = store.MarkBusy(1);
      if (err.ok()) ++won;
      if (IsError(err, ErrTargetBusy)) ++busy;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(busy.load(), kThreads - 1);
}

TEST(MapStore, DisposeEmptiesAndTheStoreFillsAgain) {
  Store store;
  store.CompareAndUpdate(Snapshot({{1, "a"}}), ModelDiffers);
  ASSERT_TRUE(store.MarkBusy(1).ok());
  store.Dispose();
  EXPECT_TRUE(store.List().empty());
  // The same row counts as a change again because Dispose left the store empty, and its old mark
  // is gone as well.
  EXPECT_TRUE(store.CompareAndUpdate(Snapshot({{1, "a"}}), ModelDiffers));
  EXPECT_FALSE(store.Find(1).value->IsBusy());
}

}  // namespace
}  // namespace tolvamgr::raid::resource

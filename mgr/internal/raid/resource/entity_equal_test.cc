/*
 * Checks Equal through cmpFunc, which returns true when two handles differ, so EXPECT_FALSE here
 * means equal. Each test builds two separately allocated entities with the same content, expects
 * no difference, then changes one detail and expects one. The separate allocations matter: a
 * comparison by address would fail the first expectation of each pair.
 */
#include "mgr/internal/raid/resource/entity_equal.h"

#include <gtest/gtest.h>

namespace tolvamgr::raid::resource {
namespace {

using namespace tolvamgr::entity;

TEST(EntityEqual, LinksCompareByContentNotByAddress) {
  auto a = std::make_shared<DriveGroupEntity>();
  auto b = std::make_shared<DriveGroupEntity>();
  auto pd1 = std::make_shared<PhysicalDriveEntity>();
  auto pd2 = std::make_shared<PhysicalDriveEntity>();
  // Two distinct drive objects with one uuid, so only a comparison that follows the link can call
  // the groups equal.
  pd1->Uuid = pd2->Uuid = 7;
  a->PhysicalDrives = {pd1};
  b->PhysicalDrives = {pd2};
  EXPECT_FALSE(cmpFunc(a, b));
  // The uuids still match at 7; the difference must come from the linked drive's other fields.
  pd2->Model = "other";
  EXPECT_TRUE(cmpFunc(a, b));
  // A null link against a set one has to count as a difference without being dereferenced.
  b->PhysicalDrives = {nullptr};
  EXPECT_TRUE(cmpFunc(a, b));

  auto vdA = std::make_shared<VirtualDriveEntity>();
  auto vdB = std::make_shared<VirtualDriveEntity>();
  vdA->CacheVd = std::make_shared<VirtualDriveEntity>();
  vdB->CacheVd = std::make_shared<VirtualDriveEntity>();
  EXPECT_FALSE(cmpFunc(vdA, vdB));
  vdB->CacheVd->BlockNum = 1;
  EXPECT_TRUE(cmpFunc(vdA, vdB));
}

TEST(EntityEqual, ListsCompareInOrder) {
  auto a = std::make_shared<RemoteTargetEntity>();
  auto b = std::make_shared<RemoteTargetEntity>();
  a->NqnNsWwids = {{"n1", "w1"}, {"n2", "w2"}};
  b->NqnNsWwids = {{"n1", "w1"}, {"n2", "w2"}};
  EXPECT_FALSE(cmpFunc(a, b));
  // Same pairs, swapped: order counts, so a parser must emit lists in a stable order or each
  // refresh would look like a change.
  b->NqnNsWwids = {{"n2", "w2"}, {"n1", "w1"}};
  EXPECT_TRUE(cmpFunc(a, b));

  auto pdA = std::make_shared<PhysicalDriveEntity>();
  auto pdB = std::make_shared<PhysicalDriveEntity>();
  pdA->HotspareDgUuids = {1, 2};
  pdB->HotspareDgUuids = {1, 2};
  EXPECT_FALSE(cmpFunc(pdA, pdB));
  pdB->HotspareDgUuids = {2, 1};
  EXPECT_TRUE(cmpFunc(pdA, pdB));
}

TEST(EntityEqual, AbsentTaskMapsDifferFromEmptyOnesAndTasksCompareByContent) {
  auto none = std::make_shared<ConsistencyCheckDetailEntity>();
  auto empty = std::make_shared<ConsistencyCheckDetailEntity>();
  // Present but empty maps, as opposed to the absent ones in `none`.
  empty->CurIdTasks.emplace();
  empty->CurUuidTasks.emplace();
  EXPECT_TRUE(cmpFunc(none, empty));
  // A clone has to keep absent maps absent, or it would differ from its source.
  EXPECT_FALSE(cmpFunc(none, none->Clone()));

  auto withTask = [](uint64_t curPos) {
    auto cc = std::make_shared<ConsistencyCheckDetailEntity>();
    auto task = std::make_shared<ConsistencyCheckTask>();
    task->CxId = 1;
    task->CxUuid = 11;
    task->SubTasks = {ConsistencyCheckSubTask{.CurPos = curPos}};
    cc->CurIdTasks = CcTasksById{{1, task}};
    cc->CurUuidTasks = CcTasksByUuid{{11, task}};
    return cc;
  };
  // Each call allocates its own task, so equality here rests on the subtask's content; 5 against 6
  // in CurPos then differs.
  EXPECT_FALSE(cmpFunc(withTask(5), withTask(5)));
  EXPECT_TRUE(cmpFunc(withTask(5), withTask(6)));
}

}  // namespace
}  // namespace tolvamgr::raid::resource

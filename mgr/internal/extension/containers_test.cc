// Set, SafeMap and the bounded queue.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "mgr/internal/extension/chan/chan.h"
#include "mgr/internal/extension/structs/mapset/set.h"
#include "mgr/internal/extension/structs/safemap/safe_map.h"

namespace tolvamgr {
namespace {

// Checks what the set, the locked map and the bounded queue answer at their edges: duplicates,
// absent keys, a full or empty queue, a stop, a deadline and a close. Most steps run on one
// thread; the queue test adds a second to show a get that waits.
TEST(SetTest, AddAndRemoveAnswerWhatChanged) {
  auto set = mapset::New<int>();
  // The answer counts elements that were new, so the repeated 3 counts once.
  EXPECT_EQ(set.Add({3, 3}), 1);
  EXPECT_EQ(set.Add({3}), 0);
  EXPECT_EQ(set.Remove({3, 4}), 1);
  EXPECT_EQ(set.Count(), 0);
  EXPECT_TRUE(set.List().empty());
  mapset::MapSet<int>& view = set;
  EXPECT_EQ(view.Add({7, 8}), 2);
  EXPECT_TRUE(view.Contains(8));
}

TEST(SetTest, AlgebraLeavesTheOperandsAlone) {
  const auto a = mapset::New<uint64_t>({1, 2, 3});
  const auto b = mapset::New<uint64_t>({2});
  EXPECT_EQ(a.Difference(b), mapset::New<uint64_t>({1, 3}));
  EXPECT_EQ(a.Intersection(b), mapset::New<uint64_t>({2}));
  EXPECT_EQ(mapset::New<uint64_t>({1}).Union(b), mapset::New<uint64_t>({1, 2}));
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(b.Count(), 1);
  int visits = 0;
  // Returning false ends the walk after the first of three elements.
  a.Range([&](const uint64_t&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);
  auto list = a.List();
  // Sorted first, so the check does not depend on the order in which the set lists its elements.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(SafeMapTest, OperationsAndRangeUnderTheLock) {
  auto map = safemap::New<std::string, int64_t>();
  // An absent key answers a zero value with false, which tells it from a stored zero.
  EXPECT_EQ(map->Get("missing"), std::make_pair(int64_t{0}, false));
  map->Set("a", 1);
  map->Set("a", 2);
  map->Set("b", 3);
  EXPECT_EQ(map->Len(), 2);
  EXPECT_EQ(map->Get("a"), std::make_pair(int64_t{2}, true));
  // Keys to drop are collected during Range and removed after it.
  std::vector<std::string> drop;
  map->Range([&](const std::string& key, const int64_t& value) {
    if (value > 2) drop.push_back(key);
    return true;
  });
  for (const auto& key : drop) map->Remove(key);
  map->Remove("never there");
  EXPECT_EQ(map->Keys(), std::vector<std::string>{"a"});
}

TEST(ChanTest, TryPutRefusesWhenFullAndGetWaits) {
  chan::Chan<int> queue(2);
  EXPECT_TRUE(queue.TryPut(1));
  EXPECT_TRUE(queue.TryPut(2));
  EXPECT_FALSE(queue.TryPut(3));
  EXPECT_EQ(queue.Get(), 1);
  std::thread later([&] { queue.TryPut(4); });
  EXPECT_EQ(queue.Get(), 2);
  // The get of 2 may come before or after the thread's put; this one waits until 4 is there.
  EXPECT_EQ(queue.Get(), 4);
  later.join();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(queue.Get(stop.get_token()), std::nullopt);
  EXPECT_EQ(queue.Get({}, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
            std::nullopt);
  queue.Close();
  EXPECT_FALSE(queue.TryPut(5));
  // Without a deadline this would wait for good if the close did not end it.
  EXPECT_EQ(queue.Get(), std::nullopt);
}

}  // namespace
}  // namespace tolvamgr

/*
 * Checks the query rules and the realtime cache against figures worked out by hand. Times are
 * offsets from the fixed kNow, and the cache gets a clock the test moves itself, so no result
 * depends on when the tests run. File() supplies the sample data for both the combination tests
 * and the cache test.
 */
#include "mgr/api/web/statistic/statistic_query.h"
#include "mgr/api/web/statistic/realtime_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvamgr::api::web::statistic {
namespace {

namespace core = ::tolvamgr::common;
using std::chrono::seconds;
using Json = nlohmann::ordered_json;

TimePoint At(int64_t unix) {
  return TimePoint(seconds(unix));
}
constexpr int64_t kNow = 1766100000;

TEST(StatisticQueryTest, Resolution) {
  struct Case {
    int64_t window;
    int64_t step;
  };
  // Most windows sit at a limit of 2000 times a step: 240000 = 2000 * 120 is the first to get 120,
  // one second less stays at 5, and 1200000 = 2000 * 600 is the first to get 600. The empty window
  // falls back to 5.
  const Case cases[] = {
      {300, 5},        {239999, 5},      {240000, 120},  {604800, 120},
      {1199999, 120},  {1200000, 600},   {2592000, 600}, {3600000, 1800},
      {7200000, 3600}, {31536000, 7200}, {0, 5},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(calcResolution(At(kNow - k.window), At(kNow)).count(), k.step) << k.window;
  }
}

TEST(StatisticQueryTest, QueryWindow) {
  struct Case {
    std::string type;
    nlohmann::json params;
    bool ok;
    // Compared only when the query is expected to succeed; failing cases leave them 0.
    int64_t start, end;
  };
  // Range 8 is one past the last key. Numbers written here are held as signed integers, so the
  // picker cases also pass through the sign test, and the text "1" is refused although it looks
  // like a number.
  const Case cases[] = {
      {"quick", {{"range", 0}}, true, kNow - 1800, kNow},
      {"quick", {{"range", 7}}, true, kNow - 31536000, kNow},
      {"quick", {{"range", 8}}, false, 0, 0},
      {"quick", nlohmann::json::object(), false, 0, 0},
      {"picker", {{"start", 100}, {"end", 200}}, true, 100, 200},
      {"picker", {{"start", 200}, {"end", 200}}, true, kNow, kNow},  // the empty window
      {"picker", {{"start", 0}, {"end", 200}}, false, 0, 0},
      {"picker", {{"start", "1"}, {"end", 200}}, false, 0, 0},
      {"realtime", nullptr, true, kNow - 300, kNow},
      {"hourly", nullptr, false, 0, 0},
  };
  for (const Case& k : cases) {
    auto [window, err] = getQueryDate(k.type, k.params, At(kNow));
    EXPECT_EQ(!err, k.ok) << k.type << " " << k.params.dump();
    if (!err && k.ok) {
      EXPECT_EQ(window.first, At(k.start)) << k.type << " " << k.params.dump();
      EXPECT_EQ(window.second, At(k.end)) << k.type << " " << k.params.dump();
    }
  }
}

TEST(StatisticQueryTest, IndexesInOrder) {
  std::vector<statisticIndex> ids = parseQueryIndex({7, 9}, {true, true, false});
  // Two uuids, two kinds and three figures make 12. Write is off, so the aggregated block of uuid
  // 7 follows its read block at 3, and uuid 9 starts at 6.
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids[0], (statisticIndex{7, RWA_READ, IA_IOPS}));
  EXPECT_EQ(ids[2], (statisticIndex{7, RWA_READ, IA_LATENCY}));
  EXPECT_EQ(ids[3], (statisticIndex{7, RWA_AGG, IA_IOPS}));
  EXPECT_EQ(ids[6], (statisticIndex{9, RWA_READ, IA_IOPS}));
  EXPECT_TRUE(parseQueryIndex({7}, {}).empty());
}

// Builds `count` samples 5 s apart from kNow - 300, so 61 samples end exactly at kNow. The first
// read IOPS sample is -1, a gap; the other series have a value throughout. Throughput is 4096
// times the IOPS figure.
mon::RRDData File(int64_t count, double r, double w, double rl, double wl) {
  mon::RRDData file;
  file.Count = count;
  for (int64_t i = 0; i < count; ++i) {
    int64_t t = kNow - 300 + 5 * i;
    file.DataPoint[core::RDN_IOPS_R].push_back({i == 0 ? -1 : r, t});
    file.DataPoint[core::RDN_IOPS_W].push_back({w, t});
    file.DataPoint[core::RDN_THROUGHPUT_R].push_back({r * 4096, t});
    file.DataPoint[core::RDN_THROUGHPUT_W].push_back({w * 4096, t});
    file.DataPoint[core::RDN_LATENCY_R].push_back({rl, t});
    file.DataPoint[core::RDN_LATENCY_W].push_back({wl, t});
  }
  return file;
}

TEST(StatisticQueryTest, CombineCountsAndAggregates) {
  struct Case {
    int64_t fileCount;
    int64_t resultCount;
  };
  // The pairs stand at the edges of the Count rule: 3 is the first size that sets it, 180 still
  // loses one, and 181 is the first to be capped.
  for (const Case& k : {Case{2, 0}, Case{3, 2}, Case{180, 179}, Case{181, 180}, Case{400, 180}}) {
    statisticCombineParams params{At(kNow - 2000), At(kNow), {true, false, false}, {5}};
    statisticQueryResult result = combineDataMap({{5, File(k.fileCount, 1, 1, 1, 1)}}, params);
    EXPECT_EQ(result.Count, k.resultCount) << k.fileCount;
  }
  statisticCombineParams params{At(kNow - 300), At(kNow), {true, true, true}, {5, 6, 404}};
  statisticQueryResult result =
      combineDataMap({{5, File(10, 100, 50, 0, 2.5)}, {6, mon::RRDData{}}}, params);
  // Only uuid 5 has samples: three kinds by three figures make 9. Uuid 6 has a Count of 0 and 404
  // has no file at all.
  EXPECT_EQ(result.Data.size(), 9u) << "files without points and missing files give nothing";
  const statviz::StatInfo& agg = result.Data.at({5, RWA_AGG, IA_IOPS});
  EXPECT_EQ(agg.Stat[0].Value, 50) << "a read gap leaves the write sample";
  EXPECT_EQ(agg.Stat[1].Value, 150);
  EXPECT_EQ(result.Data.at({5, RWA_READ, IA_IOPS}).Max, 100);
}

TEST(StatisticQueryTest, ResponseLinesAndMetrics) {
  statisticCombineParams params{At(kNow - 300), At(kNow), {true, true, true}, {5, 6}};
  statisticQueryResult result =
      combineDataMap({{5, File(10, 100, 50, 0, 2.5)}, {6, File(10, 10, 5, 1.0, 3)}}, params);
  std::vector<sectionInfo> sections = {{{"VD-0", 5, "0005"}, {"VD-1", 6, "6"}}, {}};
  // The result also holds aggregated series, but the preference passed here leaves them out, so no
  // line appears without a suffix.
  Json answer = buildResponse(result, sections, {false, true, true});
  ASSERT_EQ(answer["sections"].size(), 2u);
  const Json& iops = answer["sections"][0]["iops"];
  std::vector<std::string> names;
  for (const Json& line : iops["lines"]) names.push_back(line["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"VD-0 R", "VD-0 W", "VD-1 R", "VD-1 W"}));
  EXPECT_EQ(iops["lines"][0]["uuid"], "0005") << "the text as sent";
  // The peak is the read series of VD-0; its leading gap of -1 has no effect on it.
  EXPECT_EQ(iops["metrics"], 100);
  EXPECT_EQ(iops["maximum"], 100);
  const Json& latency = answer["sections"][0]["latency"];
  // The read latency of VD-0 is 0 and does not count, which leaves 2.5, 1 and 3.
  EXPECT_EQ(latency["metrics"], 1.0) << "the smallest positive minimum";
  EXPECT_EQ(latency["maximum"], 3);
  EXPECT_EQ(answer["sections"][1]["throughput"]["lines"], Json::array());

  // With no kind wanted the sections keep their entries and their charts just have no lines.
  Json none = buildResponse(result, sections, {});
  EXPECT_EQ(none["sections"][0]["iops"]["lines"], Json::array());
  EXPECT_TRUE(buildResponse(result, {}, {true, true, true})["sections"].is_null());
}

}  // namespace
}  // namespace tolvamgr::api::web::statistic

namespace tolvamgr::api::web::statistic {
namespace {

// Walks one group of series through its life: a miss that takes the leases, a refresh that fills
// the values, a hit, a partial miss, and the end of the leases.
TEST(StatisticRealtimeCacheTest, HitsOnlyWhenAllCachedAndLeasesEnd) {
  TimePoint now = At(kNow);
  int combines = 0;
  realtimeCache cache(
      [&](const std::map<uint64_t, mon::RRDData>& data, const statisticCombineParams& p) {
        ++combines;
        return combineDataMap(data, p);
      },
      [&] { return now; });
  // 61 samples reach from the start of the 300 s window to its end.
  std::map<uint64_t, mon::RRDData> files = {{5, File(61, 100, 50, 1, 2)},
                                            {6, File(61, 10, 5, 1, 2)}};
  std::vector<statisticIndex> five = parseQueryIndex({5}, {false, true, false});
  EXPECT_FALSE(cache.Get(five).second) << "not cached yet: computed directly";
  // The miss itself took the three leases; without them the refresh below would have nothing to
  // compute.
  EXPECT_EQ(cache.IndexLen(), 3u);

  cache.Refresh(files, now - seconds(300), now);
  EXPECT_EQ(combines, 1);
  auto [hit, all] = cache.Get(five);
  EXPECT_TRUE(all);
  EXPECT_EQ(hit.Data.size(), 3u);
  EXPECT_EQ(hit.Data.at({5, RWA_READ, IA_IOPS}).Max, 100);
  // This request also leases the three series of uuid 6, so six leases have to go before the
  // length can be 0.
  EXPECT_FALSE(cache.Get(parseQueryIndex({5, 6}, {false, true, false})).second)
      << "one missing series makes a miss";

  // 31 s without a request: the leases end and the refresh drops the series.
  now += seconds(31);
  // The leases were last renewed at kNow and end at kNow + 30, which is before this refresh's end
  // of kNow + 31.
  cache.Refresh(files, now - seconds(300), now);
  EXPECT_EQ(cache.IndexLen(), 0u);
  // The values went with the leases, so the same request misses again.
  EXPECT_FALSE(cache.Get(five).second);
}

}  // namespace
}  // namespace tolvamgr::api::web::statistic

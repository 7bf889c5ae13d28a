// The chart queries over real statistics files made with librrd on the simulated machine and
// the real resource stores.
#include "mgr/api/web/statistic/statistics_handler.h"
#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/api/web/statistic/realtime_cache_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mgr/internal/rrd/data_store.h"
#include "mgr/internal/rrd/rrd.h"
#include "mgr/internal/rrd/test_files.h"
#include "mgr/internal/usecases/testing/store_model.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::statistic {
namespace {

using std::chrono::seconds;
using Json = nlohmann::ordered_json;

// A multiple of 300, so the samples written every 5 s fall on whole steps.
const TimePoint kT0 = TimePoint(seconds(1766100000));

// Sets up drive group 900 with virtual drives 11 and 12, and group 901 with none, over one
// statistics file per virtual drive. The member order matters: the machine comes before the log
// that uses it, and the model before the use cases built on it.
class StatisticsHandlerTest : public ::testing::Test {
 protected:
  StatisticsHandlerTest() {
    rrd::InitRRD(kT0);
    entity::DriveGroupEntity dg0;
    dg0.Uuid = 900;
    dg0.Id = 0;
    entity::DriveGroupEntity dg1;
    dg1.Uuid = 901;
    dg1.Id = 1;
    model_->SetDgs({dg0, dg1});
    std::vector<entity::VirtualDriveEntity> vds;
    for (uint64_t uuid : {11, 12}) {
      entity::VirtualDriveEntity vd;
      vd.Uuid = uuid;
      // Uuid 11 gets id 0 and uuid 12 gets id 1, which is why the line of uuid 11 is named VD-0.
      vd.Id = static_cast<int>(uuid - 11);
      vd.DgUuid = 900;
      vds.push_back(vd);
      const std::string name = "DISK_vd_" + std::to_string(uuid);
      rrd::CreateRRD(name, rrd::GetDiskStat(), kT0);
      // R=100, W=50 every 5 s for ten minutes.
      for (int at = 5; at <= 600; at += 5) {
        // The values follow the order of GetDiskStat(). The second pair is the first times 4096:
        // 100 gives 409600 and 50 gives 204800. The stamps start at 5 s because librrd refuses an
        // update that is not later than the last one.
        const rrd::Value values[] = {100.0, 50.0, 409600.0, 204800.0, 1.0, 2.0};
        EXPECT_FALSE(rrd::UpdateRRD(name, rrd::GetDiskStat(), values, kT0 + seconds(at)));
      }
    }
    model_->SetVds(vds);
  }
  StatisticsSources Sources() {
    StatisticsSources s;
    s.vdData = [this](seconds step, TimePoint start, TimePoint end) {
      // Lets the tests tell an answer read from the files from one served by a cache, which leaves
      // the count as it was.
      ++reads_;
      return mon::getAllDeviceData(rrd::GetRRDFiles("DISK_vd_"), step, start, end);
    };
    s.pdData = [](seconds, TimePoint, TimePoint) { return std::map<uint64_t, mon::RRDData>{}; };
    // Reads the member at each call, so the handler and the caches built here share one clock.
    s.now = [this] { return now_; };
    return s;
  }
  Json Call(StatisticsHandler& h, void (StatisticsHandler::*route)(HttpContext&),
            const Json& body) {
    // The path is the same for every route, because the handler method is called directly and no
    // routing takes place.
    httpserver::Request req{httpserver::http::verb::post, "/api/v1/statistics/dgs", 11};
    req.body() = body.dump();
    httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
    (h.*route)(c);
    return Json::parse(c.Res().body());
  }

  sim::TestMachine machine_;
  rrd::testing::LogFile log_{machine_};
  std::shared_ptr<usecases::testing::StoreModel> model_ =
      std::make_shared<usecases::testing::StoreModel>();
  usecases::DriveGroupUsecase dgs_{model_};
  usecases::VirtualDriveUsecase vds_{model_};
  usecases::PhysicalDriveUsecase pds_{model_};
  // The time of the last sample, so that a window ending now is filled with data.
  TimePoint now_ = kT0 + seconds(600);
  int reads_ = 0;
};

TEST_F(StatisticsHandlerTest, DriveGroupLinesSumTheirVirtualDrives) {
  StatisticsHandler h(dgs_, vds_, pds_, Sources());
  // The uuids are a known group, the same number with a leading zero, a text that is no number, an
  // unknown number and a group without drives. Only the third and fourth lose their line.
  Json body = {{"type", "quick"},
               {"params", {{"range", 0}}},
               {"preference", {{"read", true}}},
               {"sections", {{{"uuids", {"900", "0900", "abc", "77", "901"}}}}}};
  Json answer = Call(h, &StatisticsHandler::QueryDgs, body);
  ASSERT_EQ(answer["code"], 0) << answer.dump();
  const Json& iops = answer["data"]["sections"][0]["iops"];
  std::vector<std::string> names, uuids;
  for (const Json& line : iops["lines"]) {
    names.push_back(line["name"]);
    uuids.push_back(line["uuid"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DG-0 R", "DG-0 R", "DG-1 R"}));
  EXPECT_EQ(uuids, (std::vector<std::string>{"900", "0900", "901"})) << "the texts as sent";
  EXPECT_NEAR(iops["maximum"].get<double>(), 200, 0.5) << "two drives of 100 each";
  EXPECT_EQ(iops["lines"][2]["points"].size(), iops["lines"][0]["points"].size())
      << "a group without virtual drives has its series, without samples";
  for (const Json& p : iops["lines"][2]["points"]) EXPECT_LT(p["v"].get<double>(), 0);

  // Bind only asks that params is present, so this range gets through it and is refused by
  // getQueryDate.
  body["params"] = {{"range", 8}};
  EXPECT_EQ(Call(h, &StatisticsHandler::QueryDgs, body)["metadata"]["err_msg"],
            "invalid request body");
  EXPECT_EQ(Call(h, &StatisticsHandler::QueryDgs, {{"type", "quick"}})["code"], 201);
  // An empty section list is a valid request, unlike a missing one, and is answered with null
  // instead of an empty array.
  body = {{"type", "quick"}, {"params", {{"range", 0}}}, {"sections", Json::array()}};
  EXPECT_TRUE(Call(h, &StatisticsHandler::QueryVds, body)["data"]["sections"].is_null());
}

TEST_F(StatisticsHandlerTest, RealtimeIsServedFromTheCacheAfterARefresh) {
  realtimeCache vdCache([](const std::map<uint64_t, mon::RRDData>& d,
                           const statisticCombineParams& p) { return combineDataMap(d, p); },
                        [this] { return now_; });
  StatisticsHandler h(dgs_, vds_, pds_, Sources(), nullptr, &vdCache, nullptr);
  Json body = {{"type", "realtime"},
               {"params", Json::object()},
               {"preference", {{"write", true}}},
               {"sections", {{{"uuids", {"11"}}}}}};
  // Has to come before the refresh: this miss is what makes the series of drive 11 known to the
  // cache.
  Json direct = Call(h, &StatisticsHandler::QueryVds, body);
  EXPECT_EQ(reads_, 1) << "not cached yet: read directly";
  // The answers are compared at the end, so this window and step have to match those of the
  // handler's realtime query. The read made here counts too, hence `before` is taken after it.
  vdCache.Refresh(Sources().vdData(seconds(5), now_ - seconds(300), now_), now_ - seconds(300),
                  now_);
  const int before = reads_;
  Json cached = Call(h, &StatisticsHandler::QueryVds, body);
  EXPECT_EQ(reads_, before) << "served from the cache";
  EXPECT_EQ(cached["data"]["sections"][0]["iops"]["lines"][0]["name"], "VD-0 W");
  EXPECT_EQ(cached, direct);
}

TEST_F(StatisticsHandlerTest, TheCacheSetRefreshesLeasedSeriesAndStopsAtOnce) {
  // The second run shows that a stopped set leaves nothing behind that would disturb a new one.
  for (int run = 0; run < 2; ++run) {
    // The set needs a handler and the cached handler needs the set's caches, so a handler without
    // caches is built first to break the circle.
    StatisticsHandler plain(dgs_, vds_, pds_, Sources());
    realtimeCacheSet set(plain, Sources());
    StatisticsHandler h(dgs_, vds_, pds_, Sources(), &set.Dgs, &set.Vds, &set.Pds);
    Json body = {{"type", "realtime"},
                 {"params", Json::object()},
                 {"preference", {{"read", true}}},
                 {"sections", {{{"uuids", {"900"}}}}}};
    Json direct = Call(h, &StatisticsHandler::QueryDgs, body);
    // One group times one direction times three attributes (IOPS, throughput and latency) makes
    // three series, noted by the miss just before.
    EXPECT_EQ(set.Dgs.IndexLen(), 3u) << "run " << run << " starts afresh";
    set.Refresh();
    const int before = reads_;
    EXPECT_EQ(Call(h, &StatisticsHandler::QueryDgs, body), direct);
    EXPECT_EQ(reads_, before) << "served from the refreshed cache";
    // Started only after the read counts are compared, since refreshes of its own would raise
    // reads_ as well.
    set.Run();
    auto asked = std::chrono::steady_clock::now();
    set.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(1));
  }
}

}  // namespace
}  // namespace tolvamgr::api::web::statistic

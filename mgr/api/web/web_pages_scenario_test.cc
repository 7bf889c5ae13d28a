// The setup, account and overview pages over HTTPS against the wired server: the one-time
// bind with the host token, the account rules behind the token check, and the overview of a
// group whose two virtual drives have series files.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mgr/api/web/testing/web_server_fixture.h"
#include "mgr/internal/rrd/data_store.h"
#include "mgr/internal/rrd/rrd.h"

namespace tolvamgr::api::web {
namespace {

using testing::HttpAnswer;
using testing::Json;

constexpr uint64_t kOverviewDg = (uint64_t{1000} << 22) | 3;
constexpr uint64_t kOverviewVd0 = (uint64_t{500} << 22) | 4;

class WebPagesScenarioTest : public testing::WebServerFixture {
 protected:
  // DG0 with two virtual drives whose series files hold the last ten minutes up to the real
  // clock, 100 reads a second each; the server reads them through the system monitor.
  void GroupWithTwoDrives() {
    using std::chrono::seconds;
    auto* dg = snapshot_.add_dgs();
    dg->set_uuid(kOverviewDg);
    dg->set_dg_id(0);
    dg->set_mode(tvapi::DGM_RAID5);
    dg->set_state(tvapi::DGS_OPTIMAL);
    dg->set_block_num(262144);
    dg->set_free_block_num(131072);
    const auto now =
        std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now()) - seconds(1);
    const auto start = now - seconds(600);
    rrd::InitRRD(start);
    for (int id = 0; id < 2; ++id) {
      const uint64_t uuid = kOverviewVd0 + (uint64_t(id) << 22);
      auto* vd = snapshot_.add_vds();
      vd->set_uuid(uuid);
      vd->set_vd_id(id);
      vd->set_dg_uuid(kOverviewDg);
      vd->set_dg_id(0);
      vd->set_block_num(1024);
      vd->set_vd_state(tvapi::DGS_OPTIMAL);
      const std::string name = "DISK_vd_" + std::to_string(uuid);
      rrd::CreateRRD(name, rrd::GetDiskStat(), start);
      for (auto at = start + seconds(5); at <= now; at += seconds(5)) {
        const rrd::Value values[] = {100.0, 50.0, 409600.0, 204800.0, 1.0, 2.0};
        ASSERT_FALSE(rrd::UpdateRRD(name, rrd::GetDiskStat(), values, at));
      }
    }
  }
};

TEST_F(WebPagesScenarioTest, BindWithTheHostTokenOnce) {
  ASSERT_FALSE(conf_->SetHostToken(::tolvamgr::common::EncryptPassword(kHostToken)));
  Start();
  HttpAnswer verified =
      Client().Post("/api/v1/setup/host_token/verify", {{"host_token", kHostToken}});
  EXPECT_EQ(verified.Json()["code"], 0) << verified.body;

  HttpAnswer weak =
      Client().Post("/api/v1/setup/bind", {{"host_token", kHostToken}, {"password", "abc1234"}});
  EXPECT_EQ(weak.status, 200);
  EXPECT_EQ(weak.body, Envelope(201, "format of password not valid"));

  HttpAnswer bound =
      Client().Post("/api/v1/setup/bind", {{"host_token", kHostToken}, {"password", "Passw0rd!"}});
  Json answer = bound.Json();
  ASSERT_EQ(answer["code"], 0) << bound.body;
  EXPECT_EQ(answer["data"]["user"]["account"], "admin");
  ASSERT_TRUE(answer["data"]["access_token"].is_string());
  EXPECT_TRUE(answer["data"]["refresh_token"].is_string());
  // The bind's access token opens the account pages.
  std::string token = answer["data"]["access_token"];
  EXPECT_EQ(Client().Get("/api/v1/users/me", Bearer(token)).Json()["data"]["account"], "admin");
  EXPECT_FALSE(AccessOf("admin", "Passw0rd!").empty());

  EXPECT_EQ(Client()
                .Post("/api/v1/setup/bind", {{"host_token", kHostToken}, {"password", "Other0ne!"}})
                .body,
            Envelope(402, "already bound"));
}

TEST_F(WebPagesScenarioTest, AccountRulesBehindTheTokenCheck) {
  BindHostToken();
  Start();
  std::string admin = AccessOf("ada", "adapass12");
  std::string guest = AccessOf("gus", "guspass12");
  HttpAnswer reserved = Client().Post(
      "/api/v1/users/create",
      {{"account", "ROOT"}, {"password", "Passw0rd!"}, {"name", "Root"}, {"email", ""}},
      Bearer(admin));
  EXPECT_EQ(reserved.body, Envelope(308, "This account is reserved."));
  EXPECT_EQ(Client().Post("/api/v1/users", Json::object(), Bearer(guest)).body,
            Envelope(202, "access denied"));
  Json listed = Client().Post("/api/v1/users", Json::object(), Bearer(admin)).Json();
  ASSERT_EQ(listed["code"], 0) << listed.dump();
  EXPECT_EQ(listed["metadata"]["total_count"], 3) << "ada, gus and the built-in admin";
}

TEST_F(WebPagesScenarioTest, TheOverviewOfAGroupWithTwoVirtualDrives) {
  GroupWithTwoDrives();
  BindHostToken();
  Start();
  std::string guest = AccessOf("gus", "guspass12");
  HttpAnswer got = Client().Get("/api/v1/dashboard?range=0", Bearer(guest));
  Json answer = got.Json();
  ASSERT_EQ(answer["code"], 0) << got.body.substr(0, 300);
  const Json& data = answer["data"];
  EXPECT_EQ(data["health"]["dg_states"][0]["state"], "healthy") << data["health"].dump();
  const Json& perf = data["performance"];
  ASSERT_EQ(perf.size(), 2u) << "DG0, then all groups";
  EXPECT_EQ(perf[0]["id"], 0);
  EXPECT_EQ(perf[1]["id"], -1);
  // Both drives' reads summed: 100 per second each.
  EXPECT_NEAR(perf[0]["max_iops"].get<double>(), 200, 0.5) << perf[0].dump().substr(0, 300);
  EXPECT_NEAR(perf[1]["max_iops"].get<double>(), 200, 0.5);
  EXPECT_TRUE(data["system"]["cpu_state"]["user"].is_array());
  // The same range is answered from the run's cache.
  EXPECT_EQ(Client().Get("/api/v1/dashboard?range=0", Bearer(guest)).body, got.body);
}

// The statistics page's realtime query of the group sums its two drives, served while the
// run's cache set refreshes.
TEST_F(WebPagesScenarioTest, RealtimeStatisticsOfTheGroup) {
  GroupWithTwoDrives();
  BindHostToken();
  Start();
  std::string guest = AccessOf("gus", "guspass12");
  Json body = {{"type", "realtime"},
               {"params", Json::object()},
               {"preference", {{"read", true}}},
               {"sections", {{{"uuids", {std::to_string(kOverviewDg)}}}}}};
  HttpAnswer got = Client().Post("/api/v1/statistics/dgs", body, Bearer(guest));
  Json answer = got.Json();
  ASSERT_EQ(answer["code"], 0) << got.body.substr(0, 300);
  const Json& iops = answer["data"]["sections"][0]["iops"];
  EXPECT_EQ(iops["lines"][0]["name"], "DG-0 R") << iops.dump().substr(0, 300);
  EXPECT_NEAR(iops["maximum"].get<double>(), 200, 0.5);
  Json candidates =
      Client().Post("/api/v1/statistics/dgs/candidates", Json::object(), Bearer(guest)).Json();
  EXPECT_EQ(candidates["code"], 0) << candidates.dump();
}

}  // namespace
}  // namespace tolvamgr::api::web

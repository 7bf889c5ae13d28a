// The overview page over real statistics files made with librrd on the simulated machine,
// real resource stores and the real event table queries (through the manager's query).
#include "mgr/api/web/dashboard/dashboard_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/internal/rrd/data_store.h"
#include "mgr/internal/rrd/rrd.h"
#include "mgr/internal/rrd/test_files.h"
#include "mgr/internal/usecases/testing/store_model.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web::dashboard {
namespace {

namespace core = ::tolvamgr::common;
using std::chrono::seconds;
using Json = nlohmann::ordered_json;

// A multiple of 300, so updates every 5 seconds fall on step boundaries, and fixed so that the
// expected times below can be worked out.
const TimePoint kT0 = TimePoint(seconds(1766100000));

class DashboardHandlerTest : public ::testing::Test {
 protected:
  DashboardHandlerTest() {
    rrd::InitRRD(kT0);
    entity::DriveGroupEntity dg0;
    dg0.Uuid = 900;
    dg0.Id = 0;
    dg0.State = core::DGS_OPTIMAL;
    entity::DriveGroupEntity dg1 = dg0;
    dg1.Uuid = 901;
    dg1.Id = 1;
    dg1.State = core::DGS_INIT;
    model_->SetDgs({dg0, dg1});
    entity::PhysicalDriveEntity pd;
    pd.Uuid = 30;
    pd.State = core::PDS_ONLINE;
    model_->SetPds({pd});
    entity::ControllerEntity cx;
    // A uuid of 0 is expected to come out as an empty string in cx_states.
    cx.Uuid = 0;
    cx.Id = 3;
    cx.GpuUuid = "GPU-1";
    cx.State = core::CTS_ONLINE;
    model_->SetCxs({cx});
    std::vector<entity::VirtualDriveEntity> vds;
    for (uint64_t uuid : {11, 12}) {
      entity::VirtualDriveEntity vd;
      vd.Uuid = uuid;
      // Both drives belong to group 900, so group 901 has none and gets no performance row.
      vd.DgUuid = 900;
      vds.push_back(vd);
      // The prefix must match the one given to GetRRDFiles in Sources, or the handler would find
      // no drive files.
      const std::string name = "DISK_vd_" + std::to_string(uuid);
      rrd::CreateRRD(name, rrd::GetDiskStat(), kT0);
      // RRD refuses an update that is not later than the last one, so the times must rise. The
      // last of the 120 updates falls at kT0 + 600, where now_ starts.
      for (int at = 5; at <= 600; at += 5) {
        const rrd::Value values[] = {100.0, 50.0, 409600.0, 204800.0, 1.0, 2.0};
        EXPECT_FALSE(rrd::UpdateRRD(name, rrd::GetDiskStat(), values, kT0 + seconds(at)));
      }
    }
    model_->SetVds(vds);
    rrd::CreateRRD("CPU", rrd::GetCPUStat(), kT0);
    rrd::CreateRRD("MEM", rrd::GetMemStat(), kT0);
    for (int at = 5; at <= 600; at += 5) {
      const rrd::Value cpu[] = {20.0, 10.0, 70.0};
      EXPECT_FALSE(rrd::UpdateRRD("CPU", rrd::GetCPUStat(), cpu, kT0 + seconds(at)));
      // The first and third values, 1000 and 24, make up the 1024 expected in mem_state.
      const rrd::Value mem[] = {1000.0, 500.0, 24.0, 0.0};
      EXPECT_FALSE(rrd::UpdateRRD("MEM", rrd::GetMemStat(), mem, kT0 + seconds(at)));
    }
  }
  DashboardSources Sources() {
    DashboardSources s;
    // Notes what the handler asked for and returns no events together with eventsErr_, so a test
    // can switch on a failure by setting that member.
    s.recentEvents = [this](uint64_t since, core::EventSeverity, int count) {
      since_ = since;
      count_ = count;
      return core::Result<std::vector<core::Event>>{{}, eventsErr_};
    };
    s.cpu = [] { return mon::CPUInfo{20, 10, 70, 0}; };
    s.memory = [] { return mon::MemInfo{1000, 500, 1524, 0}; };
    s.sensors = [] { return std::vector<mon::SensorInfo>{{"GPU-1", "", true, 40, true, 61}}; };
    s.vdData = [this](seconds step, TimePoint start, TimePoint end) {
      // A computed answer asks for drive data twice, for the range and for the last 30 seconds; a
      // cached answer leaves the count alone.
      ++reads_;
      return mon::getAllDeviceData(rrd::GetRRDFiles("DISK_vd_"), step, start, end);
    };
    s.hostData = [](const std::string& name, seconds step, TimePoint start, TimePoint end) {
      return mon::getData(name, step, start, end);
    };
    s.now = [this] { return now_; };
    return s;
  }
  Json Get(DashboardHandler& h, const std::string& target) {
    // The 11 is HTTP/1.1 in Beast's notation. No socket is needed, as the answer is read from the
    // context's response.
    httpserver::Request req{httpserver::http::verb::get, target, 11};
    httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
    h.GetDashboard(c);
    return Json::parse(c.Res().body());
  }

  sim::TestMachine machine_;
  rrd::testing::LogFile log_{machine_};
  std::shared_ptr<usecases::testing::StoreModel> model_ =
      std::make_shared<usecases::testing::StoreModel>();
  usecases::DriveGroupUsecase dgs_{model_};
  usecases::VirtualDriveUsecase vds_{model_};
  usecases::PhysicalDriveUsecase pds_{model_};
  usecases::ControllerUsecase cxs_{model_};
  TimePoint now_ = kT0 + seconds(600);
  // The cache and the handler read the same hand-moved clock, so a test makes an answer stale by
  // adding to now_, without sleeping.
  RealtimeCache cache_{[this] { return now_; }};
  core::Error eventsErr_;
  uint64_t since_ = 0;
  int count_ = 0;
  int reads_ = 0;
};

TEST_F(DashboardHandlerTest, OverviewOfOneGroupWithTwoVirtualDrives) {
  DashboardHandler h(dgs_, vds_, pds_, cxs_, Sources(), cache_);
  Json answer = Get(h, "/api/v1/dashboard?range=0");
  ASSERT_EQ(answer["code"], 0) << answer.dump().substr(0, 300);
  const Json& data = answer["data"];
  EXPECT_TRUE(data["recent_events"].is_null());
  // 600 seconds after kT0, less seven days of 86400 seconds, gives 1765495800.
  EXPECT_EQ(since_, 1766100600u - 7 * 86400);
  EXPECT_EQ(count_, 30);

  const Json& health = data["health"];
  EXPECT_EQ(health["overall_state"], "warning") << "a group initialising is a warning";
  EXPECT_EQ(health["dg_states"][1]["state"], "healthy");
  EXPECT_EQ(health["dg_states_count"]["warning"], 1);
  EXPECT_EQ(health["cx_states"][0]["id"], "CX-3");
  EXPECT_EQ(health["cx_states"][0]["uuid"], "");
  EXPECT_EQ(health["cx_states"][0]["temperature"], 61);

  const Json& perf = data["performance"];
  ASSERT_EQ(perf.size(), 2u) << "DG0, then all groups";
  EXPECT_EQ(perf[0]["id"], 0);
  EXPECT_EQ(perf[1]["id"], -1);
  // Both drives hold steady at 100 reads and 50 writes, which the group's row sums to 200 and 100.
  EXPECT_NEAR(perf[0]["current_iops"]["read"].get<double>(), 200, 0.5);
  EXPECT_NEAR(perf[0]["current_iops"]["write"].get<double>(), 100, 0.5);
  EXPECT_NEAR(perf[0]["max_iops"].get<double>(), 200, 0.5);
  EXPECT_NEAR(perf[0]["min_latency"].get<double>(), 2, 0.01) << "two drives' 1.0 summed";

  const Json& system = data["system"];
  EXPECT_EQ(system["mem_total"], 1524);
  ASSERT_FALSE(system["mem_state"]["used"].empty());
  EXPECT_NEAR(system["mem_state"]["used"][5]["v"].get<double>(), 1024, 0.5) << "USED + CACHE";
  // An empty CPU series would come out as null, so an array shows that points were found.
  ASSERT_TRUE(system["cpu_state"]["user"].is_array());
}

TEST_F(DashboardHandlerTest, RangesCacheAndEventFailure) {
  DashboardHandler h(dgs_, vds_, pds_, cxs_, Sources(), cache_);
  EXPECT_EQ(Get(h, "/api/v1/dashboard?range=7").dump(),
            R"({"code":201,"data":null,"metadata":{"err_msg":""}})");
  EXPECT_EQ(Get(h, "/api/v1/dashboard?range=-1")["code"], 201);

  Json first = Get(h, "/api/v1/dashboard?range=x");  // not a number: the 5-minute row
  ASSERT_EQ(first["code"], 0);
  const int reads = reads_;
  now_ += seconds(1);
  // A missing range and "x" both give key 0, so this request meets the entry stored one second
  // earlier, within its two seconds.
  EXPECT_EQ(Get(h, "/api/v1/dashboard"), first) << "served from the cache";
  EXPECT_EQ(reads_, reads);
  now_ += seconds(10);
  Get(h, "/api/v1/dashboard");
  EXPECT_GT(reads_, reads) << "a stale answer is computed afresh";

  eventsErr_ = core::NewError("database is locked");
  // Range 1 has not been asked for yet. Key 0 was stored just now and would be answered from the
  // cache without reaching the events.
  Json failed = Get(h, "/api/v1/dashboard?range=1");
  EXPECT_EQ(failed["code"], 200);
  EXPECT_EQ(failed["metadata"]["err_msg"], "database is locked");
}

}  // namespace
}  // namespace tolvamgr::api::web::dashboard

// The host routes over the real host utilities of the simulated machine (its report-program
// stand-in, power plan and network adapters) and the LED query to a fake engine over gRPC.
#include "mgr/api/web/hosts/host_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/internal/host/windows_utilities.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/panic.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resource/common_repo.h"
#include "mgr/internal/testing/manager_paths.h"
#include "mgr/internal/usecases/service_usecase.h"
#include "sim/machine/test_machine.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::api::web::hosts {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace core = ::tolvamgr::common;

using namespace ::tolvamgr::testing;  // the manager's file paths

// The GPU tests expect exactly two rows from the machine's own report, which rests on this count.
sim::MachineSpec TwoGpus() {
  sim::MachineSpec spec;
  spec.nvme_count = 0;
  spec.gpu_count = 2;
  return spec;
}

using Route = void (HostHandler::*)(HttpContext&);

// The handler keeps references to utils_ and led_, and led_ keeps one to the use case, so these
// are declared before what uses them and destroyed after it. The machine comes first because the
// others run on it.
class HostHandlerTest : public ::testing::Test {
 protected:
  HostHandlerTest() : t_(TwoGpus()) {
    log::New(kLogPath, log::OptNoStderr);
    // The server has to be started before its address is dialled below.
    engine_.Start();
    auto [conn, err] = quorvex::DialEngine(engine_.address(), "");
    // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor does
    // not allow that.
    EXPECT_FALSE(err);
    repo_ = std::make_unique<raid::resource::CommonRepo>(quorvex::NewTolvaAPIClient(conn));
    usecase_ = std::make_unique<usecases::ServiceUsecase>(*repo_, nullptr);
    led_ = std::make_unique<LEDConfOf<usecases::ServiceUsecase>>(*usecase_);
    handler_ = std::make_unique<HostHandler>(utils_, *led_);
    fs::path folder = t_.folder() / "drive_c" / "Windows" / "System32";
    fs::create_directories(folder);
    // Puts the report program where the simulated Windows has its system folder. A file already
    // there is overwritten rather than making the copy fail.
    fs::copy_file(TOLVA_SIM_NVIDIA_SMI, folder / "nvidia-smi",
                  fs::copy_options::overwrite_existing);
  }
  // Calls the method with no layers around it, so an exception from a route reaches the test
  // itself. The default body is an empty JSON object, which asks a list route for everything.
  Json Call(Route route, const std::string& body = "{}") {
    httpserver::Request req{httpserver::http::verb::post, "/api/v1/hosts", 11};
    req.body() = body;
    httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
    (handler_.get()->*route)(c);
    return Json::parse(c.Res().body());
  }
  void Report(const std::string& text) {
    t_.machine().Update([&](nlohmann::json& state) {
      state["nvidia_smi"] = {{"stdout", text}, {"exit_code", 0}};
      return true;
    });
  }

  sim::TestMachine t_;
  quorvex::testing::FakeEngineServer engine_;
  std::unique_ptr<raid::resource::CommonRepo> repo_;
  std::unique_ptr<usecases::ServiceUsecase> usecase_;
  std::unique_ptr<LEDConfOf<usecases::ServiceUsecase>> led_;
  host::WindowsUtilities utils_;
  std::unique_ptr<HostHandler> handler_;
};

TEST_F(HostHandlerTest, GPUsWithoutASerialShowNullAndPage) {
  // The machine's report prints "N/A" as each card's serial number.
  Json all = Call(&HostHandler::GetHostGPUs);
  ASSERT_EQ(all["code"], 0) << all.dump();
  ASSERT_EQ(all["data"].size(), 2u) << all.dump();
  for (const Json& row : all["data"]) {
    EXPECT_TRUE(row["serial"].is_null()) << row.dump();
    EXPECT_TRUE(row["uuid"].is_string()) << row.dump();
    // The report has an architecture for each card, but the answer record has no such key.
    EXPECT_FALSE(row.contains("arch"));
  }
  Report(
      "Attached GPUs : 2\n"
      "GPU 00000000:3B:00.0\n    Product Name : Beta\n    Product Brand : B2\n"
      "    Product Architecture : Hopper\n    Serial Number : 77\n    GPU UUID : GPU-77\n"
      "GPU 00000000:5E:00.0\n    Product Name : Alpha\n    Product Brand : B1\n"
      "    Product Architecture : Ampere\n    Serial Number : 78\n    GPU UUID : GPU-78\n");
  // Descending by name gives Beta, then Alpha. With one row a page, page 2 holds Alpha, while the
  // total still counts both cards.
  Json second =
      Call(&HostHandler::GetHostGPUs,
           R"({"sorting":{"key":"name","ascending":false},"pagination":{"limit":1,"page":2}})");
  ASSERT_EQ(second["data"].size(), 1u);
  EXPECT_EQ(second["data"][0]["name"], "Alpha");
  EXPECT_EQ(second["metadata"]["total_count"], 2);
  // The body is valid JSON but not an object, and is refused with code 201.
  EXPECT_EQ(Call(&HostHandler::GetHostGPUs, "[1]")["code"], 201);
}

// A card whose report ends its block with "GPU UUID : N/A" is listed with a null uuid, and
// the next card keeps its own values.
TEST_F(HostHandlerTest, ACardWithoutAUuidShowsNull) {
  // The missing uuid is on the last line of the first card's block, directly before the second
  // card begins, so a value carried over between cards would show up here.
  Report(
      "Attached GPUs : 2\n"
      "GPU 00000000:3B:00.0\n    Product Name : Beta\n    Product Brand : B2\n"
      "    Product Architecture : Hopper\n    Serial Number : 77\n    GPU UUID : N/A\n"
      "GPU 00000000:5E:00.0\n    Product Name : Alpha\n    Product Brand : B1\n"
      "    Product Architecture : Ampere\n    Serial Number : 78\n    GPU UUID : GPU-78\n");
  Json all = Call(&HostHandler::GetHostGPUs);
  ASSERT_EQ(all["code"], 0) << all.dump();
  ASSERT_EQ(all["data"].size(), 2u) << all.dump();
  // Looked up by name, so the test does not depend on the order of the cards.
  std::map<std::string, Json> byName;
  for (const Json& row : all["data"]) byName[row["name"]] = row;
  EXPECT_TRUE(byName["Beta"]["uuid"].is_null()) << all.dump();
  EXPECT_EQ(byName["Beta"]["serial"], "77");
  EXPECT_EQ(byName["Alpha"]["uuid"], "GPU-78");
  EXPECT_EQ(byName["Alpha"]["serial"], "78");
  EXPECT_EQ(byName["Alpha"]["brand"], "B1");
}

TEST_F(HostHandlerTest, OverviewTellsWhetherTheEngineAnswersItsLedQuery) {
  // The engine refuses the query, yet the overview has to succeed: only led_validated changes.
  engine_.SetError("ConfigDescribe", grpc::StatusCode::UNAVAILABLE, "no");
  Json refused = Call(&HostHandler::GetSystemOverview);
  EXPECT_EQ(refused["code"], 0);
  EXPECT_EQ(refused["data"]["led_validated"], false);
  EXPECT_TRUE(refused["data"].contains("vendor"));
  EXPECT_TRUE(refused["data"].contains("model"));
  // An empty reply is enough, since the handler looks at whether the query failed and not at its
  // content.
  engine_.SetReply("ConfigDescribe", tvapi::ConfigDescribeReply());
  EXPECT_EQ(Call(&HostHandler::GetSystemOverview)["data"]["led_validated"], true);
}

TEST_F(HostHandlerTest, InterfacesLeaveOutLoopbackAndCpuRowsLeaveOutEmptyKeys) {
  Json ifaces = Call(&HostHandler::GetNetIfacesLocal);
  ASSERT_EQ(ifaces["code"], 0) << ifaces.dump();
  const Json& rows = ifaces.at("data");
  for (const Json& row : rows) EXPECT_NE(row.value("name", std::string()), "lo");
  // The handler uses this same lister by default, so the expected count comes from the machine the
  // test runs on. Three interfaces with one loopback, for example, must give a total of 2.
  auto [listed, err] = host::GetNetIfaces();
  ASSERT_FALSE(err);
  size_t loopbacks = 0;
  for (const auto& iface : listed) loopbacks += (iface.Flags & host::FlagLoopback) != 0;
  EXPECT_EQ(ifaces["metadata"]["total_count"], listed.size() - loopbacks);

  // A second handler whose lister fails, to show that the error's own text reaches the browser.
  // Call is bound to handler_, so the request is built by hand below.
  HostHandler failing(utils_, *led_, [] {
    return core::Result<std::vector<host::netIface>>{
        {}, core::MgrError(core::ErrInternal, "adapter list unavailable")};
  });
  httpserver::Request req{httpserver::http::verb::post, "/api/v1/hosts/local/netifaces", 11};
  req.body() = "{}";
  httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
  failing.GetNetIfacesLocal(c);
  EXPECT_EQ(Json::parse(c.Res().body())["metadata"]["err_msg"], "adapter list unavailable");

  // The answer is kept: a range over a member of the temporary would outlive it.
  const Json cpus = Call(&HostHandler::GetCPUInfo);
  for (const Json& row : cpus["data"]) {
    for (const auto& [key, value] : row.items()) {
      // JSON values of different kinds compare unequal, so text is tested against "" and numbers
      // against 0 without checking the type first.
      EXPECT_FALSE(value == "" || value == 0) << key << " is shown though empty";
    }
  }
}

TEST_F(HostHandlerTest, TheProcessListRaisesForTheRecoveryLayer) {
  // Call has no recovery layer, so the raise arrives here as the exception itself and not as an
  // HTTP 500.
  EXPECT_THROW(Call(&HostHandler::GetProcs), log::Panic);
  Json sleep = Call(&HostHandler::GetSleepConfig);
  EXPECT_EQ(sleep["code"], 0);
  // Only the type is checked; the value depends on the machine's power plan.
  EXPECT_TRUE(sleep["data"]["enabled"].is_boolean());
}

}  // namespace
}  // namespace tolvamgr::api::web::hosts

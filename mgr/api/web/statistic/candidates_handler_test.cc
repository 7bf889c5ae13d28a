// The selectors over the real resource stores, filled as the engine's snapshot would fill them.
#include "mgr/api/web/statistic/candidates_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mgr/api/common/httpserver/beast_http_context.h"
#include "mgr/internal/usecases/testing/store_model.h"

namespace tolvamgr::api::web::statistic {
namespace {

using Json = nlohmann::ordered_json;

// One store model feeds the three use cases, and the handler reads through them. Groups and
// virtual drives are stored with the higher Id first, so the expected answers also check the
// sorting.
class CandidatesHandlerTest : public ::testing::Test {
 protected:
  CandidatesHandlerTest() {
    entity::DriveGroupEntity dg0, dg1;
    dg0.Uuid = 0xF000000000000001;  // above the signed range: shown negative
    dg0.Id = 0;
    // Neither uuid nor Id order (31 has Id 4, 30 has Id 3), so an ascending sort by either would
    // break the expected list.
    dg0.PdUuids = {31, 30};
    dg1.Uuid = 200;
    dg1.Id = 1;
    model_->SetDgs({dg1, dg0});
    entity::PhysicalDriveEntity pd30, pd31;
    pd30.Uuid = 30;
    pd30.Id = 3;
    pd31.Uuid = 31;
    pd31.Id = 4;
    model_->SetPds({pd30, pd31});
    entity::VirtualDriveEntity vd1, vd0;
    vd1.Uuid = 51;
    vd1.Id = 1;
    vd1.DgUuid = dg0.Uuid;
    vd0.Uuid = 50;
    vd0.Id = 0;
    vd0.DgUuid = dg0.Uuid;
    model_->SetVds({vd1, vd0});
  }
  // Calls the route method directly on a context built around the body, so URL routing plays no
  // part, and returns the parsed reply.
  Json Call(void (CandidatesHandler::*route)(HttpContext&), const std::string& body) {
    httpserver::Request req{httpserver::http::verb::post, "/api/v1/statistics", 11};
    req.body() = body;
    httpserver::BeastHttpContext c(std::move(req), "127.0.0.1", services::Context::Background());
    (handler_.*route)(c);
    return Json::parse(c.Res().body());
  }

  // Declared ahead of the use cases and the handler because members are built in this order: the
  // use cases take the model, and the handler keeps references to the use cases.
  std::shared_ptr<usecases::testing::StoreModel> model_ =
      std::make_shared<usecases::testing::StoreModel>();
  usecases::DriveGroupUsecase dgs_{model_};
  usecases::VirtualDriveUsecase vds_{model_};
  usecases::PhysicalDriveUsecase pds_{model_};
  CandidatesHandler handler_{dgs_, vds_, pds_};
};

TEST_F(CandidatesHandlerTest, GroupsAndTheirDrives) {
  // The negative decimal is expected in the group list and then sent back in both drive queries,
  // which covers the round trip.
  const std::string dg0 = std::to_string(static_cast<int64_t>(0xF000000000000001));
  // No virtual drive names group 200, hence has_vd is false for DG-1.
  EXPECT_EQ(Call(&CandidatesHandler::QueryDgCandidates, "")["data"],
            Json::parse(R"({"candidates":[{"id":"DG-0","uuid":")" + dg0 +
                        R"(","has_vd":true},{"id":"DG-1","uuid":"200","has_vd":false}]})"));
  EXPECT_EQ(
      Call(&CandidatesHandler::QueryVdCandidates, R"({"dg_uuid":")" + dg0 + "\"}")["data"],
      Json::parse(R"({"dg_uuid":")" + dg0 +
                  R"(","candidates":[{"id":"VD-0","uuid":"50"},{"id":"VD-1","uuid":"51"}]})"));
  EXPECT_EQ(Call(&CandidatesHandler::QueryPdCandidates, R"({"dg_uuid":")" + dg0 + "\"}")["data"],
            Json::parse(R"({"dg_uuid":")" + dg0 +
                        R"(","candidates":[{"id":"PD-4","uuid":"31"},{"id":"PD-3","uuid":"30"}]})"))
      << "in the group's order";

  struct Case {
    std::string body;
    int code;
  };
  // The first text is no number, the second value is no string and the third body is no JSON; 999
  // is well formed but names no group, which has a code of its own.
  for (const Case& k : {Case{R"({"dg_uuid":"abc"})", 201}, Case{R"({"dg_uuid":7})", 201},
                        Case{"not json", 201}, Case{R"({"dg_uuid":"999"})", 1400}}) {
    // Both routes share the group lookup, so they must refuse the same bodies with the same codes.
    for (auto route :
         {&CandidatesHandler::QueryVdCandidates, &CandidatesHandler::QueryPdCandidates}) {
      Json answer = Call(route, k.body);
      EXPECT_EQ(answer["code"], k.code) << k.body;
      if (k.code == 1400) {
        EXPECT_EQ(answer["metadata"]["err_msg"], "");
      }
    }
  }
}

}  // namespace
}  // namespace tolvamgr::api::web::statistic

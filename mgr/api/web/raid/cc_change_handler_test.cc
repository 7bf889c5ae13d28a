/*
 * Sends request bodies to the consistency-check handlers and follows them to their effects.
 * Refused requests are compared by their whole answer and must leave the task count at zero.
 * Accepted ones are followed through the task result, the request the engine received, the stored
 * schedule and the events. Task numbers count up from 1 within a test, so the order of the calls
 * matters.
 */
#include "mgr/api/web/raid/cc_change_handler.h"

#include <gtest/gtest.h>

#include "mgr/api/web/raid/change_test_fixture.h"

namespace tolvamgr::api::web::raid {
namespace {

using testing::CcGroupsSnapshot;
using testing::Event;
using testing::Json;

class ConsistencyCheckChangeTest : public testing::ChangeFixture {
 protected:
  void SetUp() override { Start(CcGroupsSnapshot()); }
};

// One refused call: the handler's name, the raw body and the complete answer expected, code and
// message together.
struct CcCase {
  std::string handler;
  std::string body;
  Json answer;
};

// Several bodies hold two faults to pin down which one wins. In ["999", "1282"] the first group is
// missing, but the second cannot be checked and is answered first, with an empty message.
TEST_F(ConsistencyCheckChangeTest, RefusalsComeInTheirOrderAndQueueNothing) {
  const std::vector<CcCase> cases = {
      {"StartCcManualTask", "", Refusal(201, "invalid request body")},
      {"StartCcManualTask", R"({"dg_uuids":["999","12x"],"policy":"none"})",
       Refusal(201, "failed to parse string: 12x")},
      // The missing groups are named only once every entry was looked up...
      {"StartCcManualTask", R"({"dg_uuids":["999","1280","998"],"policy":"none"})",
       Refusal(200, "failed to find some dgs: 999, 998")},
      // ...but a group that cannot be checked stops the loop at once.
      {"StartCcManualTask", R"({"dg_uuids":["999","1282"],"policy":"none"})", Refusal(201, "")},
      {"StartCcManualTask", R"({"dg_uuids":["1283"],"policy":"none"})", Refusal(201, "")},
      {"StartCcManualTask", R"({"dg_uuids":["1288"],"policy":"none"})", Refusal(201, "")},
      {"StartCcManualTask", R"({"dg_uuids":["1281"],"policy":"auto-fix"})",
       Refusal(201, "invalid cc policy: auto-fix")},
      {"UpdateCcSetting", R"({"mode":1})",
       Refusal(201, "cannot decode number 1 into \"mode\": expected a string")},
      {"UpdateCcSetting", R"({"mode":"yearly","policy":"none"})",
       Refusal(201, "invalid schedule mode")},
      {"UpdateCcSetting", R"({"mode":"specific_time","base_epoch":1766099999,"policy":"none"})",
       Refusal(201, "invalid specific time")},
      {"UpdateCcSetting", R"({"mode":"daily","policy":"auto-fix"})",
       Refusal(201, "invalid policy")},
      {"UpdateCcSetting", R"({"mode":"daily","policy":"none","excluded_dg_uuids":["1280",""]})",
       Refusal(201, "empty input string")},
      {"UpdateCcSetting", R"({"mode":"daily","policy":"none","excluded_dg_uuids":["12x"]})",
       Refusal(201, "failed to parse string: 12x")},
      {"UpdateCcSetting", R"({"mode":"daily","policy":"none","excluded_dg_uuids":["999"]})",
       Refusal(1400, "invalid drive group uuid: 999")},
  };
  for (const CcCase& c : cases) EXPECT_EQ(Call(c.handler, c.body), c.answer) << c.body;
  // Counted once after the whole table, so a task queued by any of the cases would show here.
  EXPECT_EQ(TaskCount(), 0u);
}

// "Auto_Fix" is accepted here although "auto-fix" is refused above: letter case does not matter,
// the underscore does.
TEST_F(ConsistencyCheckChangeTest, AManualStartAndAStopRunAsTasks) {
  EXPECT_EQ(Call("StartCcManualTask", R"({"dg_uuids":["1281","1280"],"policy":"Auto_Fix"})"),
            Submitted(1));
  EXPECT_EQ(Result(1), "Success");
  auto sent = engine_.server.RequestsAs<tvapi::CCStartManualTaskRequest>("CCStartManualTask");
  ASSERT_EQ(sent.size(), 1u);
  // Looks for the enum's name in the printed message, which shows that the policy text reached the
  // engine as the intended value.
  EXPECT_NE(sent[0].DebugString().find("CCP_AUTO_FIX"), std::string::npos) << sent[0].DebugString();
  // An empty body is fine for a stop, whereas the manual start refuses one.
  EXPECT_EQ(Call("StopCcCurrentTask", ""), Submitted(2));
  EXPECT_EQ(Result(2), "Success");
  // Each task leaves one event, in the order the tasks were submitted.
  EXPECT_EQ(Events(), (std::vector<Event>{{1078, {}}, {1080, {}}}));
}

// Three changes are made in a row, and the stored schedules and events are compared at the end, so
// an entry that is lost, repeated or out of order fails the test.
TEST_F(ConsistencyCheckChangeTest, SettingsStorePolicyGroupsAndScheduleInTurn) {
  // A specific time equal to now passes; the engine's own schedule is switched off for it.
  EXPECT_EQ(Call("UpdateCcSetting", R"({"mode":"Specific_Time","base_epoch":1766100000,
                                        "policy":"stop_on_error","excluded_dg_uuids":["1281"]})"),
            Submitted(1));
  EXPECT_EQ(Result(1), "Success");
  // Read before the next change is sent, so exactly one request is expected. The engine gets mode
  // off and epoch 0, while the specific time itself goes to the schedule store checked below.
  auto modes = engine_.server.RequestsAs<tvapi::CCSetScheduleModeRequest>("CCSetScheduleMode");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].mode(), tvapi::CCS_OFF);
  EXPECT_EQ(modes[0].base_epoch(), 0u);
  // Continuously stores epoch 0 whatever was sent; daily keeps an epoch in the past.
  EXPECT_EQ(Call("UpdateCcSetting", R"({"mode":"continuously","base_epoch":5,"policy":"none"})"),
            Submitted(2));
  EXPECT_EQ(Result(2), "Success");
  EXPECT_EQ(Call("UpdateCcSetting", R"({"mode":"daily","base_epoch":5,"policy":"none"})"),
            Submitted(3));
  EXPECT_EQ(Result(3), "Success");
  // The store receives all three modes, not just the specific time, each with the epoch left after
  // the handler's adjustment.
  EXPECT_EQ(schedule_->stored,
            (std::vector<std::pair<core::ConsistencyCheckScheduleMode, uint64_t>>{
                {core::CCS_SPECIFIC_TIME, 1766100000},
                {core::CCS_CONTINUOUSLY, 0},
                {core::CCS_DAILY, 5}}));
  std::vector<uint64_t> codes;
  for (const Event& e : Events()) codes.push_back(e.code);
  // Each change leaves the same three events in the same order, so three changes give the sequence
  // 1084, 1086, 1082 three times. Only the codes are compared, not what else the events carry.
  EXPECT_EQ(codes, (std::vector<uint64_t>{1084, 1086, 1082, 1084, 1086, 1082, 1084, 1086, 1082}));
}

}  // namespace
}  // namespace tolvamgr::api::web::raid

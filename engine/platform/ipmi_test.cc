/*
 * Runs the IPMI functions against a simulated machine whose state, a JSON document, scripts the
 * controller's answers and records the requests it received. Tests set the "bmc" entry, call a
 * function, then compare the recorded requests, the log lines or the returned bytes. The learned
 * server generation outlives a single machine, so the Dell tests reset it around each test and
 * wherever a new answer must be learned.
 */
#include "engine/platform/ipmi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/captured_log.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"

namespace tolva {
namespace {

using nlohmann::json;

// Gives an empty array when nothing has been recorded, so callers can count without checking
// first.
json Received(sim::TestMachine& m) {
  auto state = m.machine().State();
  auto bmc = state->find("bmc");
  if (bmc == state->end() || !bmc->contains("received")) return json::array();
  return (*bmc)["received"];
}

// Replaces the whole entry, including the recorded requests, so counts taken later start from this
// call.
void SetBmc(sim::TestMachine& m, const json& bmc) {
  m.machine().Update([&](json& s) {
    s["bmc"] = bmc;
    return true;
  });
}

TEST(IpmiRawText, Tokenises) {
  struct Case {
    const char* text;
    std::vector<std::vector<int>> sent;  // netfn, cmd, data...
    size_t rejected;
  } cases[] = {
      {"ipmitool raw 0x30 0x55 1 && ipmitool raw 0x6 0x1", {{0x30, 0x55, 1}, {0x06, 0x01}}, 0},
      {"raw 6 1", {{6, 1}}, 0},
      {"rawdata 0x0a 20 0xff", {{0x0a, 20, 0xff}}, 0},
      {"&&&", {}, 1},           // no piece: the text itself is one, empty
      {"0x30", {}, 1},          // fewer than two numbers
      {"0x30 0x55 zz", {}, 1},  // a word that is no number
      {"0x30 256", {}, 1},      // not a byte
      {"0x30 0x", {}, 1},       // "0x" without digits
      {"6 1 & bogus & 0x6 0x2", {{6, 1}, {6, 2}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rejected;
    std::vector<IpmiRawCommand> commands = ipmi_parse_raw_text(c.text, &rejected);
    // Each command is flattened to netfn, cmd and data, so one comparison covers the commands,
    // their order and their bytes.
    std::vector<std::vector<int>> sent;
    for (const IpmiRawCommand& command : commands) {
      std::vector<int> line{command.netfn, command.cmd};
      line.insert(line.end(), command.data.begin(), command.data.end());
      sent.push_back(line);
    }
    EXPECT_EQ(sent, c.sent) << c.text;
    EXPECT_EQ(rejected.size(), c.rejected) << c.text;
  }
}

TEST(IpmiRawText, SendsEachCommandAndReportsFailures) {
  sim::TestMachine m;
  EXPECT_EQ(ipmi_run_raw_text("ipmitool raw 0x30 0x55 1 && ipmitool raw 0x6 0x1"), 0);
  json got = Received(m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            json({{"netfn", 0x30}, {"cmd", 0x55}, {"lun", 0}, {"sa", 0x20}, {"data", {1}}}));
  EXPECT_EQ(got[1]["netfn"], 6);
  EXPECT_EQ(got[1]["cmd"], 1);
  EXPECT_EQ(got[1]["data"], json::array());
  // SendOne closes after each request, so nothing stays open after the text.
  EXPECT_FALSE(ipmi_is_open());

  // Answers are keyed by netfn and cmd in hexadecimal. The controller does reply here, so rc is 0
  // and only the code, 0xC1 = 193, makes the text fail.
  SetBmc(m, {{"answers", {{"06:01", {{"ccode", 0xC1}}}}}});
  CapturedLog log;
  EXPECT_EQ(ipmi_run_raw_text("raw 0x6 0x1"), -1);
  EXPECT_EQ(log.At(spdlog::level::debug),
            std::vector<std::string>{"Send IPMI raw command failed. rc = 0, ccode = 193"});
  // A command that cannot be read is not sent, and the text fails.
  EXPECT_EQ(ipmi_run_raw_text("raw 0x6 nine"), -1);
  // The one request is the "raw 0x6 0x1" sent after SetBmc; the text with "nine" added none.
  EXPECT_EQ(Received(m).size(), 1u);
}

TEST(IpmiCmdraw, BoundsTheResponseByBufferAndAnswer) {
  sim::TestMachine m;
  // `size` is what the answer claims, completion code included, so 5 stands for four data bytes.
  // `buffer` is the length the caller passes in.
  struct Case {
    json answer;
    int buffer;
    int delivered;
  } cases[] = {
      {{{"data", {1, 2, 3, 4}}, {"size", 5}}, 2, 2},  // truncated to the buffer
      {{{"data", {1, 2, 3, 4}}, {"size", 5}}, 8, 4},
      {{{"data", {1}}, {"size", 40}}, 8, 1},           // size beyond the array
      {{{"data", json::array()}, {"size", 0}}, 8, 0},  // no underflow
      {{{"data", {1, 2}}, {"size", 3}}, 0, 0},
  };
  for (const Case& c : cases) {
    SetBmc(m, {{"answers", {{"06:01", c.answer}}}});
    uint8_t response[8];
    // The 0xEE filling tells bytes the call zeroed from bytes it left alone, just as 0xFF in
    // `ccode` shows that the code was really stored.
    std::fill(std::begin(response), std::end(response), 0xEE);
    int length = c.buffer;
    uint8_t ccode = 0xFF;
    EXPECT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, 0x20, 0, nullptr, 0, response, &length, &ccode, false),
              0);
    // ipmi_cmdraw_ms leaves the connection open, so it is closed here and each case opens its own.
    ipmi_close_ms();
    EXPECT_EQ(ccode, 0);
    EXPECT_EQ(length, c.delivered) << c.answer.dump();
    for (int i = 0; i < c.delivered; ++i) EXPECT_EQ(response[i], i + 1);
    for (int i = c.delivered; i < c.buffer; ++i) EXPECT_EQ(response[i], 0) << "zeroed";
  }
}

TEST(IpmiCmdraw, NoControllerFailsToOpen) {
  sim::TestMachine m;
  m.machine().Update([](json& s) {
    // The namespace is there but holds no Microsoft_IPMI class, so opening fails and must leave
    // the connection closed.
    s["wmi"] = {{"ROOT\\WMI", json::object()}};
    return true;
  });
  uint8_t response[4];
  int length = 4;
  uint8_t ccode = 0;
  EXPECT_EQ(ipmi_cmdraw_ms(1, 6, 0, 0x20, 0, nullptr, 0, response, &length, &ccode, false), -1);
  EXPECT_FALSE(ipmi_is_open());
  EXPECT_EQ(ipmi_run_raw_text("6 1"), -1);
}

class DellDriveState : public ::testing::Test {
 protected:
  void SetUp() override { dell_forget_generation(); }
  void TearDown() override { dell_forget_generation(); }
  sim::TestMachine m;
};

TEST_F(DellDriveState, LearnsTheGenerationOnceAndSetsTheBay) {
  // Maps a PCI address to its bay and slot bytes, 2 and 5, which must come back in the state
  // request.
  SetBmc(m, {{"generation", 0x30}, {"drive_bays", {{"0000:41:00.0", {2, 5}}}}});
  EXPECT_EQ(dell_set_drive_state(0x41, 0, 0, 34), 0);
  EXPECT_EQ(dell_set_drive_state(0x41, 0, 0, 2), 0);
  json got = Received(m);
  // Three requests for the first call, two for the second, which already knows the generation.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["data"], json({0x00, 0xDD, 0x02, 0x00}));
  EXPECT_EQ(got[1]["data"], json({0x01, 0x37, 0x06, 0, 0, 0, 0x41, 0x00}));
  json set = {0x00, 0x34, 0x0E, 0, 0, 0, 0x0E, 0, 2, 5, 34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(got[2]["data"], set);
  EXPECT_EQ(got[3]["cmd"], 0xD5);  // no second system-info request
  // The second call's state, 2, has replaced the 34 of the first.
  EXPECT_EQ((*m.machine().State())["bmc"]["drive_states"]["2:5"], 2);
}

TEST_F(DellDriveState, GenerationBytesFollowTheServer) {
  struct Case {
    int generation;
    int ask;
    int set;
  } cases[] = {{0x10, 0x07, 0x04}, {0x21, 0x17, 0x14}, {0x51, 0x37, 0x34}};
  for (const Case& c : cases) {
    // Without this the generation of the previous case would be reused, and only two requests
    // would be sent.
    dell_forget_generation();
    SetBmc(m, {{"generation", c.generation}, {"drive_bays", {{"0000:03:01.2", {0, 1}}}}});
    dell_set_drive_state(3, 1, 2, 10);
    json got = Received(m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["data"][1], c.ask);
    EXPECT_EQ(got[1]["data"][7], (1 << 3) | 2);
    EXPECT_EQ(got[2]["data"][1], c.set);
  }
}

TEST_F(DellDriveState, UnknownGenerationOrBaySendsNoState) {
  // 0x22 is not among the known generations, though it would fall into the highest range of
  // GenerationByte.
  SetBmc(m, {{"generation", 0x22}});
  CapturedLog log;
  dell_set_drive_state(1, 0, 0, 2);
  dell_set_drive_state(1, 0, 0, 2);
  EXPECT_EQ(Received(m).size(), 2u);  // asked again each time, nothing else
  EXPECT_EQ(log.At(spdlog::level::debug),
            (std::vector<std::string>{"Unable to determine Dell Server type",
                                      "Unable to determine Dell Server type"}));

  SetBmc(m, {{"generation", 0x40}});  // no bay known: 0xFF
  dell_set_drive_state(1, 2, 3, 2);
  // The generation and the bay were asked for; with no bay known, the state request is missing.
  EXPECT_EQ(Received(m).size(), 2u);
  EXPECT_EQ(log.At(spdlog::level::err),
            std::vector<std::string>{"Unable to determine bay/slot for device 1:2.3"});

  // A failed or short system-info answer is not read as a generation.
  dell_forget_generation();
  // The sixteen bytes of 0x30 would read as a known generation, so only the completion code can
  // stop them. The next answer succeeds but has two bytes, fewer than the eleven needed.
  SetBmc(m, {{"answers", {{"06:59", {{"ccode", 0xC1}, {"data", std::vector<int>(16, 0x30)}}}}}});
  dell_set_drive_state(1, 0, 0, 2);
  SetBmc(m, {{"answers", {{"06:59", {{"data", {0x30, 0x30}}}}}}});
  dell_set_drive_state(1, 0, 0, 2);
  // Counts from the last SetBmc: the short answer led to no bay request.
  EXPECT_EQ(Received(m).size(), 1u);
}

}  // namespace
}  // namespace tolva

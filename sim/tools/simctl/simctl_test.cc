#include <gtest/gtest.h>

#include <sstream>

#include "sim/machine/test_machine.h"
#include "sim/tools/simctl/verb.h"

namespace sim::simctl {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Simctl(std::vector<std::string> words) {
  words.insert(words.begin(), "simctl");
  std::ostringstream out, err;
  int code = Main(words, out, err);
  return {code, out.str(), err.str()};
}

TEST(Simctl, EveryVerbHasHelpAndBadInputIsRefused) {
  for (const Verb& v : Verbs()) {
    SCOPED_TRACE(v.name);
    std::vector<std::string> words;
    std::istringstream name(v.name);
    for (std::string w; name >> w;) words.push_back(w);
    words.push_back("--help");
    Outcome r = Simctl(words);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: simctl"), std::string::npos);
  }
  EXPECT_EQ(Simctl({}).code, 2);
  EXPECT_EQ(Simctl({"frobnicate"}).code, 2);
  struct Case {
    std::vector<std::string> words;
    const char* error;
  };
  const Case cases[] = {
      {{"create", "--bogus"}, "unknown option --bogus"},
      {{"create", "--nvme"}, "--nvme needs COUNT"},
      {{"create", "--nvme", "x"}, "--nvme wants a number"},
      {{"create", "--size", "100M"}, "--size wants a size of 128M or more"},
      {{"create", "--size=12Q"}, "--size wants a size"},
      {{"create", "--nvme", "4", "--slots", "2"}, "leaves no slot for 4 NVMe SSDs"},
  };
  for (const Case& c : cases) {
    Outcome r = Simctl(c.words);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST(Simctl, CreateThenShow) {
  TestMachine t;  // a place for the new machine's folder
  std::string folder = (t.folder() / "m1").string();
  Outcome created = Simctl({"create", "--nvme", "2", "--size", "1G", "--numa-nodes", "2", folder});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(Simctl({"create", folder}).code, 1);  // never over an existing machine
  Outcome shown = Simctl({"--machine", folder, "show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("NUMA nodes: 2"), std::string::npos);
  EXPECT_NE(shown.out.find("nvme1  slot 2  1024 MiB"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("driver: stornvme"), std::string::npos);
  EXPECT_NE(shown.out.find("TOLVA Virtual NVMe Controller"), std::string::npos);
}

}  // namespace
}  // namespace sim::simctl

/*
 * Checks the version packing and parsing, the fatal bounds check, the build's own release text,
 * the UUID text and the ping answer, mostly through tables of inputs and expected results. The
 * default spdlog logger is the shared state: tests that read or silence log lines replace it with
 * an in-memory one, the death test with one on stderr, and each puts the earlier logger back.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/bug_check.h"
#include "common/ping.h"
#include "common/release_version.h"
#include "common/uuid_text.h"
#include "common/version.h"

namespace tolva {
namespace {

// Spells out the bit layout apart from EncodeVersion and without its bounds checks, so expected
// values do not come from the code under test. For example 1, 2, 6, 185 gives 0x0102000600B9.
constexpr uint64_t Packed(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  return major << 40 | minor << 32 | patch << 16 | build;
}

// Routes the default logger into a string for the duration of a test.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    // The sink holds a reference to stream_, not a copy, so this logger must not outlive the
    // object.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // Level and message only, with no time, so tests can search for fixed text such as "warning
    // Local build number".
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("captured", sink);
    // A new logger starts at info level, which would drop the debug line that one test looks for.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // The destructor body runs before stream_ is destroyed, so the default logger no longer points
  // at it by then.
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string Text() const { return stream_.str(); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream stream_;
};

TEST(VersionTest, EncodeAndText) {
  struct Case {
    uint64_t major, minor, patch, build;
    const char* text;
  } cases[] = {
      {3, 4, 5, 67, "3.4.5-67"},
      {1, 2, 6, 185, "1.2.6-185"},
      {1, 2, 2, 65535, "1.2.2-65535"},
      {0, 0, 0, 0, "0.0.0-0"},
      {255, 255, 65535, 65535, "255.255.65535-65535"},
  };
  for (const Case& c : cases) {
    uint64_t packed = EncodeVersion(c.major, c.minor, c.patch, c.build);
    EXPECT_EQ(packed, Packed(c.major, c.minor, c.patch, c.build)) << c.text;
    // An 8-bit major shifted by 40 ends at bit 47. The clear top bits keep a parsed version
    // non-negative as int64_t, so -1 can only mean failure.
    EXPECT_EQ(packed >> 48, 0u) << c.text;
    EXPECT_EQ(VersionText(packed), c.text);
  }
}

TEST(VersionTest, ParseRunningVersion) {
  struct Case {
    const char* text;
    int64_t packed;
  } cases[] = {
      {"1.2.6-185.ged154bd7.ubw", static_cast<int64_t>(Packed(1, 2, 6, 185))},
      {"3.4.5-67", static_cast<int64_t>(Packed(3, 4, 5, 67))},
      {"1.2.3rc1-7x", static_cast<int64_t>(Packed(1, 2, 3, 7))},
      // The build is the last "-digits": the pattern's fourth group is greedy.
      {"1.2.3-4-5", static_cast<int64_t>(Packed(1, 2, 3, 5))},
      {"1.2.3-4-x", static_cast<int64_t>(Packed(1, 2, 3, 4))},
      {"1.2.3--5", static_cast<int64_t>(Packed(1, 2, 3, 5))},
      {"007.2.3-4", static_cast<int64_t>(Packed(7, 2, 3, 4))},
      {"3.4.5-70000", static_cast<int64_t>(Packed(3, 4, 5, 65535))},
      {"1.2.2-99999999999999999999999", static_cast<int64_t>(Packed(1, 2, 2, 65535))},
      {"1.2.6", -1},
      {"1.2-185", -1},
      {"v1.2.6-185", -1},
      {"1.2.3-", -1},
      {"1.2.3-x", -1},
      {"1..3-4", -1},
      {"1.2.-4", -1},
      {"1.2.3-4\n", -1},  // no line break anywhere
      {"", -1},
  };
  // Catches the error and warning lines that many of these cases log.
  CapturedLog log;
  for (const Case& c : cases) EXPECT_EQ(ParseRunningVersion(c.text), c.packed) << c.text;
}

TEST(VersionTest, ParseLogsClampAndFailure) {
  {
    CapturedLog log;
    // The debug line is written before the clamp, so it still shows 70000. It includes the tag
    // "rc" but not the suffix ".g1".
    ParseRunningVersion("3.4.5rc-70000.g1");
    EXPECT_NE(log.Text().find("debug Tolva running version: 3.4.5rc-70000"), std::string::npos);
    EXPECT_NE(log.Text().find("warning Local build number 70000 detected; Build number set to "
                              "65535"),
              std::string::npos)
        << log.Text();
  }
  {
    CapturedLog log;
    ParseRunningVersion("garbage");
    EXPECT_NE(log.Text().find("error Faile to parse Tolva version string: garbage"),
              std::string::npos)
        << log.Text();
  }
}

TEST(VersionDeathTest, OutOfBoundsEndsTheProcess) {
  // The death statements run in a forked child, which inherits this logger.
  auto previous = spdlog::default_logger();
  // The death test matches its pattern against the child's stderr, so the log line has to go
  // there.
  spdlog::set_default_logger(spdlog::stderr_logger_st("bugcheck"));
  const char* kBugCheck = "BUGCHECK FAILED: tolva_version : [0-9]+";
  // A POSIX parent sees only the low 8 bits of the exit code.
  const auto kExit = testing::ExitedWithCode(kBugCheckExitCode & 0xff);
  // Each case takes the first value past its field's limit, 256 for 8 bits and 65536 for 16. The
  // expected exit code is 999 & 0xff = 231.
  EXPECT_EXIT(EncodeVersion(256, 0, 0, 0), kExit, kBugCheck);
  EXPECT_EXIT(EncodeVersion(0, 256, 0, 0), kExit, kBugCheck);
  EXPECT_EXIT(EncodeVersion(0, 0, 65536, 0), kExit, kBugCheck);
  EXPECT_EXIT(EncodeVersion(0, 0, 0, 65536), kExit, kBugCheck);
  // In a release text only the build is clamped; the other numbers are fatal.
  EXPECT_EXIT(ParseRunningVersion("256.0.0-1"), kExit, kBugCheck);
  EXPECT_EXIT(ParseRunningVersion("1.0.65536-1"), kExit, kBugCheck);
  // The factory registered the logger by name; making a second one with that name, as in a
  // repeated run, would throw unless it is dropped.
  spdlog::drop("bugcheck");
  spdlog::set_default_logger(previous);
}

TEST(ReleaseVersionTest, BuildTextHasTheReleaseForm) {
  // Above 0 rules out both the parse failure (-1) and the version 0.0.0-0.
  EXPECT_GT(ParseRunningVersion(ReleaseVersionText()), 0) << ReleaseVersionText();
  EXPECT_EQ(ProductLine(), "Quorvex");
}

TEST(UuidTextTest, BytesLeastSignificantFirst) {
  struct Case {
    uint64_t low, high;
    const char* text;
  } cases[] = {
      {0x0706050403020100, 0x0f0e0d0c0b0a0908, "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {0, 0, "00000000-0000-0000-0000-000000000000"},
      {0x2000000000000000, 0x4000000000000000, "00000000-0000-0020-0000-000000000040"},
      {0xFEDCBA9876543210, 0x1, "10325476-98ba-dcfe-0100-000000000000"},
  };
  // In the third case the top byte of `low`, 0x20, is byte 7 and so ends the third group.
  for (const Case& c : cases) EXPECT_EQ(ConfigUuidText(c.low, c.high), c.text);
}

TEST(PingTest, AnswerIsSeedXorSharedMask) {
  static_assert(kPingMask != 0, "a zero mask would accept a server that echoes the seed");
  EXPECT_EQ(PingAnswer(0), kPingMask);
  // The mask itself is among the seeds: its answer is 0, which must still turn back into the seed.
  for (uint32_t seed : {1u, 0x12345678u, 0xFFFFFFFFu, kPingMask}) {
    EXPECT_EQ(PingAnswer(seed), seed ^ kPingMask);
    EXPECT_NE(PingAnswer(seed), seed);
    EXPECT_EQ(PingAnswer(PingAnswer(seed)), seed);
  }
}

}  // namespace
}  // namespace tolva

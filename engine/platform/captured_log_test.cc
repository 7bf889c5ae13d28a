#include "engine/platform/captured_log.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Captures begin and end while other threads log through the default logger,
// as a test's service threads do: no thread ever logs through a freed logger
// (the sanitizer tree sees it), and each capture holds what this thread
// logged during its life.
TEST(CapturedLogTest, CapturesComeAndGoWhileOtherThreadsLog) {
  const spdlog::level::level_enum level_before = spdlog::default_logger()->level();
  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  for (int i = 0; i < 2; ++i)
    others.emplace_back([&stop] {
      while (!stop) spdlog::debug("another thread");
    });
  for (int round = 0; round < 2000; ++round) {
    CapturedLog log;
    spdlog::trace("round {}", round);
    std::vector<std::string> traces = log.At(spdlog::level::trace);
    ASSERT_EQ(traces, std::vector<std::string>{"round " + std::to_string(round)});
  }
  stop = true;
  for (std::thread& t : others) t.join();
  EXPECT_EQ(spdlog::default_logger()->level(), level_before);
}

// A capture inside another takes the lines until it ends; then the outer one
// has them again.
TEST(CapturedLogTest, AnInnerCaptureHoldsTheLinesOfItsLife) {
  CapturedLog outer;
  spdlog::info("first");
  {
    CapturedLog inner;
    spdlog::debug("second");
    EXPECT_EQ(inner.Text(), "debug second\n");
  }
  spdlog::warn("third");
  EXPECT_EQ(outer.Text(), "info first\nwarning third\n");
}

}  // namespace

#include "engine/api/bug_check.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tolva {
namespace {

TEST(BugCheckDeathTest, LogsAndExitsWith999) {
  // A POSIX parent sees the low 8 bits of the exit code.
  EXPECT_EXIT(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_st("bugcheck"));
        BugCheck("TolvaAsyncAPIService::Initialize", 42);
      },
      testing::ExitedWithCode(kBugCheckExitCode & 0xFF),
      "BUGCHECK FAILED: TolvaAsyncAPIService::Initialize : 42");
  EXPECT_EQ(kBugCheckExitCode & 0xFF, 231);
}

}  // namespace
}  // namespace tolva

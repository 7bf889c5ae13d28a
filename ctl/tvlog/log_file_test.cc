// The rotated log file on a test machine's C: drive, and the line formats.

#include "ctl/tvlog/log_file.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "ctl/tvlog/logger.h"
#include "sim/machine/test_machine.h"

namespace tolvactl {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogFileTest, RotatesAtTheLimitAndKeepsTheNewestBackups) {
  sim::TestMachine machine;
  {
    LogFile log("C:\\logs\\deep\\tool.log", 10, 2);
    for (int i = 0; i < 5; ++i) log.Write("line " + std::to_string(i) + "\n");
  }
  fs::path folder = machine.folder() / "drive_c" / "logs" / "deep";
  EXPECT_EQ(ReadText(folder / "tool.log"), "line 4\n");
  std::vector<std::string> backups;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name != "tool.log") backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& name : backups) {
    EXPECT_TRUE(
        std::regex_match(name, std::regex(R"(tool-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(\.\d+)?\.log)")))
        << name;
  }
}

TEST(LoggerTest, FileLinesCarryTimeLevelAndName) {
  sim::TestMachine machine;
  tvlog::New();
  tvlog::FileInfof("tolvactl list pd");
  tvlog::FileLog(tvlog::Level::kDebug, "dropped in a release build");
  tvlog::SetThresholds(true, "release");
  tvlog::FileLog(tvlog::Level::kDebug, "kept with verbosity");
  tvlog::Free();
  std::string text = ReadText(machine.folder() / "drive_c" / "Program Files" / "Quorvex" / "logs" /
                              "tolvactl.log");
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] tolvactl\[\d+\] tolvactl list pd
\[.*\] \[DEBUG\] tolvactl\[\d+\] kept with verbosity
)"))) << text;
  EXPECT_EQ(tvlog::ColouredLevelTag(tvlog::Level::kWarn), "\x1b[33m[WARN]\x1b[0m");
}

}  // namespace
}  // namespace tolvactl

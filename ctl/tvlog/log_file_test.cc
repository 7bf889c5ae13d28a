// The rotated log file on a test machine's C: drive, and the line formats.

#include "ctl/tvlog/log_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ctl/tvlog/logger.h"
#include "sim/machine/test_machine.h"

namespace tolvactl {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as written, so the comparison sees the exact bytes.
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
    // tool-YYYY-MM-DDTHH-MM-SS[.n].log
    EXPECT_EQ(name.rfind("tool-", 0), 0u) << name;
    // "tool-" takes 5 characters and the date 10, which puts the T at index 15.
    EXPECT_EQ(name[15], 'T') << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log") << name;
  }
}

TEST(LoggerTest, FileLinesCarryTimeLevelAndName) {
  sim::TestMachine machine;
  tvlog::New();
  tvlog::FileInfof("tolvactl list pd");
  // Both thresholds start at information after New, so this line must not reach the file.
  tvlog::FileLog(tvlog::Level::kDebug, "dropped in a release build");
  tvlog::SetThresholds(true, "release");
  tvlog::FileLog(tvlog::Level::kDebug, "kept with verbosity");
  // Free destroys the LogFile and so closes its handle before the text is read back.
  tvlog::Free();
  std::string text = ReadText(machine.folder() / "drive_c" / "Program Files" / "Quorvex" / "logs" /
                              "tolvactl.log");
  std::istringstream lines(text);
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  // Only the first and third messages were written, so a third line would mean the dropped one got
  // through.
  EXPECT_FALSE(std::getline(lines, rest)) << text;
  // "[YYYY-MM-DD HH:MM:SS.mmm] [INFO] tolvactl[pid] message"
  ASSERT_GT(first.size(), 26u);
  EXPECT_EQ(first[0], '[');
  EXPECT_EQ(first[20], '.');
  // The bracket and 19 characters of date and time put the point at index 20; three digits of
  // milliseconds follow, so the closing bracket is at 24.
  EXPECT_EQ(first.substr(24, 17), "] [INFO] tolvactl");
  EXPECT_NE(first.find("] tolvactl list pd"), std::string::npos) << first;
  EXPECT_NE(second.find(" [DEBUG] tolvactl["), std::string::npos) << second;
  EXPECT_NE(second.find("] kept with verbosity"), std::string::npos) << second;
  EXPECT_EQ(tvlog::ColouredLevelTag(tvlog::Level::kWarn), "\x1b[33m[WARN]\x1b[0m");
}

}  // namespace
}  // namespace tolvactl

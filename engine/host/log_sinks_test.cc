#include "engine/host/log_sinks.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "sim/machine/machine.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RotatingFileSinkTest, RotatesBySizeAndKeepsTheNewestFiles) {
  fs::path dir = fs::temp_directory_path() / ("log_sinks_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  sim::Machine::CreateEmpty(dir);
  sim::Machine::UseFolder(dir);
  {
    // The folder does not exist yet: the sink makes it.
    auto sink = std::make_shared<RotatingFileSink>(L"C:\\logs\\deep\\engine.log", 30, 2);
    spdlog::logger logger("rotation", sink);
    logger.set_pattern("%v");
    for (const char* line : {"line 1 aaaaaaaa", "line 2 bbbbbbbb", "line 3 cccccccc",
                             "line 4 dddddddd", "line 5 eeeeeeee"})
      logger.info(line);
    logger.flush();
  }
  fs::path logs = dir / "drive_c" / "logs" / "deep";
  // 16 bytes a line, 30 bytes a file: one line each, the two before kept.
  EXPECT_EQ(ReadText(logs / "engine.log"), "line 5 eeeeeeee\n");
  EXPECT_EQ(ReadText(logs / "engine.1.log"), "line 4 dddddddd\n");
  EXPECT_EQ(ReadText(logs / "engine.2.log"), "line 3 cccccccc\n");
  EXPECT_FALSE(fs::exists(logs / "engine.3.log"));

  // A new sink appends to the file it finds.
  {
    auto sink = std::make_shared<RotatingFileSink>(L"C:\\logs\\deep\\engine.log", 100, 2);
    spdlog::logger logger("append", sink);
    logger.set_pattern("%v");
    logger.info("line 6 ffffffff");
  }
  EXPECT_EQ(ReadText(logs / "engine.log"), "line 5 eeeeeeee\nline 6 ffffffff\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolva

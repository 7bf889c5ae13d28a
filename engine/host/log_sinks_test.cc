#include "engine/host/log_sinks.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "engine/host/logging.h"
#include "engine/platform/paths.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"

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
  sim::TestMachine machine;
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
  fs::path logs = machine.folder() / "drive_c" / "logs" / "deep";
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
}

// The logs folder refuses every file (as a read-only folder does): the engine
// runs on, its console lines reach the inherited standard output, and the
// missing logs are said on standard error and in the event log.
TEST(LoggingTest, UnwritableLogFolderIsReportedAndStandardOutputKept) {
  sim::TestMachine test_machine;
  sim::Machine& machine = test_machine.machine();
  const fs::path dir = test_machine.folder();
  const std::string kLogs[] = {get_stdout_log_path(), get_server_log_path()};
  for (const std::string& path : kLogs)
    machine.AddFault({"CreateFileW", path, std::nullopt, ERROR_ACCESS_DENIED, false, -1});
  const HANDLE inherited = GetStdHandle(STD_OUTPUT_HANDLE);
  auto previous = spdlog::default_logger();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  {
    StdoutRedirection redirection;
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), inherited);
    SetUpLogging();
    spdlog::info("a console line");
    spdlog::drop("tolva_server");
    spdlog::set_default_logger(previous);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("a console line"), std::string::npos) << out;

  std::ifstream events(dir / "eventlog" / "Application.log");
  std::vector<nlohmann::json> warnings;
  for (std::string line; std::getline(events, line);) {
    nlohmann::json entry = nlohmann::json::parse(line);
    if (entry["type"] == EVENTLOG_WARNING_TYPE) warnings.push_back(entry);
  }
  ASSERT_EQ(warnings.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string said = "Failed to open log file " + kLogs[i] + ": 5";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(warnings[i]["source"], "TolvaServer");
    EXPECT_EQ(warnings[i]["strings"][1].get<std::string>().rfind(said, 0), 0u) << warnings[i];
  }

  // Once the folder takes files again, standard output goes into its log.
  machine.ClearFaults();
  {
    StdoutRedirection redirection;
    HANDLE redirected = GetStdHandle(STD_OUTPUT_HANDLE);
    EXPECT_NE(redirected, inherited);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(redirected, "line\n", 5, &written, nullptr));
    SetStdHandle(STD_OUTPUT_HANDLE, inherited);
  }
  const std::string log = ReadText(machine.drive_c() / "Program Files" / "Quorvex" / "logs" /
                                   "tolva_server.stdout.log");
  EXPECT_EQ(log.rfind("========[", 0), 0u) << log;
  EXPECT_NE(log.find("]========\nline\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolva

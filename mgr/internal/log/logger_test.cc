// The process log and the audit log on a test machine's C: drive.

#include "mgr/internal/log/logger.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mgr/internal/log/audit_logger.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::log {
namespace {

namespace fs = std::filesystem;

constexpr char kLogPath[] = "C:\\Program Files\\Quorvex Management Console\\logs\\tolvamgr.log";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drops the three characters of "C:\" and turns the separators round: "C:\stderr.txt" becomes
// drive_c/stderr.txt in the machine's folder. The drive letter is not looked at, so only paths on
// C: make sense here.
fs::path HostPath(const sim::TestMachine& machine, const std::string& windows_path) {
  std::string rest = windows_path.substr(3);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return machine.folder() / "drive_c" / rest;
}

// Standard error pointed at a file on C: while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const sim::TestMachine& machine)
      : path_(HostPath(machine, "C:\\stderr.txt")) {
    // The old handle must be read before it is replaced, since the destructor puts it back.
    // Redirecting works because WriteStderr looks the handle up for each text. Declare this object
    // after the machine, so that it closes its file while the machine still exists.
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    file_ = CreateFileA("C:\\stderr.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  ~CapturedStderr() {
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    CloseHandle(file_);
  }
  std::string Text() const { return ReadText(path_); }

 private:
  fs::path path_;
  HANDLE saved_;
  HANDLE file_;
};

// The line feed is dropped, and one at the end of the text adds no empty last line, so the size is
// the number of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LevelTagTest, TagsArePaddedToFive) {
  const std::pair<LogLevel, const char*> cases[] = {
      {TraceLevel, "[TRACE]"}, {DebugLevel, "[DEBUG]"}, {InfoLevel, "[INFO ]"},
      {WarnLevel, "[WARN ]"},  {ErrorLevel, "[ERROR]"}, {DPanicLevel, "[DPANIC]"},
      {PanicLevel, "[PANIC]"}, {FatalLevel, "[FATAL]"},
  };
  for (auto [level, tag] : cases) EXPECT_EQ(LevelTag(level), tag);
  // The audit tag for error goes through the same padding: "FAILED" has six characters and stays
  // as it is.
  EXPECT_EQ(formatLevelString(customLevel(ErrorLevel)), "[FAILED]");
  EXPECT_EQ(formatLevelString(customLevel(InfoLevel)), "[INFO ]");
}

TEST(LoggerTest, FileLinesCarryTimeTagNameAndMessage) {
  sim::TestMachine machine;
  CapturedStderr err(machine);
  New(kLogPath, OptNoStderr);
  Tracef("dropped %d", 1);
  Debugf("dropped %d", 2);
  // With no arguments the text is not parsed as a format, so "% d" here is not taken for a verb.
  Infof("[Orchestrator] 100% done");
  Warnf("[Task] %s failed after %3d tries", "create", 7);
  Free();
  auto lines = Lines(ReadText(HostPath(machine, kLogPath)));
  ASSERT_EQ(lines.size(), 2u);
  std::string name = "tolvamgr[" + std::to_string(GetCurrentProcessId()) + "]";
  // "[YYYY-MM-DD hh:mm:ss.mmm] [INFO ] tolvamgr[pid] message"
  ASSERT_GT(lines[0].size(), 26u);
  // The bracket is at 0 and the 23 characters of time fill 1 to 23: the first dash is at 5, the
  // blank before the hour at 11, the point before the milliseconds at 20. The closing bracket is
  // therefore at 24, where the comparisons below start.
  EXPECT_EQ(lines[0][0], '[');
  EXPECT_EQ(lines[0][5], '-');
  EXPECT_EQ(lines[0][11], ' ');
  EXPECT_EQ(lines[0][20], '.');
  EXPECT_EQ(lines[0].substr(24), "] [INFO ] " + name + " [Orchestrator] 100% done");
  EXPECT_EQ(lines[1].substr(24), "] [WARN ] " + name + " [Task] create failed after   7 tries");
  EXPECT_EQ(err.Text(), "");
}

// Arguments are data and stay on their line, whatever verb prints them; the format text and a
// Verbatim argument are the service's own and keep their line breaks.
TEST(LoggerTest, ArgumentsHaveTheirControlCharactersEscaped) {
  // Padding comes before escaping: "%5s" puts four blanks before the one-byte line feed, which
  // then grows to two characters. The explicit length 7 keeps the zero byte inside the string. An
  // argument without a verb is escaped too.
  const std::pair<std::string, std::string> cases[] = {
      {Message("user %s", "a\r\n[INFO ] b"), "user a\\r\\n[INFO ] b"},
      {Message("%v|%5s|%q", "\t\x1b", "\n", "a\nb"), "\\t\\x1b|    \\n|\"a\\nb\""},
      {Message("%s", std::string("nul\0end", 7)), "nul\\x00end"},
      {Message("C:\\Program Files %s", "é\x7f"), "C:\\Program Files é\\x7f"},
      {Message("fault: %s\n %s", "x\ry", Verbatim{" 0# a\n 1# b"}), "fault: x\\ry\n  0# a\n 1# b"},
      {Message("%d", 1, "a\nb"), "1%!(EXTRA string=a\\nb)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Error texts built with the formatter are not log lines: they keep what they were given.
  EXPECT_EQ(Sprintf("%s", "a\nb"), "a\nb");
}

TEST(LoggerTest, PlainLoggerAlsoWritesStandardErrorAndThresholdsAreAtomic) {
  sim::TestMachine machine;
  CapturedStderr err(machine);
  New(kLogPath);
  Warnf("M");
  // Only the console threshold is lowered. The early check passes because one sink wants the line,
  // then each sink decides for itself, so the file ends with "M" alone.
  ConsoleLogLvl.SetLevel(DebugLevel);
  Debugf("console only");
  ConsoleLogLvl.SetLevel(InfoLevel);
  Free();
  EXPECT_EQ(err.Text(), "[WARN ] M\n[DEBUG] console only\n");
  auto lines = Lines(ReadText(HostPath(machine, kLogPath)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("[WARN ] tolvamgr[" + std::to_string(GetCurrentProcessId()) + "] M"));
}

TEST(LoggerTest, PanicPassesAnyThresholdAndRaisesItsMessage) {
  sim::TestMachine machine;
  CapturedStderr err(machine);
  New(kLogPath, OptNoStderr);
  // At this threshold the error line is dropped, yet the panic line is written, because levels
  // from panic up pass any threshold.
  FileLogLvl.SetLevel(FatalLevel);
  Errorf("dropped");
  try {
    Panicf("[Service:%s] service already running", "Root");
    FAIL() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "[Service:Root] service already running");
  }
  // Read without calling Free: a panic line is flushed as it is written.
  auto lines = Lines(ReadText(HostPath(machine, kLogPath)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[PANIC] tolvamgr["), std::string::npos) << lines[0];
  try {
    // Any value but OptNoStderr is refused, and its number appears in the message.
    New(kLogPath, static_cast<Opt>(5));
    FAIL() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "unknown log option: 5");
  }
}

TEST(LoggerTest, RotatedProcessLogKeepsSevenBackups) {
  sim::TestMachine machine;
  const Opt quiet[] = {OptNoStderr};
  // With a four-digit process id a line has 254 bytes: 26 for the time, 8 for the tag, 15 for the
  // name, 4 for the number, 200 of filler and the line feed. Four lines (1016 bytes) fit in 1024
  // and a fifth does not, so 100 lines fill 25 files, far more than the seven backups kept.
  NewWithRotation(kLogPath, RotationSettings{1024, 7}, quiet);
  std::string filler(200, 'x');
  for (int i = 0; i < 100; ++i) Infof("%03d %s", i, filler);
  Free();
  fs::path folder = HostPath(machine, kLogPath).parent_path();
  std::vector<std::string> backups;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    EXPECT_LE(fs::file_size(entry.path()), 1024u) << name;
    if (name != "tolvamgr.log") backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 7u);
  // The check below takes the last name as the newest backup, so it relies on the names sorting by
  // age.
  std::sort(backups.begin(), backups.end());
  // The newest backup holds the lines just before those of the live file.
  std::string live = ReadText(folder / "tolvamgr.log");
  EXPECT_NE(live.find(" 099 "), std::string::npos);
  std::string newest = ReadText(folder / backups.back());
  EXPECT_EQ(Lines(newest).size(), 4u);
}

TEST(AuditLoggerTest, LinesCarryActionStateAndCompactParams) {
  nlohmann::ordered_json params;
  // An ordered_json keeps the order of insertion, so the expected text lists the keys as they are
  // set here.
  params["dg_id"] = 1;
  params["name"] = "<a&b>";
  params["pds"] = {3, 4};
  EXPECT_EQ(AuditLogger::Line("2024-05-02 14:03:11.042", InfoLevel, "CreateVD", "init", params),
            "2024-05-02 14:03:11.042 [INFO ] CreateVD {\"task_state\": \"init\", \"params\": "
            "{\"dg_id\":1,\"name\":\"<a&b>\",\"pds\":[3,4]}}\n");
  // The nullptr becomes a JSON null, the form used for a task without an action record.
  EXPECT_EQ(AuditLogger::Line("T", ErrorLevel, "DeleteDG", "failed", nullptr),
            "T [FAILED] DeleteDG {\"task_state\": \"failed\", \"params\": null}\n");

  sim::TestMachine machine;
  const std::string path =
      "C:\\Program Files\\Quorvex Management Console\\logs\\tolvamgr_audit.log";
  auto [audit, err] = NewAuditLogger(path);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(HostPath(machine, path)));  // opened on the first write
  audit.Info("CreateVD", "init", params);
  audit.Failed("CreateVD", "failed", params);
  EXPECT_EQ(audit.Sync(), "");
  auto lines = Lines(ReadText(HostPath(machine, path)));
  ASSERT_EQ(lines.size(), 2u);
  // Audit lines have no bracket before the time, so its 23 characters fill 0 to 22 and the tag
  // starts after the blank at 23. Both expected pieces are 18 characters long.
  EXPECT_EQ(lines[0].substr(23, 18), " [INFO ] CreateVD ");
  EXPECT_EQ(lines[1].substr(23, 18), " [FAILED] CreateVD");
}

// Starts this test binary again to run only the DISABLED_ test `name`, on the machine in
// `folder`.
pid_t SpawnChildTest(const std::string& name, const fs::path& folder) {
  // The link names the running binary, so the child is the same build. The strings must outlive
  // the posix_spawn call, since argv and envp hold only pointers into them.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string env = "SIM_WIN32_TEST_CHILD_MACHINE=" + folder.string();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + name;
  // Without this flag the child would skip the test, whose DISABLED_ prefix keeps it out of
  // ordinary runs.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid;
  return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

// The child half: logs a fatal line while a clean-up is pending on its stack.
TEST(FatalChild, DISABLED_LogsAndExits) {
  const char* folder = std::getenv("SIM_WIN32_TEST_CHILD_MACHINE");
  // Someone who runs the disabled tests by hand has no parent machine to join, so the test skips
  // itself.
  if (folder == nullptr) GTEST_SKIP();
  sim::Machine::UseFolder(folder);
  New(kLogPath, OptNoStderr);
  // The destructor would add a second log line if the stack were unwound; the parent's count of
  // one line shows that it did not run.
  struct Cleanup {
    ~Cleanup() { Infof("clean-up ran"); }
  } cleanup;
  Fatalf("[Start] cannot open %s", "tolva_mgr.db");
}

TEST(LoggerTest, FatalExitsWithOneAfterItsLineIsInTheFile) {
  sim::TestMachine machine;
  pid_t child = SpawnChildTest("FatalChild.DISABLED_LogsAndExits", machine.folder());
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a regular exit from death by a signal; only then does the exit code mean anything.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  auto lines = Lines(ReadText(HostPath(machine, kLogPath)));
  // The child never calls Free, so this line is in the file only because fatal lines are flushed
  // on writing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[FATAL] tolvamgr[" + std::to_string(child) +
                                 "] [Start] cannot open tolva_mgr.db"))
      << lines[0];
}

}  // namespace
}  // namespace tolvamgr::log

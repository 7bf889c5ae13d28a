/*
 * Checks os_exec with a real helper program and the Windows build check with versions written into
 * the simulated machine's state.
 */
#include "engine/platform/os_exec.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"

namespace tolva {
namespace {

using nlohmann::json;

// The helper program prints its third argument and a line feed, then exits
// with the second.
std::string Helper(const std::string& args) {
  // The quotes keep a path with blanks in it together as the program name.
  return std::string("\"") + SIM_TEST_SERVICE_PATH + "\" " + args;
}

TEST(OsExec, CollectsTheWholeOutput) {
  sim::TestMachine machine;
  std::string out = "stale";
  // With the line feed this makes 100 bytes, more than one 64-byte read of os_exec, so the pieces
  // must be joined in order.
  std::string text(99, 'x');
  text[50] = 'y';
  ASSERT_EQ(os_exec(Helper("exit 3 " + text), &out), 0);  // the exit code is not looked at
  EXPECT_EQ(out, text + "\n");
  ASSERT_EQ(os_exec(Helper("exit 0"), &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(os_exec("C:\\Program Files\\Nowhere\\missing.exe -v", &out), -40);
}

TEST(WindowsBuild, FromKernel32ProductVersion) {
  sim::TestMachine machine;
  struct Case {
    const char* version;
    bool later;
  } cases[] = {{"10.0.26100.1", true},
               {"10.0.26100.0", true},
               {"10.0.22631.4169", false},
               {"10.0.26099.65535", false},
               {"10.0.27000.1", true}};
  // 26099.65535 is the highest version below the limit and 26100.0 the lowest at it.
  for (const Case& c : cases) {
    machine.machine().Update([&](json& s) {
      s["file_versions"]["C:\\Windows\\System32\\kernel32.dll"] = c.version;
      return true;
    });
    EXPECT_EQ(is_windows_build_26100_or_later(), c.later) << c.version;
  }
  // Without a version to read the answer must be false, even though the last case was true.
  machine.machine().Update([](json& s) {
    s.erase("file_versions");
    return true;
  });
  EXPECT_FALSE(is_windows_build_26100_or_later());
}

}  // namespace
}  // namespace tolva

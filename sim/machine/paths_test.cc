/*
 * Checks the mapping in both directions. The first test runs a table of path forms against a fixed
 * root and compares only the result field that belongs to the kind. The second builds real folders
 * in a test machine, because matching without regard to case depends on what is on disk.
 */
#include "sim/machine/paths.h"

#include <gtest/gtest.h>

#include "sim/machine/test_machine.h"

namespace sim {
namespace {

TEST(MapWindowsPath, FilesDevicesAndRefusals) {
  // The expected paths assume no such folder on the host: with nothing to match, components keep
  // the spelling they were given.
  const std::filesystem::path c = "/m/drive_c";
  struct Case {
    const char* path;
    MappedPath::Kind kind;
    // The full host path for a file, the name after the prefix for a device, and empty for a
    // refusal, which is judged by its error.
    const char* host_or_device;
    uint32_t error;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Quorvex\\conf\\tolva.conf", MappedPath::Kind::kFile,
       "/m/drive_c/Program Files/Quorvex/conf/tolva.conf", 0},
      {"c:/Program Files/Quorvex/l10n/en-us.json", MappedPath::Kind::kFile,
       "/m/drive_c/Program Files/Quorvex/l10n/en-us.json", 0},
      {"C:\\a\\.\\b\\..\\c", MappedPath::Kind::kFile, "/m/drive_c/a/c", 0},
      {"C:\\..\\..\\x", MappedPath::Kind::kFile, "/m/drive_c/x", 0},
      {"\\Windows\\INF", MappedPath::Kind::kFile, "/m/drive_c/Windows/INF", 0},
      {"\\\\?\\C:\\long\\path", MappedPath::Kind::kFile, "/m/drive_c/long/path", 0},
      {"/tmp/host/file", MappedPath::Kind::kFile, "/tmp/host/file", 0},
      {"NUL", MappedPath::Kind::kFile, "/dev/null", 0},
      {"\\\\.\\PhysicalDrive3", MappedPath::Kind::kDevice, "PhysicalDrive3", 0},
      {"\\\\?\\pci#ven_7e57#x#{2accfe60-c130-11d2-b082-00a0c91efb8b}", MappedPath::Kind::kDevice,
       "pci#ven_7e57#x#{2accfe60-c130-11d2-b082-00a0c91efb8b}", 0},
      {"\\\\.\\C:", MappedPath::Kind::kDevice, "C:", 0},
      {"D:\\data", MappedPath::Kind::kRefused, "", 3},
      {"\\\\server\\share\\x", MappedPath::Kind::kRefused, "", 53},
      {"", MappedPath::Kind::kRefused, "", 3},
  };
  for (const Case& t : cases) {
    // Names the failing row, since all rows share the same checks.
    SCOPED_TRACE(t.path);
    MappedPath m = MapWindowsPath(t.path, c);
    EXPECT_EQ(m.kind, t.kind);
    if (t.kind == MappedPath::Kind::kFile) {
      EXPECT_EQ(m.host, t.host_or_device);
    } else if (t.kind == MappedPath::Kind::kDevice) {
      EXPECT_EQ(m.device_name, t.host_or_device);
    } else {
      EXPECT_EQ(m.error, t.error);
    }
  }
}

TEST(MapWindowsPath, MatchesExistingComponentsWithoutRegardToCase) {
  TestMachine t;
  std::filesystem::path c = t.machine().drive_c();
  std::filesystem::create_directories(c / "Program Files" / "Quorvex");
  // The first two components take the spelling on disk; "New" and "file.txt" do not exist and keep
  // theirs.
  MappedPath m = MapWindowsPath("C:\\PROGRAM FILES\\quorvex\\New\\file.txt", c);
  EXPECT_EQ(m.host, c / "Program Files" / "Quorvex" / "New" / "file.txt");
  // The way back works on the text alone, so neither file has to exist.
  EXPECT_EQ(HostToWindowsPath(c / "Program Files" / "x.exe", c), "C:\\Program Files\\x.exe");
  EXPECT_EQ(HostToWindowsPath("/usr/bin/x", c), "/usr/bin/x");
}

}  // namespace
}  // namespace sim

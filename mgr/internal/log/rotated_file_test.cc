// The rotated file writer: limits, backup names, appending and the kept backups.

#include "mgr/internal/log/rotated_file.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "sim/machine/test_machine.h"

namespace tolvamgr::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A set makes the comparison independent of the order in which the folder is listed.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(RotatedFileTest, BackupNamesCarryTheUtcTimeWithMilliseconds) {
  auto when = system_clock::time_point(milliseconds(1714651391042));  // 2024-05-02 12:03:11.042 UTC
  EXPECT_EQ(RotatedFile::BackupName("C:\\logs\\tolvamgr.log", when),
            "C:\\logs\\tolvamgr-2024-05-02T12-03-11.042.log");
  // The dot in the folder name must not be taken for the start of an extension.
  EXPECT_EQ(RotatedFile::BackupName("C:\\logs.d\\plain", when),
            "C:\\logs.d\\plain-2024-05-02T12-03-11.042");
}

TEST(RotatedFileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  sim::TestMachine machine;
  auto now = system_clock::time_point(milliseconds(1714651391042));
  fs::path folder = machine.folder() / "drive_c" / "l";
  {
    // The folder is created; an existing file is appended to.
    RotatedFile file("C:\\l\\a.log", RotationSettings{10, 7}, [&] { return now; });
    EXPECT_EQ(file.Write("12345"), "");
  }
  RotatedFile file("C:\\l\\a.log", RotationSettings{10, 7}, [&] { return now; });
  // A new writer finds 5 bytes and adds 4. The total of 9 is within 10, so it appends.
  EXPECT_EQ(file.Write("6789"), "");
  EXPECT_EQ(ReadWholeFile(folder / "a.log"), "123456789");
  EXPECT_EQ(file.Write("ab"), "");  // 11 > 10: rotate first
  EXPECT_EQ(ReadWholeFile(folder / "a.log"), "ab");
  EXPECT_EQ(ReadWholeFile(folder / "a-2024-05-02T12-03-11.042.log"), "123456789");
  // A second rotation in the same millisecond takes the next one instead of overwriting.
  EXPECT_EQ(file.Write("cdefghijk"), "");
  EXPECT_EQ(ReadWholeFile(folder / "a-2024-05-02T12-03-11.043.log"), "ab");
  // Refused before any rotation, so the next check still finds the previous content.
  EXPECT_EQ(file.Write("01234567890"), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(ReadWholeFile(folder / "a.log"), "cdefghijk");
}

TEST(RotatedFileTest, ReopeningAFullFileRotatesItFirst) {
  sim::TestMachine machine;
  fs::path folder = machine.folder() / "drive_c" / "l";
  fs::create_directories(folder);
  std::ofstream(folder / "a.log") << "0123456789";
  RotatedFile file("C:\\l\\a.log", RotationSettings{10, 7});
  // 10 + 1 exceeds 10, so OpenLocked rotates the file before the first byte is written.
  EXPECT_EQ(file.Write("x"), "");
  EXPECT_EQ(ReadWholeFile(folder / "a.log"), "x");
  // The real clock stamps this backup, so the test counts names instead of comparing them.
  EXPECT_EQ(Names(folder).size(), 2u);
}

TEST(RotatedFileTest, OnlyTheNewestBackupsRemain) {
  sim::TestMachine machine;
  auto now = system_clock::time_point(milliseconds(1714651391042));
  fs::path folder = machine.folder() / "drive_c" / "l";
  fs::create_directories(folder);
  std::ofstream(folder / "other-file.log") << "not a backup";
  // RotateLocked reads the clock once per rotation, so each backup gets its own second, beginning
  // at 12:03:12.
  RotatedFile file("C:\\l\\a.log", RotationSettings{4, 3}, [&] {
    now += std::chrono::seconds(1);
    return now;
  });
  // Each 4-byte write fills the file, so ten writes cause nine rotations, stamped from second 12
  // to 20. The newest three are 18, 19 and 20.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(file.Write(std::to_string(1000 + i)), "");
  // Deletion happens on the cleaner thread; without this wait the listing could still show older
  // backups.
  file.Sync();
  std::set<std::string> names = Names(folder);
  EXPECT_EQ(names, (std::set<std::string>{
                       "a.log", "other-file.log", "a-2024-05-02T12-03-18.042.log",
                       "a-2024-05-02T12-03-19.042.log", "a-2024-05-02T12-03-20.042.log"}));
  // The ninth rotation moved the ninth text aside; "1009" is still in a.log.
  EXPECT_EQ(ReadWholeFile(folder / "a-2024-05-02T12-03-20.042.log"), "1008");
}

}  // namespace
}  // namespace tolvamgr::log

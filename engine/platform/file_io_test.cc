/*
 * Checks the file helpers against a simulated Windows machine whose C: drive is a folder on the
 * host. Tests hand a helper a Windows path and mostly judge the result through the matching host
 * path with the standard library, so a write is not vouched for by the helpers' own read. Failures
 * are expected as negative numbers: an injected Windows error 112 comes back as -112. The fixture
 * sets up a machine folder for each test and deletes it afterwards.
 */
#include "engine/platform/file_io.h"

#include <unistd.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/platform/paths.h"
#include "sim/machine/machine.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("file_io_test_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder name joins process id and test name, so test processes running side by side do
    // not share one. A folder left behind under a reused process id is removed before the machine
    // is created in its place.
    fs::remove_all(dir_);
    sim::Machine::CreateEmpty(dir_);
    sim::Machine::UseFolder(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A Windows path on the machine's C: drive and its host path.
  std::string WinPath(const std::string& name) const { return "C:\\data\\" + name; }
  fs::path HostPath(const std::string& name) const { return dir_ / "drive_c" / "data" / name; }
  // Reads the file in binary, so line ends and zero bytes compare exactly. A file that cannot be
  // opened also yields an empty string, so comparing with "" would not prove that the file exists.
  std::string Content(const std::string& name) const {
    std::ifstream in(HostPath(name), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  void Put(const std::string& name, const std::string& bytes) {
    fs::create_directories(HostPath(name).parent_path());
    std::ofstream(HostPath(name), std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST_F(FileIoTest, InstallPaths) {
  EXPECT_EQ(get_config_path(), "C:\\Program Files\\Quorvex\\conf\\tolva.conf");
  EXPECT_EQ(get_event_db_path(), "C:\\Program Files\\Quorvex\\conf\\event.db");
  EXPECT_EQ(get_server_config_path(), "C:\\Program Files\\Quorvex\\conf\\tolvaserver.conf");
  EXPECT_EQ(get_log_dir(), "C:\\Program Files\\Quorvex\\logs\\");
  EXPECT_EQ(get_stdout_log_path(), "C:\\Program Files\\Quorvex\\logs\\tolva_server.stdout.log");
  EXPECT_EQ(get_led_vendor_file(), "C:\\Program Files\\Quorvex\\led_conf\\vendor.yaml");
}

TEST_F(FileIoTest, ReadWholeFile) {
  std::string big(10000, 'b');
  Put("big", big);
  Put("trim", " x \r\n");
  Put("blanks", "   ");
  std::string text;
  ASSERT_EQ(read_file(WinPath("big"), &text, false), 0);
  EXPECT_EQ(text, big);
  ASSERT_EQ(read_file(WinPath("trim"), &text, true), 0);
  // Trimming takes the trailing blank, CR and LF but keeps the leading blank.
  EXPECT_EQ(text, " x");
  ASSERT_EQ(read_file(WinPath("blanks"), &text, true), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(read_file(WinPath("absent"), &text, false), -2);
}

TEST_F(FileIoTest, WritesKeepAttributesAndReplaceLeavesNoTemporary) {
  // No Put has run in this test yet, so this call also provides C:\data for the writes below.
  ASSERT_EQ(create_parent_dirs(WinPath("sub\\deeper\\file")), 0);
  EXPECT_TRUE(fs::is_directory(HostPath("sub/deeper")));

  ASSERT_EQ(write_file(WinPath("hidden"), "one"), 0);
  // Windows refuses CREATE_ALWAYS on a hidden file unless the hidden attribute is passed again, so
  // the second write meets a case the first one does not.
  ASSERT_TRUE(SetFileAttributesA(WinPath("hidden").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(write_file(WinPath("hidden"), "two"), 0);
  EXPECT_EQ(Content("hidden"), "two");
  EXPECT_TRUE(GetFileAttributesA(WinPath("hidden").c_str()) & FILE_ATTRIBUTE_HIDDEN);

  ASSERT_EQ(replace_file(WinPath("hidden"), "three"), 0);
  EXPECT_EQ(Content("hidden"), "three");
  EXPECT_TRUE(GetFileAttributesA(WinPath("hidden").c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(fs::exists(HostPath("hidden.tmp")));
  EXPECT_LT(write_file("C:\\missing\\folder\\file", "x"), 0);

  Put("zeros", std::string(20000, 'z'));
  ASSERT_EQ(write_file_at(WinPath("zeros"), 8192, 5000), 0);
  std::string zeros = Content("zeros");
  // The zeros also end the file: 8192 + 5000 = 13192, and the rest of the old 20000 bytes is gone.
  EXPECT_EQ(zeros.size(), 13192u);
  EXPECT_EQ(zeros.substr(8192), std::string(5000, '\0'));
}

TEST_F(FileIoTest, RawTransfersUseWholeBlocks) {
  std::string before;
  for (int i = 0; i < 16384; ++i) before.push_back(static_cast<char>('a' + i % 26));
  Put("disk", before);
  std::string data(512, 'w');
  ASSERT_EQ(raw_io(WinPath("disk"), data.data(), 4096, 512, false), 0);
  std::string disk = Content("disk");
  EXPECT_EQ(disk.size(), before.size());
  EXPECT_EQ(disk.substr(4096, 512), data);
  EXPECT_EQ(disk.substr(4608), before.substr(4608));  // the rest of the block survives
  EXPECT_EQ(disk.substr(0, 4096), before.substr(0, 4096));

  std::string back(512, '?');
  ASSERT_EQ(raw_io(WinPath("disk"), back.data(), 4096, 512, true), 0);
  EXPECT_EQ(back, data);
  ASSERT_EQ(raw_io(WinPath("disk"), back.data(), 0, 512, true), 0);
  EXPECT_EQ(back, before.substr(0, 512));

  // A transfer past the end is a failure, not a short success; a short write
  // whose block cannot be read whole writes nothing.
  std::string large(8192, 'l');
  // 12288 + 8192 = 20480 lies past the 16384-byte end, although the first 4096 bytes could be
  // read.
  EXPECT_EQ(raw_io(WinPath("disk"), large.data(), 12288, 8192, true), -5);
  // These 512 bytes would fit, as 14336 + 512 = 14848, but only 2048 bytes are left from that
  // offset on, too few for the whole block.
  EXPECT_EQ(raw_io(WinPath("disk"), data.data(), 14336, 512, false), -5);
  EXPECT_EQ(raw_io(WinPath("disk"), data.data(), 14336, 512, true), -5);
  EXPECT_EQ(Content("disk"), disk);
  EXPECT_EQ(raw_io(WinPath("absent"), back.data(), 0, 512, true), -13);

  // A failing block write is reported, whatever the read before it did.
  sim::Machine::Current().AddFault({"WriteFile", "", std::nullopt, 5, false, 1});
  // The block at offset 0 can be read whole, so control gets as far as the failing write.
  EXPECT_EQ(raw_io(WinPath("disk"), data.data(), 0, 512, false), -5);
  EXPECT_EQ(Content("disk"), disk);
}

// Offsets past 4 GiB reach their place: no part of the position is lost to a
// 32-bit field on the way (the file is sparse, so this costs no disk).
TEST_F(FileIoTest, RawTransfersPastFourGibibytes) {
  Put("big", "");
  constexpr uint64_t kSize = 6ull << 30;
  constexpr uint64_t kAt = (5ull << 30) + 4096;
  fs::resize_file(HostPath("big"), kSize);
  std::string data(1024, 'h');
  ASSERT_EQ(raw_io(WinPath("big"), data.data(), kAt + 512, data.size(), false), 0);

  std::ifstream in(HostPath("big"), std::ios::binary);
  // The '?' filling makes bytes that were not read show up in the comparison.
  std::string on_disk(2048, '?');
  in.seekg(static_cast<std::streamoff>(kAt));
  in.read(on_disk.data(), static_cast<std::streamsize>(on_disk.size()));
  EXPECT_EQ(on_disk, std::string(512, '\0') + data + std::string(512, '\0'));
  EXPECT_EQ(fs::file_size(HostPath("big")), kSize);

  std::string back(data.size(), '?');
  ASSERT_EQ(raw_io(WinPath("big"), back.data(), kAt + 512, back.size(), true), 0);
  EXPECT_EQ(back, data);
  // The same bytes 4 GiB lower are still zero.
  ASSERT_EQ(raw_io(WinPath("big"), back.data(), kAt + 512 - (4ull << 30), back.size(), true), 0);
  // The buffer still held the 'h' bytes of the read before, so zeros here prove that this read
  // filled it.
  EXPECT_EQ(back, std::string(data.size(), '\0'));
}

TEST_F(FileIoTest, FailedWriteLeavesTheOldFile) {
  Put("settings", "old");
  sim::Machine::Current().AddFault({"WriteFile", "", std::nullopt, 112, false, 1});
  EXPECT_EQ(write_file(WinPath("settings"), "new content"), -112);
  EXPECT_EQ(Content("settings"), "old");
  EXPECT_FALSE(fs::exists(HostPath("settings.tmp")));
  // The fault was used up by the first attempt, so the same write now goes through.
  EXPECT_EQ(write_file(WinPath("settings"), "new content"), 0);
  EXPECT_EQ(Content("settings"), "new content");
}

}  // namespace
}  // namespace tolva

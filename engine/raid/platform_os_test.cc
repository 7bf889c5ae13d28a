// The production storage and process calls of drives and virtual drives on
// the simulated machine: the rule for block-device paths, and calls that go
// through to the machine's disks, files and processes.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/captured_log.h"
#include "engine/platform/disk_fixture.h"
#include "engine/raid/block_path_policy.h"
#include "engine/raid/platform_drive_os.h"
#include "engine/raid/platform_virtual_drive_os.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Has no trailing backslash: the tests append "\\name" for files inside it, or "2\\name" for a
// sibling folder.
constexpr char kFolder[] = "C:\\Program Files\\Quorvex\\blk_files";

// gtest builds this fixture anew for each test, so the constructor adds the spare disk before
// every test body runs.
class PlatformOsTest : public ::testing::Test {
 protected:
  // A SCSI disk with an NAA id and no volume: disk 9, 8 GiB.
  PlatformOsTest() {
    // The same id goes into the device entry and into the "device" field of the disk entry below,
    // which ties the two together; change both or neither.
    const std::string id = "SCSI\\DISK&VEN_SAS&PROD_SPARE\\4&cc&0&000300";
    sim::Device d;
    d.instance_id = id;
    d.class_guid = sim::kClassDiskDrive;
    d.kind = "disk";
    d.disk_number = 9;
    d.driver = {"Disk drive", "disk.inf", "disk", "10.0.26100.1", "Microsoft"};
    d.properties["FriendlyName"] = "SAS SPARE DISK";
    // Repeats the instance id in lower case with '#' for each backslash, followed by the interface
    // class, as Windows writes device interface paths.
    spare_path_ =
        "\\\\?\\scsi#disk&ven_sas&prod_spare#4&cc&0&000300#"
        "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    d.interfaces.push_back({sim::kInterfaceDisk, spare_path_, true});
    f_.m().AddDevice(d);
    f_.m().Update([&](nlohmann::json& s) {
      s["disks"].push_back({{"device", id},
                            {"size_bytes", uint64_t{8} << 30},
                            {"product_id", "SAS SPARE DISK"},
                            {"identifiers",
                             {{{"code_set", 1},
                               {"type", 3},
                               {"association", 0},
                               {"hex", "600A0B800011223344556677889900BB"}}}}});
      return true;
    });
  }

  // A file of `size` bytes at a "C:\..." path of the machine.
  void MakeFile(const std::string& windows_path, uint64_t size) {
    // Drops the three characters of "C:\", so the path must be absolute. "C:\Program
    // Files\Quorvex\blk_files\d0.img" becomes "Program Files/Quorvex/blk_files/d0.img" below the
    // host folder that stands for the drive.
    std::string rest = windows_path.substr(3);
    for (char& c : rest) c = c == '\\' ? '/' : c;
    fs::path host = f_.m().drive_c() / rest;
    fs::create_directories(host.parent_path());
    { std::ofstream(host, std::ios::binary); }
    // resize_file needs an existing file, which the stream above creates and closes at the end of
    // its block. The added bytes read as zeros.
    fs::resize_file(host, size);
  }

  disk_fixture::DiskMachine f_;
  std::string spare_path_;
};

TEST_F(PlatformOsTest, BlockPathsReachOnlyDriveFilesAndUnusedDisks) {
  MakeFile(std::string(kFolder) + "\\d0.img", 1 << 20);
  MakeFile("C:\\Program Files\\Quorvex\\conf\\tolva.conf", 1 << 20);
  // Rows with mixed case, forward slashes and dot segments are allowed because they still resolve
  // into the folder. "blk_files2" shares the folder's leading characters, so a plain prefix
  // comparison would wrongly admit it. Device names, a stream suffix and a trailing dot are
  // refused although their text lies inside the folder, as Windows does not take them as plain
  // file names. The last row names the same d0.img as the first, but its "\\?\" form is judged as
  // a disk path and refused.
  struct Case {
    std::string path;
    bool allowed;
    const char* why;  // the refusal's log text
  } cases[] = {
      {std::string(kFolder) + "\\d0.img", true, nullptr},
      {"c:/program files/QUORVEX/blk_files/./sub/../d0.img", true, nullptr},
      {"C:\\Program Files\\Quorvex\\conf\\tolva.conf", false, "outside"},
      {std::string(kFolder) + "\\..\\conf\\tolva.conf", false, "outside"},
      {std::string(kFolder) + "\\..\\..\\..\\..\\..\\Windows\\x", false, "outside"},
      {std::string(kFolder) + "2\\d0.img", false, "outside"},
      {kFolder, false, "outside"},
      {"blk_files\\d0.img", false, "outside"},
      {"\\Program Files\\Quorvex\\blk_files\\d0.img", false, "outside"},
      {std::string(kFolder) + "\\NUL", false, "outside"},
      {std::string(kFolder) + "\\com1.img", false, "outside"},
      {std::string(kFolder) + "\\d0.img:stream", false, "outside"},
      {std::string(kFolder) + "\\d0.img.", false, "outside"},
      {spare_path_, true, nullptr},
      {f_.boot_path, false, "identity unreadable"},
      {f_.nvme_paths[0], false, "is the system disk"},
      {f_.nvme_paths[1], false, "holds a volume"},
      {f_.scsi_path, false, "holds a volume"},
      {f_.product_path, false, "is not a disk of this machine"},
      {"\\\\.\\PHYSICALDRIVE0", false, "is not a disk of this machine"},
      {"\\\\?\\C:\\Program Files\\Quorvex\\blk_files\\d0.img", false,
       "is not a disk of this machine"},
  };
  PlatformDriveOs os(kFolder);
  for (const Case& c : cases) {
    // Captured per case, so the text of an earlier refusal cannot satisfy a later one.
    CapturedLog log;
    EXPECT_EQ(os.block_path_allowed(c.path), c.allowed) << c.path;
    // Allowed rows carry no text, so only their verdict is checked.
    if (c.why) {
      EXPECT_NE(log.Text().find(c.why), std::string::npos) << c.path << ": " << log.Text();
    }
  }
  // Ties the folder used here to the built-in default; changing one alone fails this line.
  EXPECT_EQ(default_block_file_dir(), kFolder);
}

TEST_F(PlatformOsTest, DriveCallsReachTheMachine) {
  PlatformDriveOs os(kFolder);
  uint64_t size = 0;
  ASSERT_EQ(os.get_device_size(spare_path_, &size), 0);
  EXPECT_EQ(size, uint64_t{8} << 30);

  std::string file = std::string(kFolder) + "\\d1.img";
  MakeFile(file, 1 << 20);
  char out[4096] = "drive bytes", in[4096] = {};
  // The last argument is the direction: false writes, true reads. The 4096 bytes go to 8192 up to
  // 12288, within the 1 MiB file, which held only zeros, so reading the text back proves that the
  // write landed.
  ASSERT_EQ(os.raw_io(file, out, 8192, sizeof out, false), 0);
  ASSERT_EQ(os.raw_io(file, in, 8192, sizeof in, true), 0);
  EXPECT_STREQ(in, "drive bytes");

  // The inbox driver's two SSDs, each with its PCIe controller and its
  // namespace, indexed by WWID under the namespace id.
  DiskList disks;
  ASSERT_EQ(os.list_disks(&disks), 0);
  ASSERT_EQ(disks.subsystems.size(), 2u);
  // Both WWIDs resolve to NVMe paths below, so the spare SCSI disk is not among them.
  ASSERT_EQ(disks.wwids.size(), 2u);
  for (const auto& [wwid, entry] : disks.wwids) {
    // at() throws when the index names a subsystem that was not listed, so a dangling entry fails
    // the test.
    const DiskSubsystem& subsystem = disks.subsystems.at(entry.nqn);
    EXPECT_EQ(subsystem.transports, std::vector<std::string>{"pcie"});
    EXPECT_EQ(entry.nsid, 1u) << wwid;
    const DiskNamespace& ns = subsystem.namespaces.at(entry.nsid);
    EXPECT_TRUE(ns.path == f_.nvme_paths[0] || ns.path == f_.nvme_paths[1]) << ns.path;
    EXPECT_GT(ns.size_bytes, 0u);
  }
  // A failed open shows as an empty pointer, not as an exception.
  EXPECT_FALSE(os.open_device_handle("\\\\?\\no#such#disk"));
  EXPECT_TRUE(os.open_device_handle(spare_path_));
}

TEST_F(PlatformOsTest, VirtualDriveCallsReachTheMachine) {
  PlatformVirtualDriveOs os;
  std::string path;
  // This method returns 0 whatever the lookup does, so the path is the real check.
  ASSERT_EQ(os.get_physical_drive_path(disk_fixture::kProductWwid, &path), 0);
  EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE7");

  // Arguments arrive exactly as given, blanks, quotes and backslashes
  // included, and the exit code comes back.
  std::string text = "a \"b\" c\\ d\\\\\"e\\";
  std::string output;
  uint32_t exit_code = 0;
  ASSERT_EQ(os.run_program({SIM_TEST_SERVICE_PATH, "exit", "3", text}, &output, &exit_code), 0);
  EXPECT_EQ(output, text + "\n");
  EXPECT_EQ(exit_code, 3u);
  // An empty argument must travel as a pair of quotes, or the child would not see it at all.
  ASSERT_EQ(os.run_program({SIM_TEST_SERVICE_PATH, "exit", "0", ""}, &output, &exit_code), 0);
  EXPECT_EQ(output, "\n");
  EXPECT_EQ(exit_code, 0u);
  // 216 is the runner's own code for an argument list it refuses, returned before any launch.
  EXPECT_EQ(os.run_program({}, &output, &exit_code), 216);
  // The explicit length keeps the NUL inside the string; built from the bare literal it would be
  // just "a".
  EXPECT_EQ(os.run_program({std::string("a\0b", 3)}, &output, &exit_code), 216);

  // No mapping program here, and no way to remove a mapping: pairing is
  // refused before anything runs.
  EXPECT_FALSE(os.has_mapping_program());
  EXPECT_EQ(os.remove_stripe_cache_os("dg0vd0"), -130);
}

}  // namespace
}  // namespace tolva

// The MD store over a fixture tree standing in for the host's /etc, /dev and /sys, with a
// stand-in mdadm on the search path.

#include "ctl/mdutil/md_store.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/machine/test_machine.h"

namespace tolvactl::mdutil {
namespace {

namespace fs = std::filesystem;

// Each test gets its own host tree below the test machine's folder. TOLVA_MD_ROOT and PATH belong
// to the whole process, so TearDown has to undo both before another test runs.
class MDStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = machine_.folder() / "host";
    fs::create_directories(root_);
    setenv("TOLVA_MD_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "bin");
    Write("/bin/mdadm", "#!/bin/sh\nprintf 'MD_LEVEL=raid1\\nMD_DEVICES=3\\nMD_UUID=u1\\n'\n");
    // A file written through ofstream has no execute permission, and without it the script could
    // not be started from PATH.
    fs::permissions(root_ / "bin/mdadm", fs::perms::owner_all);
    old_path_ = getenv("PATH");
    // PATH is replaced rather than extended, so an mdadm installed on the build host can't be
    // picked up instead.
    setenv("PATH", (root_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TOLVA_MD_ROOT");
    setenv("PATH", old_path_.c_str(), 1);
  }

  void Write(const std::string& path, const std::string& text) {
    // The leading slash has to go: joining root_ with an absolute path would drop root_ and write
    // to the real host.
    fs::create_directories((root_ / path.substr(1)).parent_path());
    std::ofstream(root_ / path.substr(1)) << text;
  }
  void Link(const std::string& path, const std::string& target) {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    // The target is stored as given and need not exist, so links can be made before the folders
    // they name.
    fs::create_symlink(target, root_ / path.substr(1));
  }

  // md0 with members nvme0n1p2 (in sync) and nvme1n1 (recovering), and a third link that
  // names no device.
  void MakeArray(const std::string& sync) {
    const std::string md = "/sys/devices/virtual/block/md0/md/";
    Link(md + "rd0", "dev-nvme0n1p2");
    Write(md + "dev-nvme0n1p2/state", "in_sync\n");
    Write(md + "dev-nvme0n1p2/recovery_start", "none\n");
    Link(md + "rd1", "dev-nvme1n1");
    Write(md + "dev-nvme1n1/state", "in_sync");
    Write(md + "dev-nvme1n1/recovery_start", "0");
    Link(md + "rd2", "nodash");
    Write(md + "array_state", "clean\n");
    Write(md + "degraded", "1\n");
    Write(md + "sync_completed", sync);
    Write("/sys/devices/virtual/block/md0/size", "2048\n");
    // Seen from /dev/disk/by-id, this target is /dev/md0, which ties UUID u1 to the md0 folder
    // under /sys.
    Link("/dev/disk/by-id/md-uuid-u1", "../../md0");
    Write("/sys/block/nvme0n1/device/subsysnqn", "nqn.a\n");
    Write("/sys/block/nvme1n1/device/subsysnqn", "nqn.b\n");
  }

  sim::TestMachine machine_;
  fs::path root_;
  std::string old_path_;
};

TEST_F(MDStoreTest, MissingFileIsEmptyAndGarbageIsAnError) {
  tvapi::MDConfig config;
  EXPECT_TRUE(LoadMDConfig(&config).ok());
  EXPECT_EQ(config.dg_map_size(), 0);
  // Each 0xff byte says that another byte of the number follows, so the text ends inside the first
  // field tag and can't be parsed.
  Write(kMDConfigPath, "\xff\xff\xff");
  EXPECT_FALSE(LoadMDConfig(&config).ok());
}

TEST_F(MDStoreTest, DeleteRemovesTheGroupAndItsDrivesAndReplacesTheFileWhole) {
  tvapi::MDConfig config;
  (*config.mutable_pd_map())[32].set_id(32);
  (*config.mutable_pd_map())[33].set_id(33);
  tvapi::MDDriveGroup& dg = (*config.mutable_dg_map())[4];
  dg.set_id(4);
  (*dg.mutable_pds())[32] = "nqn.a";
  ASSERT_TRUE(SaveMDConfig(config).ok());
  std::string before;
  config.SerializeToString(&before);

  // A delete that finds no group must report code 5 and leave the file byte for byte as it was.
  Status status = DeleteDG(9);
  EXPECT_EQ(status.code(), 5u);
  EXPECT_EQ(status.message(), "DG9 not found");
  std::ifstream in(root_ / "etc/tolva/tolva_md.conf", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);

  ASSERT_TRUE(DeleteDG(4).ok());
  ASSERT_TRUE(LoadMDConfig(&config).ok());
  EXPECT_EQ(config.dg_map_size(), 0);
  // Drive 32 is a member of group 4 and goes with it, while drive 33 belongs to no group and
  // stays.
  EXPECT_EQ(config.pd_map_size(), 1);
  EXPECT_TRUE(config.pd_map().contains(33));
  EXPECT_FALSE(fs::exists(root_ / "etc/tolva/tolva_md.conf.tmp"));
}

TEST_F(MDStoreTest, ArrayDetailsFromMdadmAndSysfs) {
  MakeArray("1024 / 4096\n");
  MD md;
  ASSERT_TRUE(GetMDInfoByUUID("u1", &md).ok());
  EXPECT_EQ(md.Level, "raid1");
  EXPECT_EQ(md.State, "REBUILD");
  EXPECT_EQ(md.SyncPos, 1024u);
  // 1024 of 4096 is 25 percent.
  EXPECT_DOUBLE_EQ(md.SyncStatus, 25.0);
  // The size file counts sectors of 512 bytes, so 2048 stands for 1048576 bytes.
  EXPECT_EQ(md.Capacity, 2048u * 512);
  EXPECT_EQ(md.Devices[0], "/dev/nvme0n1p2");
  EXPECT_EQ(md.Devices[2], "");  // a link without "-" names no device
  // States are keyed by the whole drive, without the partition suffix, while Devices keeps the
  // partition path.
  EXPECT_EQ(md.DeviceState["/dev/nvme0n1"], "in_sync");
  // Both members read in_sync; only recovery_start, "0" here and "none" on the other, tells them
  // apart.
  EXPECT_EQ(md.DeviceState["/dev/nvme1n1"], "rebuild");
  EXPECT_EQ(md.DeviceState.size(), 2u);
}

TEST_F(MDStoreTest, SyncTextWithoutSlashReadsAsZero) {
  MakeArray("bogus\n");
  MD md;
  ASSERT_TRUE(GetMDInfo("/dev/md0", &md).ok());
  // Unreadable progress text must not fail the call or change the state; only the position and the
  // percentage fall back to 0.
  EXPECT_EQ(md.State, "REBUILD");
  EXPECT_EQ(md.SyncPos, 0u);
  EXPECT_DOUBLE_EQ(md.SyncStatus, 0.0);
}

TEST_F(MDStoreTest, DriveAndGroupStates) {
  MakeArray("none\n");
  tvapi::MDDriveGroup dg;
  (*dg.mutable_pds())[32] = "nqn.a";
  (*dg.mutable_pds())[33] = " nqn.b ";
  (*dg.mutable_vds())[0].set_md_uuid("u1");
  EXPECT_EQ(GetPDState(dg, "nqn.a"), "ONLINE");
  // The group holds this NQN with blanks around it, and it must still match.
  EXPECT_EQ(GetPDState(dg, "nqn.b"), "REBUILD");
  EXPECT_EQ(GetPDState(dg, "nqn.c"), "MISSING");
  EXPECT_EQ(GetDGState(dg), "REBUILD");
  (*dg.mutable_pds())[33] = "nqn.c";
  // With the recovering drive's entry swapped for an NQN that no device has, the group counts as
  // degraded rather than rebuilding.
  EXPECT_EQ(GetDGState(dg), "DEGRADED");
  EXPECT_EQ(TrimPartitionSuffix("/dev/nvme0n1p2"), "/dev/nvme0n1");
  EXPECT_EQ(TrimPartitionSuffix("nvme0n1"), "nvme0n1");
}

}  // namespace
}  // namespace tolvactl::mdutil

/*
 * Runs the volume and drive identity functions against a simulated machine and checks that their
 * answers fit together. The fixture supplies the disk paths; tests inject faults or edit the
 * machine's state to reach the failure and growth paths, then look at results, captured log lines
 * and recorded storage steps. The identifier matching rules need no machine and are checked from a
 * table.
 */
#include "engine/platform/volumes.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

#include "engine/platform/captured_log.h"
#include "engine/platform/disk_fixture.h"
#include "engine/platform/disk_query.h"

namespace tolva {
namespace {

using nlohmann::json;

constexpr const char* kVolumeD = "\\\\?\\Volume{00000000-0000-0000-0000-000000000002}";

class VolumesTest : public ::testing::Test {
 protected:
  // Names of the volumes `get_disk_volumes` gives for the disk at `path`.
  size_t VolumesOf(const std::string& path) {
    HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(disk, INVALID_HANDLE_VALUE) << path;
    std::vector<void*> volumes = get_disk_volumes(disk);
    // The handles belong to the caller, so they are closed here; only their count is returned.
    for (void* v : volumes) CloseHandle(v);
    CloseHandle(disk);
    return volumes.size();
  }
  // The storage steps the simulation recorded, in order; empty when the state has no such list.
  std::vector<std::string> Steps() {
    std::vector<std::string> steps;
    for (const auto& s : f_.m().State()->value("storage_steps", json::array()))
      steps.push_back(s.value("step", ""));
    return steps;
  }

  disk_fixture::DiskMachine f_;
};

// The listing, the system drive, the volumes and the product disk's path
// agree about one machine.
TEST_F(VolumesTest, QueriesAgreeAboutTheMachine) {
  NvmeDiskTable table;
  ASSERT_EQ(list_disks(&table), 0);
  std::set<std::string> system = get_system_drive_ids();
  ASSERT_EQ(system.size(), 2u);
  // The system volume lies on the first NVMe disk: its NQN and its WWID.
  std::string nqn, wwid;
  // The conditional picks the destination: an id starting with "eui." goes to `wwid`, the other to
  // `nqn`.
  for (const std::string& id : system) (id.rfind("eui.", 0) == 0 ? wwid : nqn) = id;
  ASSERT_EQ(table.controllers.count(nqn), 1u);
  EXPECT_EQ(table.controllers.at(nqn).namespaces.at(1).path, f_.nvme_paths[0]);
  EXPECT_EQ(table.wwids.at(wwid).nqn, nqn);
  EXPECT_EQ(get_system_drive_ids(), system);  // kept for the process

  EXPECT_TRUE(disk_has_volume(f_.nvme_paths[0]));
  EXPECT_TRUE(disk_has_volume(f_.nvme_paths[1]));  // D: spans disks 2 and 5
  EXPECT_TRUE(disk_has_volume(f_.scsi_path));
  EXPECT_FALSE(disk_has_volume(f_.boot_path));
  EXPECT_FALSE(disk_has_volume(f_.product_path));
  // One volume, although it has extents on two disks.
  EXPECT_EQ(VolumesOf(f_.nvme_paths[1]), 1u);
  EXPECT_EQ(VolumesOf(f_.scsi_path), 1u);
  EXPECT_EQ(VolumesOf(f_.boot_path), 0u);

  std::string path;
  get_physical_drive_path(disk_fixture::kProductWwid, &path);
  EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE7");
}

TEST_F(VolumesTest, KindAndIdentityOfAPath) {
  NvmeDiskTable table;
  ASSERT_EQ(list_disks(&table), 0);
  std::string identity;
  int kind = 0;
  ASSERT_EQ(parse_disk_path(f_.nvme_paths[1], &identity, &kind), 0);
  EXPECT_EQ(kind, kDiskKindNvme);
  EXPECT_EQ(table.controllers.count(identity), 1u);

  // The prefix is compared without regard to case.
  std::string mixed = f_.nvme_paths[1];
  // Replaces the 18 characters of "scsi#disk&ven_nvme" that follow the 4 of "\\?\" with the same
  // text in mixed case.
  mixed.replace(4, 18, "SCSI#Disk&Ven_NVMe");
  // Reset, so that the check below proves this call set the kind.
  kind = 0;
  ASSERT_EQ(parse_disk_path(mixed, &identity, &kind), 0);
  EXPECT_EQ(kind, kDiskKindNvme);

  ASSERT_EQ(parse_disk_path(f_.scsi_path, &identity, &kind), 0);
  EXPECT_EQ(kind, kDiskKindScsi);
  EXPECT_EQ(identity, disk_fixture::kScsiWwid);

  // The refusal comes before the kind is assigned, so the 0 must survive.
  kind = 0;
  EXPECT_EQ(parse_disk_path(f_.product_path, &identity, &kind), -22);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(parse_disk_path("\\\\?\\scsi#disk&ven_x#none", &identity, &kind), -2);
}

TEST_F(VolumesTest, UnreadableVolumeCountsAsInUse) {
  sim::Fault fault;
  fault.api = "DeviceIoControl";
  // Only the extent query of this one volume fails; the others still answer.
  fault.target = kVolumeD;
  fault.control_code = IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS;
  fault.error = ERROR_IO_DEVICE;
  f_.m().AddFault(fault);
  CapturedLog log;
  // No volume lies on the boot disk, yet the one that cannot be read makes it count as in use.
  EXPECT_TRUE(disk_has_volume(f_.boot_path));
  EXPECT_FALSE(log.At(spdlog::level::err).empty());
  f_.m().ClearFaults();
  // The same disk is free again once the fault is gone, so the fault alone caused the answer
  // above.
  EXPECT_FALSE(disk_has_volume(f_.boot_path));
  // A disk that cannot be opened is not taken either.
  EXPECT_TRUE(disk_has_volume("\\\\?\\scsi#disk&ven_x#none"));
}

TEST_F(VolumesTest, ExtentsBeyondTheFirstBufferAreSeen) {
  // 60 extents: more than 1024 bytes hold; the boot disk's is the last.
  f_.m().Update([](json& s) {
    json extents = json::array();
    for (int i = 0; i < 59; ++i) extents.push_back({{"disk", 5}, {"offset", i}, {"length", 1}});
    extents.push_back({{"disk", 0}, {"offset", 0}, {"length", 1}});
    s["volumes"][1]["extents"] = extents;
    return true;
  });
  // The first buffer holds 42 extents, all on disk 5 here. Disk 0 is found only if the buffer
  // grows to take all 60.
  EXPECT_TRUE(disk_has_volume(f_.boot_path));
  EXPECT_EQ(VolumesOf(f_.boot_path), 1u);
}

TEST_F(VolumesTest, LockFailureStillDismounts) {
  sim::Fault fault;
  fault.api = "DeviceIoControl";
  fault.target = kVolumeD;
  fault.control_code = FSCTL_LOCK_VOLUME;
  fault.error = ERROR_ACCESS_DENIED;
  f_.m().AddFault(fault);
  HANDLE v = CreateFileA(kVolumeD, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  CapturedLog log;
  lock_volume(v);
  CloseHandle(v);
  // Five failed tries give a single warning, since it is logged after the loop; 5 is
  // ERROR_ACCESS_DENIED.
  EXPECT_EQ(log.At(spdlog::level::warn),
            std::vector<std::string>{"lock volume failed. last error = 0x00000005"});
  // No lock was recorded, but the dismount was still carried out.
  EXPECT_EQ(Steps(), std::vector<std::string>{"dismount"});
}

// Each row exercises one of the rules or its limit. "H0001" fails because everything after the
// 12th character must be equal; it is not a search for a matching ending.
TEST(WwidMatches, Rules) {
  struct Case {
    const char* reported;
    const char* wanted;
    bool match;
  } cases[] = {
      {"eui.0025388b", "eui.0025388b", true},
      {"ieui.0025388b", "xeui.0025388b", true},
      {"ieui.0025388b", "xeui.0025388c", false},
      {"t10.ABCDEFGH0001", "0001", true},
      {"t10.ABCDEFGH0001", "H0001", false},
      {"t10.ABCD", "", false},  // shorter than 12: only the first two rules
      {"naa.0123456789AB", "89AB", true},
      {"naa.01234567", "", true},  // 12 characters: nothing after the 12th
      {"", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wwid_matches(c.reported, c.wanted), c.match) << c.reported << " " << c.wanted;
}

}  // namespace
}  // namespace tolva

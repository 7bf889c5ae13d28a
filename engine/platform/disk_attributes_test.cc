/*
 * Runs the disk attribute calls on a simulated machine and checks both their return codes and the
 * order of the storage steps the machine records. Steps pile up within a test, so they are cleared
 * before the next call is judged. Refusals come from a fault set on the attribute control code.
 */
#include "engine/platform/disk_attributes.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

#include "engine/platform/disk_fixture.h"

namespace tolva {
namespace {

using nlohmann::json;

class DiskAttributesTest : public ::testing::Test {
 protected:
  // The step names in the order they were recorded; empty when nothing was recorded since the last
  // ClearSteps.
  std::vector<std::string> Steps() {
    std::vector<std::string> steps;
    for (const auto& s : f_.m().State()->value("storage_steps", json::array()))
      steps.push_back(s.value("step", ""));
    return steps;
  }
  void ClearSteps() {
    f_.m().Update([](json& s) {
      s.erase("storage_steps");
      return true;
    });
  }
  // Makes attribute changes fail with access denied until ClearFaults is called.
  void RefuseAttributes() {
    sim::Fault fault;
    fault.api = "DeviceIoControl";
    fault.control_code = IOCTL_DISK_SET_DISK_ATTRIBUTES;
    fault.error = ERROR_ACCESS_DENIED;
    f_.m().AddFault(fault);
  }

  disk_fixture::DiskMachine f_;
};

TEST_F(DiskAttributesTest, HideAndGiveBackADiskWithAVolume) {
  ASSERT_EQ(set_disk_attributes(f_.scsi_path, true), 0);
  // Lock and dismount appear twice because the volume is unlocked between the read-only and the
  // offline change.
  EXPECT_EQ(Steps(),
            (std::vector<std::string>{"lock", "dismount", "read-only", "unlock", "refresh", "lock",
                                      "dismount", "offline", "unlock", "refresh"}));
  ClearSteps();
  ASSERT_EQ(set_disk_attributes(f_.scsi_path, false), 0);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"writable", "online"}));
}

TEST_F(DiskAttributesTest, DiskWithoutVolumesOnlyChangesAttributes) {
  ASSERT_EQ(set_disk_attributes(f_.product_path, true), 0);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"read-only", "offline"}));
  ClearSteps();
  ASSERT_EQ(set_disk_readonly(f_.scsi_path, true), 0);
  EXPECT_EQ(Steps(),
            (std::vector<std::string>{"lock", "dismount", "read-only", "unlock", "refresh"}));
  ClearSteps();
  // Clearing read-only happens before the volume is locked, while setting it happens under the
  // lock.
  ASSERT_EQ(set_disk_readonly(f_.scsi_path, false), 0);
  EXPECT_EQ(Steps(),
            (std::vector<std::string>{"writable", "lock", "dismount", "unlock", "refresh"}));
}

TEST_F(DiskAttributesTest, RefusedChangesAndMissingDisks) {
  RefuseAttributes();
  EXPECT_EQ(set_disk_attributes(f_.product_path, true), -5);
  EXPECT_EQ(set_disk_attributes(f_.product_path, false), -5);
  EXPECT_EQ(set_disk_readonly(f_.product_path, true), -5);
  EXPECT_EQ(set_disk_readonly(f_.product_path, false), -5);
  // A refused change records no step, and this disk has no volume whose locking would record one.
  EXPECT_TRUE(Steps().empty());
  f_.m().ClearFaults();
  const std::string none = "\\\\?\\scsi#disk&ven_x#none";
  EXPECT_EQ(set_disk_attributes(none, true), -11);
  EXPECT_EQ(set_disk_readonly(none, false), -11);
}

}  // namespace
}  // namespace tolva

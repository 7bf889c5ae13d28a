#include "mgr/cmd/monitor_views.h"

#include <gtest/gtest.h>

namespace tolvamgr::cmd {
namespace {

// The monitor opens "\\.\" + the name itself: the store's full path must lose its prefix once,
// and a name without it stays as it is.
TEST(MonitorViewsTest, TheDiskNameIsTheStorePathWithoutTheDevicePrefix) {
  struct Case {
    const char* devPath;
    const char* name;
  };
  for (const Case& c : {Case{"\\\\.\\PhysicalDrive3", "PhysicalDrive3"},
                        Case{"PhysicalDrive4", "PhysicalDrive4"}, Case{"", ""}, Case{"\\\\.\\", ""},
                        Case{"\\\\?\\PhysicalDrive5", "\\\\?\\PhysicalDrive5"}}) {
    EXPECT_EQ(DiskName(c.devPath), c.name) << c.devPath;
  }
}

}  // namespace
}  // namespace tolvamgr::cmd

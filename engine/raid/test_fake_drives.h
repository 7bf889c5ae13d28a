// Fake drives for tests of groups and the operations over them.

#ifndef TOLVA_ENGINE_RAID_TEST_FAKE_DRIVES_H_
#define TOLVA_ENGINE_RAID_TEST_FAKE_DRIVES_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/raid/drive_group.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

// `count` fake drives with ids from `first_pd` up, each named "tolva.fake:<id>",
// made members of group `dg` (dg -1: of none).
inline std::vector<TolvaDriveGroup::Drive> MakeFakeDrives(const DriveContext& context, int count,
                                                          int32_t dg, int first_pd) {
  std::vector<TolvaDriveGroup::Drive> drives;
  for (int i = 0; i < count; ++i) {
    tvapi::PhysicalDriveConfig config;
    config.set_pd_id(first_pd + i);
    config.set_pd_type(tvapi::PDT_FAKE);
    config.set_guid("tolva.fake:" + std::to_string(first_pd + i));
    config.set_dg_id(-1);
    config.set_rebuild_pos(kNoRebuild);
    auto drive = create_physical_drive(context, config);
    EXPECT_TRUE(drive);
    if (drive && dg >= 0) drive->join_dg(dg, false);
    drives.push_back(drive);
  }
  return drives;
}

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_TEST_FAKE_DRIVES_H_

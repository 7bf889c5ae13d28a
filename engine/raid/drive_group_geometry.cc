#include "engine/raid/drive_group_geometry.h"

#include "tolvaapi_public.pb.h"

namespace tolva {

uint64_t DriveGroupBlocks(int32_t mode, uint64_t smallest_sectors, uint64_t members) {
  uint64_t blocks = smallest_sectors / 8;
  switch (mode) {
    case tvapi::DGM_RAID0:
      return members * blocks;
    case tvapi::DGM_RAID1:
      return blocks;
    case tvapi::DGM_RAID10:
      return members * (blocks / 2);
    case tvapi::DGM_RAID5:
      return members >= 1 ? (members - 1) * blocks : 0;
    case tvapi::DGM_RAID6:
      return members >= 2 ? (members - 2) * blocks : 0;
    default:
      return 0;
  }
}

}  // namespace tolva

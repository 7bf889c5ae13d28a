// The host's NVMe and SCSI block devices as the device repositories list them; candidates
// for physical drives, never stored.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_BLOCK_DEVICES_H_
#define TOLVA_MGR_INTERNAL_ENTITY_BLOCK_DEVICES_H_

#include <cstdint>
#include <string>

#include "mgr/internal/common/records.h"

namespace tolvamgr::entity {

// Uuid is the NQN; Type is nd.
struct NVMeDriveEntity : common::BlockDevice {
  std::string Vendor;
  std::string Serial;
  std::string FwRev;
  int32_t Nsid = 0;
  std::string Address;
  int NumaNode = 0;
};

// Uuid is the WWID; Type is sd.
struct SCSIDriveEntity : common::BlockDevice {
  bool Bound = false;  // already bound to the engine
};

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_BLOCK_DEVICES_H_

// What the system monitor needs of the services around it, each through the one operation it
// calls: whether the engine answers, and the virtual drives with their disk device paths.
#ifndef TOLVA_MGR_INTERNAL_MON_COLLABORATORS_H_
#define TOLVA_MGR_INTERNAL_MON_COLLABORATORS_H_

#include <cstdint>
#include <map>
#include <string>

#include "mgr/internal/services/context.h"

namespace tolvamgr::mon {

// The engine status check.
class StatusCheckService {
 public:
  virtual ~StatusCheckService() = default;
  // Whether the engine answered the last probe.
  virtual bool IsActive() = 0;
};

// One virtual drive as the monitor measures it.
struct VirtualDriveDevice {
  uint64_t Uuid = 0;
  // The drive's disk as Windows names it under "\\.\" ("PhysicalDrive5").
  std::string DevPath;
};

// The virtual-drive use case.
class VirtualDriveUsecase {
 public:
  virtual ~VirtualDriveUsecase() = default;
  // The virtual drives by uuid.
  virtual std::map<uint64_t, VirtualDriveDevice> GetMap() = 0;
};

// The monitor's period: Next blocks until the next tick and answers true, or answers false
// once `ctx` has ended.
class Ticks {
 public:
  virtual ~Ticks() = default;
  virtual bool Next(const services::Context& ctx) = 0;
};

}  // namespace tolvamgr::mon

#endif  // TOLVA_MGR_INTERNAL_MON_COLLABORATORS_H_

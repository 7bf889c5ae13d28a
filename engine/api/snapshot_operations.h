// Snapshot: every managed resource at one moment (physical drives, drive
// groups, virtual drives, consistency-check state). The management service
// pulls it each time the change stream reports a change. It takes the service
// mutex but skips the activation guard, so it shows whatever the service
// holds.

#ifndef TOLVA_ENGINE_API_SNAPSHOT_OPERATIONS_H_
#define TOLVA_ENGINE_API_SNAPSHOT_OPERATIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/host/status.h"

namespace tvapi {
class ManagedResourcesInfo;
}  // namespace tvapi

namespace tolva {

class CCManager;

class HotsparePool;
class TolvaDriveGroup;
class TolvaPhysicalDrive;

// What the snapshot reads of the service.
class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
  virtual const std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>>& physical_drives()
      const = 0;
  virtual const std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>& drive_groups() const = 0;
  virtual const HotsparePool& hotspare_pool() const = 0;
  // The GPU IPC page; null before Init has mapped it.
  virtual const uint8_t* ipc_page() const = 0;
  // The check manager of this run; null while the service has none.
  virtual CCManager* cc_manager() = 0;
};

class SnapshotOperations {
 public:
  explicit SnapshotOperations(SnapshotService& service) : service_(service) {}

  // Fills the empty `reply`; cannot fail.
  Status ManagedResources(tvapi::ManagedResourcesInfo* reply);

 private:
  void FillManagedPhysicalDrives(tvapi::ManagedResourcesInfo* reply);
  void FillManagedDriveGroups(tvapi::ManagedResourcesInfo* reply);
  void FillManagedVirtualDrives(tvapi::ManagedResourcesInfo* reply);
  void FillManagedConsistencyCheck(tvapi::ManagedResourcesInfo* reply);

  // The group of `dg_id`, or null; never adds an entry.
  TolvaDriveGroup* FindGroup(int32_t dg_id) const;

  SnapshotService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_SNAPSHOT_OPERATIONS_H_

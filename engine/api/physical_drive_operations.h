// Physical-drive operations: take drives over (named by a device path or an
// identifier), give them back, and list and describe the drives the engine
// holds. They run after the whole of the common prologue; creation and
// deletion are batches that answer each drive on its own and bring drives up
// or tear them down in parallel, one task per drive.

#ifndef TOLVA_ENGINE_API_PHYSICAL_DRIVE_OPERATIONS_H_
#define TOLVA_ENGINE_API_PHYSICAL_DRIVE_OPERATIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/host/status.h"
#include "engine/raid/drive_environment.h"

namespace tvapi {
class PhysicalDriveCreateParameter;
class PhysicalDriveCreateReply;
class PhysicalDriveDeleteParameter;
class PhysicalDriveDeleteReply;
class PhysicalDriveDescribeReply;
class PhysicalDriveDescribeRequest;
class PhysicalDriveEditReply;
class PhysicalDriveEditRequest;
class PhysicalDriveListIDReply;
class PhysicalDriveListIDRequest;
class PhysicalDriveListReply;
class PhysicalDriveListRequest;
class PhysicalDriveReplaceReply;
class PhysicalDriveReplaceRequest;
}  // namespace tvapi

namespace tolva {

class ConfigSnapshot;
class HotsparePool;
class TolvaConfig;
class TolvaDriveGroup;
class TolvaEventDB;
class TolvaPhysicalDrive;

// The events recorded for a drive taken over, by a creation or a
// replacement, and for a drive given back, by a deletion or a replacement.
inline constexpr uint64_t kEventPdCreated = 10007;
inline constexpr uint64_t kEventPdDeleted = 10008;

// Drive identifier (NQN or WWID) -> created drive, in byte order.
using PhysicalDriveTable = std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>>;
using DriveGroupTable = std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>;

// What the physical-drive operations reach of the service. Every call is made
// under the service mutex except `drive_context`'s result, which the
// per-drive tasks use while the operation waits.
class PhysicalDriveService {
 public:
  virtual ~PhysicalDriveService() = default;
  virtual TolvaConfig& config() = 0;
  virtual PhysicalDriveTable& physical_drives() = 0;
  virtual const DriveGroupTable& drive_groups() const = 0;
  virtual HotsparePool& hotspares() = 0;
  // What a new drive object is built with.
  virtual DriveContext drive_context() = 0;
  virtual DriveOs& drive_os() = 0;
  // NQNs and WWIDs of the drive holding the system volume.
  virtual std::set<std::string> system_drive_ids() = 0;
  // Saves the configuration file and the copy on every eligible drive of
  // the drive table, and publishes the identity the save may have set. 0;
  // negative when the file could not be written: the configuration is then
  // put back as `before` holds it, and the caller takes back what else it
  // changed.
  virtual int save_config(const ConfigSnapshot& before) = 0;
  // Marks drives, drive groups, virtual drives and the consistency check
  // changed for the change stream.
  virtual void notify_changed() = 0;
  virtual TolvaEventDB* event_db() = 0;
  // The GPU IPC page (host view); null before the GPU is up.
  virtual const uint8_t* ipc_page() const = 0;

  // The GPU thread's lists around the next relaunch: drives to prepare
  // before it, drives whose doorbell forwarding is cleared once the kernels
  // have stopped.
  virtual void prepare_before_launch(const std::shared_ptr<TolvaPhysicalDrive>& drive) = 0;
  virtual void clear_doorbell_after_stop(const std::shared_ptr<TolvaPhysicalDrive>& drive) = 0;
  // Has the GPU thread relaunch the kernels and waits for it.
  virtual void restart_gpu_kernels() = 0;
};

// The last steps of a drive's deletion, outside the tables: wipes the copy
// of the configuration it carries, releases `drive` (which must be the last
// reference) and gives an NVMe controller back to the inbox driver.
int TearDownPhysicalDrive(std::shared_ptr<TolvaPhysicalDrive> drive);

class PhysicalDriveOperations {
 public:
  explicit PhysicalDriveOperations(PhysicalDriveService& service) : service_(service) {}

  Status PhysicalDriveCreate(const tvapi::PhysicalDriveCreateParameter& parameter,
                             tvapi::PhysicalDriveCreateReply* reply);
  Status PhysicalDriveDelete(const tvapi::PhysicalDriveDeleteParameter& parameter,
                             tvapi::PhysicalDriveDeleteReply* reply);
  Status PhysicalDriveList(const tvapi::PhysicalDriveListRequest& request,
                           tvapi::PhysicalDriveListReply* reply);
  Status PhysicalDriveListID(const tvapi::PhysicalDriveListIDRequest& request,
                             tvapi::PhysicalDriveListIDReply* reply);
  Status PhysicalDriveDescribe(const tvapi::PhysicalDriveDescribeRequest& request,
                               tvapi::PhysicalDriveDescribeReply* reply);
  // Puts a new device into the slot of a failed, offline or missing member;
  // the new drive keeps the old id and uuid and is rebuilt. Runs after the
  // activation guard and under the service mutex for its whole length.
  Status PhysicalDriveReplace(const tvapi::PhysicalDriveReplaceRequest& request,
                              tvapi::PhysicalDriveReplaceReply* reply);
  // Changes the marker, the hot-spare assignment or the locate pattern of
  // one drive.
  Status PhysicalDriveEdit(const tvapi::PhysicalDriveEditRequest& request,
                           tvapi::PhysicalDriveEditReply* reply);

 private:
  PhysicalDriveService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_PHYSICAL_DRIVE_OPERATIONS_H_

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
class PhysicalDriveListIDReply;
class PhysicalDriveListIDRequest;
class PhysicalDriveListReply;
class PhysicalDriveListRequest;
}  // namespace tvapi

namespace tolva {

class TolvaConfig;
class TolvaDriveGroup;
class TolvaEventDB;
class TolvaPhysicalDrive;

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
  virtual const DriveGroupTable& drive_groups() = 0;
  // What a new drive object is built with.
  virtual DriveContext drive_context() = 0;
  virtual DriveOs& drive_os() = 0;
  // NQNs and WWIDs of the drive holding the system volume.
  virtual std::set<std::string> system_drive_ids() = 0;
  // Saves the configuration file and the copy on every eligible drive of
  // the drive table.
  virtual void save_config() = 0;
  // Marks drives, drive groups, virtual drives and the consistency check
  // changed for the change stream.
  virtual void notify_changed() = 0;
  virtual TolvaEventDB* event_db() = 0;
  // The GPU IPC page (host view); null before the GPU is up.
  virtual const uint8_t* ipc_page() = 0;
};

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

 private:
  PhysicalDriveService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_PHYSICAL_DRIVE_OPERATIONS_H_

// Drive-group operations: create a group from unconfigured drives, delete
// empty groups, list and describe them. Each runs behind the whole common
// prologue (service mutex, then activation guard) and keeps the mutex until
// it has answered.

#ifndef TOLVA_ENGINE_API_DRIVE_GROUP_OPERATIONS_H_
#define TOLVA_ENGINE_API_DRIVE_GROUP_OPERATIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/host/status.h"
#include "engine/raid/drive_group_context.h"

namespace tvapi {
class DriveGroupAbstract;
class DriveGroupCreateReply;
class DriveGroupCreateRequest;
class DriveGroupDeleteReply;
class DriveGroupDeleteRequest;
class DriveGroupDescribeReply;
class DriveGroupDescribeRequest;
class DriveGroupEditReply;
class DriveGroupEditRequest;
class DriveGroupListIDReply;
class DriveGroupListIDRequest;
class DriveGroupListReply;
class DriveGroupListRequest;
}  // namespace tvapi

namespace tolva {

class ConfigSnapshot;
class DriveLeds;
class TolvaConfig;
class TolvaDriveGroup;
class TolvaEventDB;
class TolvaPhysicalDrive;

// What the drive-group operations reach of the service. Every call is made
// under the service mutex.
class DriveGroupService {
 public:
  using Group = std::shared_ptr<TolvaDriveGroup>;
  using Drive = std::shared_ptr<TolvaPhysicalDrive>;

  virtual ~DriveGroupService() = default;

  // The running drive groups by id.
  virtual std::map<int32_t, Group>& group_map() = 0;
  // The created drive with identifier `guid`, or null.
  virtual Drive find_drive(const std::string& guid) = 0;
  virtual TolvaConfig& config() = 0;
  // The event database of this run; null while the service has not opened
  // it.
  virtual TolvaEventDB* event_db() = 0;
  // What a new drive group is built with: the kernel channel, the GPU IPC
  // page, the event reporting, the virtual drives' operating system.
  virtual DriveGroupContext drive_group_context() = 0;
  // The GPU IPC page (4096 bytes) the kernels report in; null without one.
  virtual const uint8_t* ipc_page() const = 0;
  virtual bool has_cc_error(int32_t dg_id) = 0;
  // The hot spares dedicated to `dg_id` stop serving it, in the pool and in
  // the configuration.
  virtual void release_hotspares(int32_t dg_id) = 0;

  // The GPU thread's lists around the next relaunch: drives to prepare
  // before it, drives whose doorbell forwarding is cleared once the kernels
  // have stopped, groups destroyed in the kernel driver after it.
  virtual void prepare_before_launch(const Drive& drive) = 0;
  virtual void clear_doorbell_after_stop(const Drive& drive) = 0;
  virtual void destroy_after_relaunch(int32_t dg_id) = 0;

  // Saves the configuration and marks drives, groups, virtual drives and the
  // consistency check changed. 0; negative when the file could not be
  // written: the configuration is then put back as `before` holds it, and
  // the caller takes back what else it changed.
  virtual int save_config_and_notify(const ConfigSnapshot& before) = 0;
  // Has the GPU thread relaunch the kernels and waits for it.
  virtual void restart_gpu_kernels() = 0;
  // The slot LEDs of the drives; null without an LED manager.
  virtual std::shared_ptr<DriveLeds> drive_leds() = 0;
};

class DriveGroupOperations {
 public:
  explicit DriveGroupOperations(DriveGroupService& service) : service_(service) {}

  Status DriveGroupCreate(const tvapi::DriveGroupCreateRequest& request,
                          tvapi::DriveGroupCreateReply* reply);
  Status DriveGroupDelete(const tvapi::DriveGroupDeleteRequest& request,
                          tvapi::DriveGroupDeleteReply* reply);
  Status DriveGroupListID(const tvapi::DriveGroupListIDRequest& request,
                          tvapi::DriveGroupListIDReply* reply);
  Status DriveGroupList(const tvapi::DriveGroupListRequest& request,
                        tvapi::DriveGroupListReply* reply);
  Status DriveGroupDescribe(const tvapi::DriveGroupDescribeRequest& request,
                            tvapi::DriveGroupDescribeReply* reply);
  // Changes one attribute of one group: rebuild speed, locate pattern of
  // the members' slots, rescue mode or the failed mark of a failed group.
  Status DriveGroupEdit(const tvapi::DriveGroupEditRequest& request,
                        tvapi::DriveGroupEditReply* reply);

 private:
  // The members named by `pd_ids`, in request order, or the refusal.
  Status LookUpMembers(const std::vector<uint32_t>& pd_ids,
                       std::vector<DriveGroupService::Drive>* members);
  // Zeroes the first and the last 4 KiB of each member's partition table
  // area, one thread per member.
  Status CleanPartitionTables(const std::vector<DriveGroupService::Drive>& members);
  // Puts the members of a group the kernel driver refused back as they were
  // and drops the group's record.
  void RollBackCreate(TolvaDriveGroup& group);
  // Takes `group` out of the configuration alone, as its deletion leaves it.
  void ForgetInConfig(const TolvaDriveGroup& group);
  void DeleteOne(const DriveGroupService::Group& group);
  void FillAbstract(TolvaDriveGroup& group, tvapi::DriveGroupAbstract* abstract);

  DriveGroupService& service_;
};

// The member check of a new group: the member count the mode needs, then
// each member unconfigured good and no hot spare, and no drive named twice
// or more than the group records can carry. OK or status 9 with the text.
Status ValidatePhysicalDriveList(int32_t mode,
                                 const std::vector<DriveGroupService::Drive>& members);

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_DRIVE_GROUP_OPERATIONS_H_

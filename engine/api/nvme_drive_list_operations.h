// The host's disks that could become physical drives: NVMe namespaces (with
// their identity, or only their paths) and the other disks. They run under
// the service mutex without the activation guard, so clients can look at
// the disks also while the service is not active; they change nothing.

#ifndef TOLVA_ENGINE_API_NVME_DRIVE_LIST_OPERATIONS_H_
#define TOLVA_ENGINE_API_NVME_DRIVE_LIST_OPERATIONS_H_

#include <set>
#include <string>

#include "engine/host/status.h"

namespace tvapi {
class NVMeDriveListPathReply;
class NVMeDriveListPathRequest;
class NVMeDriveListReply;
class NVMeDriveListRequest;
class SCSIDriveListReply;
class SCSIDriveListRequest;
}  // namespace tvapi

namespace tolva {

// What the listings reach of the service.
class DriveListService {
 public:
  virtual ~DriveListService() = default;
  // NQNs and WWIDs of the drive holding the system volume.
  virtual std::set<std::string> system_drive_ids() = 0;
  // Whether a created physical drive has this identifier.
  virtual bool holds_drive(const std::string& guid) = 0;
};

class NvmeDriveListOperations {
 public:
  explicit NvmeDriveListOperations(DriveListService& service) : service_(service) {}

  Status NVMeDriveList(const tvapi::NVMeDriveListRequest& request,
                       tvapi::NVMeDriveListReply* reply);
  Status NVMeDriveListPath(const tvapi::NVMeDriveListPathRequest& request,
                           tvapi::NVMeDriveListPathReply* reply);
  Status SCSIDriveList(const tvapi::SCSIDriveListRequest& request,
                       tvapi::SCSIDriveListReply* reply);

 private:
  DriveListService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_NVME_DRIVE_LIST_OPERATIONS_H_

// Virtual-drive operations: carve a virtual drive out of a drive group's free
// space and present it to Windows, delete virtual drives from the last one
// down, pair a virtual drive with another one as its stripe cache, and list
// and describe them. Each runs after the whole common prologue (the service
// mutex, then the activation guard).

#ifndef TOLVA_ENGINE_API_VIRTUAL_DRIVE_OPERATIONS_H_
#define TOLVA_ENGINE_API_VIRTUAL_DRIVE_OPERATIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/host/status.h"

namespace tvapi {
class ExtendedVirtualDriveCreateReply;
class VirtualDriveCreateReply;
class VirtualDriveCreateRequest;
class VirtualDriveDeleteReply;
class VirtualDriveDeleteRequest;
class VirtualDriveDescribeReply;
class VirtualDriveDescribeRequest;
class VirtualDriveEditReply;
class VirtualDriveEditRequest;
class VirtualDriveListIDReply;
class VirtualDriveListIDRequest;
class VirtualDriveListReply;
class VirtualDriveListRequest;
}  // namespace tvapi

namespace tolva {

class ConfigSnapshot;
class TolvaConfig;
class TolvaDriveGroup;
class TolvaEventDB;
class TolvaVirtualDrive;

// The key of a virtual drive in the stripe-cache pairing maps.
inline int32_t VirtualDriveKey(int32_t dg_id, int32_t vd_id) {
  return dg_id * 65536 + vd_id;
}

// What the virtual-drive operations reach of the service. Every call is made
// under the service mutex.
class VirtualDriveService {
 public:
  using PairingMap = std::map<int32_t, TolvaVirtualDrive*>;

  virtual ~VirtualDriveService() = default;
  virtual std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>& group_map() = 0;
  virtual TolvaConfig& config() = 0;
  // Null while the service has not opened it.
  virtual TolvaEventDB* event_db() = 0;
  // Saves the configuration and marks drives, groups, virtual drives and the
  // consistency check changed. 0; negative when the file could not be
  // written: the configuration is then put back as `before` holds it, and
  // the caller takes back what else it changed.
  virtual int save_config_and_notify(const ConfigSnapshot& before) = 0;
  // Key of a virtual drive that serves as a stripe cache -> the one using it.
  virtual PairingMap& cache_owners() = 0;
  // Key of a virtual drive that uses a stripe cache -> its cache.
  virtual PairingMap& caches() = 0;
  // What the disk-arrival handler does once when the disk of virtual drive
  // (dg_id, vd_id) first arrives: turn its write cache on, delete its
  // partition layout. Setting replaces both flags.
  virtual void SetArrivalActions(int32_t dg_id, int32_t vd_id, bool write_back, bool clean) = 0;
  // Forgets the clean flag (a disk whose start failed is never cleaned).
  virtual void ClearCleanOnArrival(int32_t dg_id, int32_t vd_id) = 0;
  // Forgets both flags (the id may be given to a new virtual drive).
  virtual void ClearArrivalActions(int32_t dg_id, int32_t vd_id) = 0;
};

class VirtualDriveOperations {
 public:
  explicit VirtualDriveOperations(VirtualDriveService& service) : service_(service) {}

  // `force_clean`: the new disk's partition layout is deleted on its first
  // arrival (the private extended create only).
  Status VirtualDriveCreate(const tvapi::VirtualDriveCreateRequest& request,
                            tvapi::VirtualDriveCreateReply* reply, bool force_clean);
  Status VirtualDriveCreate(const tvapi::VirtualDriveCreateRequest& request,
                            tvapi::ExtendedVirtualDriveCreateReply* reply, bool force_clean);
  Status VirtualDriveDelete(const tvapi::VirtualDriveDeleteRequest& request,
                            tvapi::VirtualDriveDeleteReply* reply);
  Status VirtualDriveEdit(const tvapi::VirtualDriveEditRequest& request,
                          tvapi::VirtualDriveEditReply* reply);
  Status VirtualDriveList(const tvapi::VirtualDriveListRequest& request,
                          tvapi::VirtualDriveListReply* reply);
  Status VirtualDriveListID(const tvapi::VirtualDriveListIDRequest& request,
                            tvapi::VirtualDriveListIDReply* reply);
  Status VirtualDriveDescribe(const tvapi::VirtualDriveDescribeRequest& request,
                              tvapi::VirtualDriveDescribeReply* reply);

 private:
  TolvaDriveGroup* FindGroup(int32_t dg_id);
  // Saves the configuration without virtual drive `vd_id` of `group`, then
  // takes the drive out of Windows, the kernel and the group and records the
  // deletion; false, with nothing changed, when that save fails.
  bool DeleteOne(TolvaDriveGroup& group, int32_t vd_id);
  Status RemoveStripeCache(TolvaVirtualDrive& vd, bool force);
  Status AddStripeCache(TolvaDriveGroup& group, TolvaVirtualDrive& vd, const std::string& value);
  void RecordEvent(uint64_t code, int32_t dg_id, int32_t vd_id);

  VirtualDriveService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_VIRTUAL_DRIVE_OPERATIONS_H_

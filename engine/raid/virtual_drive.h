// One virtual drive at run time: a contiguous block range of its drive group,
// which the virtual NVMe controller driver shows Windows as a disk. The object
// registers the range with its NVMe identity, follows kernel relaunches,
// finds its disk path and may be paired with another virtual drive for the
// stripe cache.
//
// Stored by value in its group's map; the group outlives it. No lock: callers
// hold the service mutex.

#ifndef TOLVA_ENGINE_RAID_VIRTUAL_DRIVE_H_
#define TOLVA_ENGINE_RAID_VIRTUAL_DRIVE_H_

#include <cstdint>
#include <string>

#include "engine/raid/drive_group_context.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

class TolvaDriveGroup;

class TolvaVirtualDrive {
 public:
  TolvaVirtualDrive(TolvaDriveGroup* group, const tvapi::VirtualDriveConfig& config,
                    const DriveGroupContext& context);

  // Registers the drive (IOCTL_VD_CREATE) when its group allows it.
  int start();
  int stop();
  // IOCTL_VD_RESUME after a kernel relaunch.
  int resume();
  void cleanup() const;
  // The cache child's state when it is not optimal, else the group's.
  int32_t get_state() const;
  std::string get_disk_path() const;
  void refresh_disk_path();
  std::string get_cache_description(bool with_path) const;

  // Stripe cache.
  int check();
  int setup_stripe_cache(bool clear);
  int remove_stripe_cache(bool wait);
  int flush_stripe_cache();
  int flush_progress(double* fraction);

  int32_t dg_id() const { return dg_id_; }
  int32_t vd_id() const { return vd_id_; }
  uint32_t combined_id() const { return combined_id_; }
  uint64_t block_offset() const { return block_offset_; }
  uint64_t block_num() const { return block_num_; }
  const std::string& nqn() const { return nqn_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  const std::string& fw_rev() const { return fw_rev_; }
  bool started() const { return started_; }
  bool exported() const { return exported_; }
  uint64_t uuid() const { return uuid_; }
  const std::string& dev_path() const { return dev_path_; }
  bool cache_attached() const { return cache_attached_; }
  TolvaVirtualDrive* cache_child() const { return cache_child_; }
  TolvaVirtualDrive* cache_parent() const { return cache_parent_; }
  void set_cache_child(TolvaVirtualDrive* child) { cache_child_ = child; }
  void set_cache_parent(TolvaVirtualDrive* parent) { cache_parent_ = parent; }

 private:
  std::string mapping_name() const;
  // Runs a mapping command: 0 only when it ran and exited with 0.
  int run_mapping(const std::vector<std::string>& argv, std::string* output);

  TolvaDriveGroup* group_;
  int32_t dg_id_;
  int32_t vd_id_;
  uint32_t combined_id_;
  uint64_t block_offset_;
  uint64_t block_num_;
  std::string nqn_;
  std::string model_;
  std::string serial_;
  std::string fw_rev_;
  DriveGroupContext context_;
  bool started_ = false;
  bool exported_ = false;
  uint64_t uuid_;
  TolvaVirtualDrive* cache_child_ = nullptr;
  TolvaVirtualDrive* cache_parent_ = nullptr;
  std::string dev_path_;
  bool cache_attached_ = false;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_VIRTUAL_DRIVE_H_

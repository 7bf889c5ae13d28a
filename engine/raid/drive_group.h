// One drive group at run time: member drives in RAID0, 1, 10, 5 or 6, the
// virtual drives laid out back to back in it, its space accounting, its state
// (derived from members and flags), its registration with the virtual NVMe
// controller driver, its 128 virtual queue pairs and its staging record in
// the GPU IPC page.
//
// The service's drive-group map shares ownership of it. It has no lock;
// every caller holds the service mutex.

#ifndef TOLVA_ENGINE_RAID_DRIVE_GROUP_H_
#define TOLVA_ENGINE_RAID_DRIVE_GROUP_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/raid/drive_group_context.h"
#include "engine/raid/physical_drive.h"
#include "engine/raid/virtual_drive.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

class DMASpace;

inline constexpr int32_t kMaxDriveGroups = 4;
inline constexpr uint64_t kNoSyncPosition = ~0ull;

class TolvaDriveGroup {
 public:
  using Drive = std::shared_ptr<TolvaPhysicalDrive>;

  // Prepares the members (parallel deallocation for a new group, resets of
  // drives other than NVMe PCI) and builds the group, which evaluates and
  // publishes its first state. None when the id is outside 0..3 or the
  // member count does not fit the mode.
  static std::shared_ptr<TolvaDriveGroup> create(const DriveGroupContext& context, int32_t dg_id,
                                                 int32_t mode, uint64_t block_num,
                                                 std::vector<Drive> members, uint32_t flags,
                                                 uint64_t uuid, uint64_t sync_pos,
                                                 int32_t init_type, int32_t rebuild_speed);
  TolvaDriveGroup(const TolvaDriveGroup&) = delete;
  TolvaDriveGroup& operator=(const TolvaDriveGroup&) = delete;

  // Kernel registration.
  int start();
  int stop();
  int reset_dg();
  int resume();
  // Releases the members and the group's GPU and check traces; refused
  // (logged) while the group holds virtual drives.
  void delete_dg();

  // Virtual drives.
  TolvaVirtualDrive* create_vd(const tvapi::VirtualDriveConfig& config);
  int delete_vd(int32_t vd_id);
  TolvaVirtualDrive* find_vd(int32_t vd_id);
  int check_vd(int32_t vd_id);
  int stop_vd(int32_t vd_id);
  TolvaVirtualDrive* find_vd_by_offset(uint64_t offset);

  // Members.
  Drive find_pd(int32_t kernel_id) const;
  void insert_pd(const Drive& drive, size_t index);
  int remove_pd(const Drive& drive);
  int replace_pd(const Drive& old_drive, const Drive& new_drive);

  void rebuild_done();
  int flush_vwc();

  // Geometry.
  std::string make_vd_identity(int32_t vd_id, uint64_t blocks) const;
  uint64_t align_vd_size(uint64_t bytes) const;
  uint64_t required_pd_sectors() const;
  uint64_t member_sectors() const;
  int64_t data_pd_count() const;

  // Clears the group's doorbell page and initialises its 128 virtual queue
  // pairs, adding their record indices to `changed`.
  void setup_vqueues(const DMASpace& dma, std::set<uint32_t>* changed);
  // Evaluates the state and writes the staging record.
  void update_ipc_dg();
  int32_t evaluate_state();
  // Whether the group serves its data now and would not with `drive` offline.
  bool needs(const TolvaPhysicalDrive& drive) const;
  void set_readonly(bool on);
  // True when the GPU pass must be relaunched for the speed to take effect.
  bool set_rebuild_speed(int32_t speed);

  int32_t dg_id() const { return dg_id_; }
  int32_t mode() const { return mode_; }
  int32_t parity_count() const { return parity_count_; }
  uint64_t block_num() const { return block_num_; }
  uint64_t free_block_num() const { return free_block_num_; }
  uint64_t used_block_num() const { return used_block_num_; }
  int32_t last_vd_id() const { return last_vd_id_; }
  int32_t state() const { return state_; }
  uint32_t flags() const { return flags_; }
  int32_t rebuild_speed() const { return rebuild_speed_; }
  uint64_t sync_pos() const { return sync_pos_; }
  void set_sync_pos(uint64_t position) { sync_pos_ = position; }
  // After a clean stop: the next start needs no resynchronisation.
  void clear_dirty() { flags_ &= ~static_cast<uint32_t>(tvapi::DGF_DIRTY); }
  // Flag changes from the control operations; the state follows at the next
  // evaluation (update_ipc_dg).
  void add_flags(uint32_t bits) { flags_ |= bits; }
  void clear_flags(uint32_t bits) { flags_ &= ~bits; }
  bool position_hold() const { return position_hold_; }
  void set_position_hold(bool hold) { position_hold_ = hold; }
  bool kmem_member_present() const { return kmem_member_present_; }
  uint64_t uuid() const { return uuid_; }
  const std::vector<Drive>& members() const { return members_; }
  std::map<int32_t, TolvaVirtualDrive>& virtual_drives() { return virtual_drives_; }
  const DriveGroupContext& context() const { return context_; }

 private:
  TolvaDriveGroup(const DriveGroupContext& context, int32_t dg_id, int32_t mode, uint64_t block_num,
                  std::vector<Drive> members, uint32_t flags, uint64_t uuid, uint64_t sync_pos,
                  int32_t rebuild_speed);
  std::vector<uint32_t> member_words() const;
  void record_event(uint64_t code, std::map<std::string, std::string> keys);

  int32_t dg_id_;
  int32_t mode_;
  int32_t parity_count_;
  uint64_t block_num_;
  uint64_t free_block_num_;
  uint64_t used_block_num_ = 0;
  int32_t last_vd_id_ = -1;
  int32_t state_ = 0;
  std::vector<Drive> members_;
  std::map<int32_t, TolvaVirtualDrive> virtual_drives_;
  DriveGroupContext context_;
  uint32_t flags_;
  int32_t rebuild_speed_;
  uint64_t sync_pos_;
  bool position_hold_ = false;
  bool kmem_member_present_ = false;
  uint64_t uuid_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_DRIVE_GROUP_H_

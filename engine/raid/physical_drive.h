// One physical drive at run time: identity, kernel id (its registration with
// the virtual NVMe controller driver), usable size, queue geometry, flags and
// the state they yield, and the operations drive groups, the worker, hot-plug
// handling and the control operations call on it. Each state change is passed
// on immediately: GPU IPC page, slot LEDs, event database, resource-change
// stream.
//
// Shared by the drive table, the groups' member lists, the hot-spare pool and
// the GPU thread's pending lists. It has no lock; callers hold the service
// mutex.

#ifndef TOLVA_ENGINE_RAID_PHYSICAL_DRIVE_H_
#define TOLVA_ENGINE_RAID_PHYSICAL_DRIVE_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "engine/gpu/gpu_device.h"
#include "engine/raid/drive_environment.h"
#include "engine/raid/metadata_region.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

// Kernel ids the driver hands out index 32 slots of the IPC page, the
// queue-pair table and the DMA space.
inline constexpr int32_t kMaxKernelIds = 32;
inline bool kernel_id_in_range(int32_t id) {
  return id >= 0 && id < kMaxKernelIds;
}

// IPC page slots of a drive, by kernel id.
inline constexpr size_t kIpcDriveStates = 2328;       // i32 each
inline constexpr size_t kIpcRebuildPositions = 2456;  // u64 each

inline constexpr uint64_t kNoRebuild = ~0ull;

// -129: the kind does not do this.
inline constexpr int kNotSupported = -129;

// Doorbell page of a drive: host, GPU and physical address.
using DoorbellRecord = BufferEntry;

// Argument of internal_io; the same 40 bytes go to the kernel for NVMe PCI.
struct InternalIoRequest {
  uint32_t pd_id = 0;
  uint32_t kernel_id = 0;
  uint32_t type = 0;  // kInternalRead, kInternalWrite, kInternalFlush
  uint32_t zero = 0;
  uint64_t buffer = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
static_assert(sizeof(InternalIoRequest) == 40);

// Writes queue-pair record `record` (128 bytes) for queue `queue`: doorbells at
// 2*q*stride and (2*q+1)*stride of `doorbell`; clears the submission buffer
// over 32 KiB (`drive_queue`) or 64 KiB, the completion buffer over 8 or
// 16 KiB.
void init_qp(uint8_t* record, uint16_t queue, uint32_t stride, const DoorbellRecord& doorbell,
             const BufferEntry& sq, const BufferEntry& cq, bool drive_queue);

class TolvaPhysicalDrive : public MetadataDrive {
 public:
  TolvaPhysicalDrive(const DriveContext& context, const tvapi::PhysicalDriveConfig& config);
  TolvaPhysicalDrive(const TolvaPhysicalDrive&) = delete;
  TolvaPhysicalDrive& operator=(const TolvaPhysicalDrive&) = delete;

  // Virtual operations, in slot order.
  virtual DoorbellRecord get_doorbell() = 0;                // 0
  virtual uint32_t get_db_stride() = 0;                     // 1
  virtual bool backend_flag() = 0;                          // 2
  virtual void setup_doorbell() {}                          // 3
  virtual void clear_doorbell() {}                          // 4
  virtual void update_led() {}                              // 5
  virtual int reset_device() { return 0; }                  // 6
  virtual void reset_qps(std::set<uint32_t>* changed);      // 7
  virtual int dealloc() = 0;                                // 8
  virtual int disable_device() { return 0; }                // 9
  virtual bool check_smart() { return false; }              // 10
  virtual int get_vwc(bool* enabled) = 0;                   // 11
  virtual int set_vwc(bool enable) = 0;                     // 12
  virtual uint32_t get_nsid() { return 1; }                 // 13
  virtual int internal_io(InternalIoRequest* request) = 0;  // 14
  virtual int hot_plugged() = 0;                            // 15
  virtual int hot_removed() = 0;                            // 16
  ~TolvaPhysicalDrive() override;                           // 17

  // State and membership. update_state: event -1 drive gone, 1 (re)appeared,
  // 0 re-evaluate; 0 unchanged, 1 changed with activity unchanged, 2 became
  // active, 3 stopped being active.
  int update_state(int event);
  int join_dg(int32_t dg_id, bool rebuilding);
  int leave_dg();
  // 0 to 3 as update_state, -1 when already in force, -2 unknown marker.
  int set_marker(int32_t marker);
  void finish_rebuild();
  void update_rebuild_progress(uint64_t position);
  bool mark_stale_unless_active();
  // Flag changes from outside (hot-spare pool, locate), then update_state(0).
  // Puts the flags and the rebuild position back as they were before a
  // change that could not be saved; the state follows them.
  int restore_flags(uint32_t flags, uint64_t rebuild_pos);
  int add_flags(uint32_t bits);
  int clear_flags(uint32_t bits);
  // Takes the drive offline through PDF_DISABLED; the rebuild position is
  // reset only when the flag was not set yet.
  void mark_offline();

  // Wrappers with retry and logging.
  int reset();
  int disable();
  int flush();
  int32_t get_numa_node();

  // The drive's record for the configuration; the SED key is never put in.
  tvapi::PhysicalDriveConfig to_config() const;

  // MetadataDrive.
  int32_t pd_id() const override { return pd_id_; }
  uint64_t usable_sectors() const override { return usable_sectors_; }
  uint32_t flags() const override { return flags_; }
  int32_t state() const override { return state_; }
  int internal_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) override;

  int32_t pd_type() const { return pd_type_; }
  const std::string& guid() const { return guid_; }
  const std::string& dev_path() const { return dev_path_; }
  int32_t led_slot() const { return led_slot_; }
  int32_t dg_id() const { return dg_id_; }
  int32_t kernel_id() const { return kernel_id_; }
  uint64_t slot_bdf() const { return slot_bdf_; }
  uint64_t dev_bdf() const { return dev_bdf_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  int32_t nrq() const { return nrq_; }
  int32_t qlen() const { return qlen_; }
  int32_t lba_shift() const { return lba_shift_; }
  uint64_t rebuild_pos() const { return rebuild_pos_; }
  uint32_t timeout_ms() const { return timeout_ms_; }
  uint64_t uuid() const { return uuid_; }
  uint64_t restricted_nr_sects() const { return restricted_nr_sects_; }
  bool dblfwd() const { return dblfwd_; }
  bool kmem() const { return kmem_; }
  // Doorbell forwarding that the driver requires (NVMe PCI only).
  virtual bool forced_dblfwd() const { return false; }
  bool io_error() const { return io_error_; }
  void clear_io_error() { io_error_ = false; }
  const uint8_t* smart_log() const { return smart_log_; }
  bool smart_valid() const { return smart_valid_; }
  int16_t temperature() const { return temperature_; }
  LedDescriptor led_descriptor() const;
  // Shows the drive's state on its slot LED, or the locate pattern.
  void show_led();
  // The volatile write cache of an NVMe drive whose identify capabilities
  // are `caps`: reported off and refused when the drive has none.
  int nvme_get_vwc(uint64_t caps, bool* enabled);
  int nvme_set_vwc(uint64_t caps, bool enable);

 protected:
  // update_state after a flag change from outside, and the slot's pattern
  // when only the spare assignment changed; `before` is the old flags.
  int flags_changed(uint32_t before);

  // Copies a text field from a drive (up to its first NUL) into a text that
  // is valid UTF-8.
  static std::string drive_text(const uint8_t* bytes, size_t length);

  // Kernel block backends (fabric, SCSI and block-device drives), with the
  // 776-byte IOCTL_BLK_CREATE record the drive keeps.
  // Registers `dev_path_` of `size_bytes` and takes over the kernel id and
  // the common geometry: 0 or negative; a kernel id outside 0..31 is given
  // back and fails the registration.
  int register_block_backend(uint64_t size_bytes, uint8_t* record);
  // False, with the drive failed, when `size_bytes` is too small for a block
  // backend.
  bool block_size_ok(uint64_t size_bytes);
  int block_reset();
  int path_io(InternalIoRequest* request);
  // hot_removed of the block kinds: -103 when already missing.
  int block_removed(uint8_t* record);

  DriveContext context_;
  int32_t pd_type_;
  std::string guid_;
  std::string dev_path_;
  int32_t led_slot_ = -1;
  int32_t dg_id_;
  int32_t pd_id_;
  int32_t kernel_id_ = -1;
  uint64_t slot_bdf_ = 0xFFFFFFFF;
  std::string model_;
  std::string serial_ = "N/A";
  uint64_t usable_sectors_ = 0;
  int32_t nrq_ = 0;
  int32_t qlen_ = 0;
  int32_t lba_shift_ = 0;
  uint32_t flags_;
  int32_t state_ = 0;
  uint64_t rebuild_pos_;
  std::string sed_key_;
  uint32_t timeout_ms_;
  uint64_t uuid_;
  bool dblfwd_ = false;
  bool kmem_ = false;
  uint64_t restricted_nr_sects_;
  bool io_error_ = false;
  uint64_t dev_bdf_ = ~0ull;
  uint8_t smart_log_[512] = {};
  bool smart_valid_ = false;
  int16_t temperature_ = 0;
};

// The drive of the record's kind, brought up; none for types 0, 6 and 7.
std::shared_ptr<TolvaPhysicalDrive> create_physical_drive(const DriveContext& context,
                                                          const tvapi::PhysicalDriveConfig& config);

// The device path and kind an identifier names: 0, or negative (-2 when no
// device carries it). `disks` may be null; one is then listed.
int resolve_wwid(DriveOs& os, const std::string& identifier, std::string* dev_path,
                 int32_t* pd_type, const DiskList* disks);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_PHYSICAL_DRIVE_H_

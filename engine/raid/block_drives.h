// The drive kinds other than the local NVMe SSD. Fabric, SCSI and
// block-device drives become kernel block backends of the virtual NVMe
// controller driver (IOCTL_BLK_CREATE returns their kernel id), and the
// engine does its own metadata I/O on them by their device path. A fake drive
// exists only for the engine and the driver: it takes a kernel id and has no
// device. All four ring their queues through the DMA space's forwarding page.

#ifndef TOLVA_ENGINE_RAID_BLOCK_DRIVES_H_
#define TOLVA_ENGINE_RAID_BLOCK_DRIVES_H_

#include <cstdint>

#include "engine/platform/kernel_requests.h"
#include "engine/raid/physical_drive.h"

namespace tolva {

// What the four kinds share: the forwarding page, stride 4, no device reset
// of their own beyond the block reset.
class ForwardedDrive : public TolvaPhysicalDrive {
 public:
  using TolvaPhysicalDrive::internal_io;
  using TolvaPhysicalDrive::TolvaPhysicalDrive;
  DoorbellRecord get_doorbell() override;
  uint32_t get_db_stride() override { return 4; }
};

class NVMeFabricDrive : public ForwardedDrive {
 public:
  using ForwardedDrive::ForwardedDrive;
  using TolvaPhysicalDrive::internal_io;
  ~NVMeFabricDrive() override;
  // Brings the drive up with `event`: 0 (also for a namespace the disk list
  // does not show, which leaves the drive missing) or the failing result.
  int init(int event);

  bool backend_flag() override { return false; }
  int reset_device() override { return block_reset(); }
  int dealloc() override;
  int get_vwc(bool* enabled) override;
  int set_vwc(bool enable) override;
  int internal_io(InternalIoRequest* request) override { return path_io(request); }
  int hot_plugged() override;
  int hot_removed() override { return block_removed(blk_record_); }

 private:
  uint8_t blk_record_[kBlockDriveRecordSize] = {};
  uint64_t caps_ = 0;
};

class SCSIDrive : public ForwardedDrive {
 public:
  using ForwardedDrive::ForwardedDrive;
  using TolvaPhysicalDrive::internal_io;
  ~SCSIDrive() override;
  int init(int event);  // 0 or -22

  bool backend_flag() override { return backend_; }
  void update_led() override;
  int reset_device() override { return block_reset(); }
  int dealloc() override { return kNotSupported; }
  int get_vwc(bool*) override { return 0; }  // the cache queries answer 0
  int set_vwc(bool) override { return 0; }
  int internal_io(InternalIoRequest* request) override { return path_io(request); }
  int hot_plugged() override;
  int hot_removed() override { return block_removed(blk_record_); }

 private:
  uint8_t blk_record_[kBlockDriveRecordSize] = {};
  bool backend_ = false;
};

class BlockDeviceDrive : public ForwardedDrive {
 public:
  using ForwardedDrive::ForwardedDrive;
  using TolvaPhysicalDrive::internal_io;
  ~BlockDeviceDrive() override;
  int init(int event);  // 0 or -22

  bool backend_flag() override { return backend_; }
  int reset_device() override { return block_reset(); }
  int dealloc() override { return kNotSupported; }
  int get_vwc(bool*) override { return kNotSupported; }
  int set_vwc(bool) override { return kNotSupported; }
  int internal_io(InternalIoRequest* request) override { return path_io(request); }
  int hot_plugged() override;
  int hot_removed() override { return block_removed(blk_record_); }

  const uint8_t* blk_record() const { return blk_record_; }

 private:
  uint8_t blk_record_[kBlockDriveRecordSize] = {};
  bool backend_ = false;
};

class FakeDrive : public ForwardedDrive {
 public:
  // Takes a kernel id; a drive that gets none is missing.
  FakeDrive(const DriveContext& context, const tvapi::PhysicalDriveConfig& config);
  using TolvaPhysicalDrive::internal_io;
  ~FakeDrive() override;

  bool backend_flag() override { return false; }
  int dealloc() override;
  int get_vwc(bool* enabled) override {
    *enabled = false;
    return 0;
  }
  int set_vwc(bool) override { return kNotSupported; }
  int internal_io(InternalIoRequest*) override { return kNotSupported; }
  int hot_plugged() override { return kNotSupported; }
  int hot_removed() override { return kNotSupported; }
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_BLOCK_DRIVES_H_

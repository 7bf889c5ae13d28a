// What the drives that the virtual NVMe controller driver serves as kernel
// block backends share: registration by IOCTL_BLK_CREATE, reset, removal and
// the engine's own I/O through the device path.

#include <spdlog/spdlog.h>

#include <cstring>

#include "engine/raid/block_geometry.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/physical_drive.h"

namespace tolva {
namespace {

// The wrapper asks for the PDO name through a plain function; the drive's
// operating-system calls are reached through the registering thread.
thread_local DriveOs* pdo_os = nullptr;

int pdo_name_of(const std::string& path, std::string* name) {
  return pdo_os ? pdo_os->get_pdo_name(path, name) : -2;
}

}  // namespace

int TolvaPhysicalDrive::register_block_backend(uint64_t size_bytes, uint8_t* record) {
  if (!fill_block_record(record, dev_path_)) return -22;
  pdo_os = context_.os.get();
  int rc = ioctl_blk_create(context_.kernel_channel, record, pdo_name_of);
  pdo_os = nullptr;
  if (rc < 0) return rc;
  int32_t id;
  memcpy(&id, record, 4);
  if (!kernel_id_in_range(id)) {
    spdlog::error("PD{}: kernel id {} out of range", pd_id_, id);
    ioctl_blk_destroy(context_.kernel_channel, static_cast<uint32_t>(id));
    memset(record, 0, kBlockDriveRecordSize);
    return -34;
  }
  kernel_id_ = id;
  nrq_ = kBlockQueues;
  qlen_ = 9;
  lba_shift_ = 9;
  usable_sectors_ = block_usable_sectors(size_bytes, restricted_nr_sects_);
  return 0;
}

bool TolvaPhysicalDrive::block_size_ok(uint64_t size_bytes) {
  if (size_bytes >= kMinBlockDeviceBytes) return true;
  spdlog::error("PD{} size too small: {}", pd_id_, size_bytes);
  update_state(-1);
  return false;
}

int TolvaPhysicalDrive::block_reset() {
  int rc = ioctl_blk_reset(context_.kernel_channel, static_cast<uint32_t>(dg_id_),
                           static_cast<uint32_t>(kernel_id_));
  if (rc < 0) {
    spdlog::error("Failed to reset PD{}", pd_id_);
    return rc;
  }
  return 0;
}

int TolvaPhysicalDrive::path_io(InternalIoRequest* request) {
  if (request->type != kInternalRead && request->type != kInternalWrite) {
    spdlog::error("Unknown internal req type {}", request->type);
    return -1;
  }
  int rc = context_.os->raw_io(dev_path_, reinterpret_cast<void*>(request->buffer), request->offset,
                               request->length, request->type == kInternalRead);
  if (rc != 0) spdlog::error("PD{}: Failed to do internal IO: {}", pd_id_, rc);
  return rc;
}

int TolvaPhysicalDrive::block_removed(uint8_t* record) {
  if (state_ == tvapi::PDS_MISSING) {
    spdlog::warn("PD{}/{} hotremoved in missing state", pd_id_, block_record_name(record));
    return -103;
  }
  update_state(-1);
  if (kernel_id_in_range(kernel_id_)) {
    ioctl_blk_destroy(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  }
  kernel_id_ = -1;
  memset(record, 0, kBlockDriveRecordSize);
  return 0;
}

}  // namespace tolva

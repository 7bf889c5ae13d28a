/*
 * Puts a SCSI disk into service as a kernel block backend and takes it out again. Initialization
 * resolves the WWID in guid_ to a device path, queries the disk through that path and registers
 * its size; hot plugging repeats this with event 1. The destructor destroys the kernel device.
 */
#include <spdlog/spdlog.h>

#include "engine/raid/block_drives.h"
#include "engine/raid/block_geometry.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/utf8_clean.h"

namespace tolva {

int SCSIDrive::init(int event) {
  // Cleared before any step can fail, so a failed repeat does not keep values from an earlier run.
  kernel_id_ = -1;
  nrq_ = qlen_ = lba_shift_ = 0;
  usable_sectors_ = 0;
  if (context_.os->find_scsi_path_by_wwid(guid_, &dev_path_) != 0) {
    update_state(-1);
    return -22;
  }
  uint64_t size = 0;
  std::string model;
  if (context_.os->scsi_get_dev_info(dev_path_, &model, &size, &backend_) != 0) {
    update_state(-1);
    return -22;
  }
  model_ = utf8_clean(model);
  if (!block_size_ok(size)) return -22;
  if (register_block_backend(size, blk_record_) < 0) {
    update_state(-1);
    return -22;
  }
  update_state(event);
  return 0;
}

void SCSIDrive::update_led() {
  show_led();
}

int SCSIDrive::hot_plugged() {
  int rc = init(1);
  if (rc != 0) {
    spdlog::error("PD{} hot_plugged: failed to initialize drive", pd_id_);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, dev_path_,
               pd_state_to_string(state_));
  return 0;
}

SCSIDrive::~SCSIDrive() {
  // An id out of range, such as the initial -1, means there is no kernel device to destroy.
  if (state_ != tvapi::PDS_MISSING && kernel_id_in_range(kernel_id_)) {
    ioctl_blk_destroy(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  }
  if (context_.led_manager) context_.led_manager->remove_slot(led_descriptor());
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

}  // namespace tolva

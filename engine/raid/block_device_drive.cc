/*
 * Brings up a drive on a device or file named in its GUID: init() has the path checked, waits for
 * a size, registers a kernel backend and only then applies the event. Hot plug runs the same
 * init() with event 1, and the destructor gives the kernel id back.
 */
#include <spdlog/spdlog.h>

#include <chrono>

#include "engine/raid/block_drives.h"
#include "engine/raid/block_geometry.h"
#include "engine/raid/enum_text.h"

namespace tolva {

namespace {
constexpr size_t kBlockPrefixLength = 10;  // "tolva.blk:"
}

int BlockDeviceDrive::init(int event) {
  kernel_id_ = -1;
  nrq_ = qlen_ = lba_shift_ = 0;
  usable_sectors_ = 0;
  backend_ = false;
  dev_path_ = guid_.size() > kBlockPrefixLength ? guid_.substr(kBlockPrefixLength) : "";

  // Only a block device that holds nothing else, or a file under an allowed
  // folder, may become a drive: the engine would otherwise overwrite it.
  if (dev_path_.empty() || !context_.os->block_path_allowed(dev_path_)) {
    spdlog::error("PD{}: block path not allowed: {}", pd_id_, dev_path_);
    update_state(-1);
    return -22;
  }

  // Rounds the time-out up to whole seconds, one try for each: 2500 ms gives 3 tries, 0 ms gives
  // none and init() fails with size 0.
  uint32_t attempts = (timeout_ms_ + 999) / 1000;
  uint64_t size = 0;
  for (uint32_t i = 0; i < attempts; ++i) {
    if (context_.os->get_device_size(dev_path_, &size) == 0 && size != 0) break;
    size = 0;
    context_.clock->Sleep(std::chrono::seconds(1));
  }
  if (size == 0) {
    update_state(-1);
    return -22;
  }
  // block_size_ok() calls update_state(-1) itself; a failed registration does not, hence the call
  // below.
  if (!block_size_ok(size)) return -22;
  if (register_block_backend(size, blk_record_) < 0) {
    update_state(-1);
    return -22;
  }
  model_ = "TOLVA_Generic_Blk";
  update_state(event);
  return 0;
}

int BlockDeviceDrive::hot_plugged() {
  int rc = init(1);
  if (rc != 0) return rc;
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id_, guid_,
               dev_path_, pd_state_to_string(state_), nrq_, qlen_);
  return 0;
}

BlockDeviceDrive::~BlockDeviceDrive() {
  // block_removed() sets kernel_id_ to -1 once the backend is destroyed, so a removed drive is not
  // destroyed twice.
  if (state_ != tvapi::PDS_MISSING && kernel_id_in_range(kernel_id_)) {
    ioctl_blk_destroy(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  }
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

}  // namespace tolva

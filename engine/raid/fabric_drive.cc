/*
 * Finds an NVMe namespace by its guid, registers it as a block backend and runs dealloc and write
 * cache requests on it. Hot plugging is init with event 1, so both share the same lookup and
 * registration. The state decides later behaviour: for a missing drive, dealloc sends nothing and
 * the destructor skips the destroy ioctl.
 */
#include <spdlog/spdlog.h>

#include "engine/raid/block_drives.h"
#include "engine/raid/block_geometry.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/utf8_clean.h"

namespace tolva {

namespace {
constexpr uint64_t kFabricCapDealloc = 0x04;
}  // namespace

int NVMeFabricDrive::init(int event) {
  kernel_id_ = -1;
  nrq_ = qlen_ = lba_shift_ = 0;
  usable_sectors_ = 0;
  DiskList disks;
  int rc = context_.os->list_disks(&disks);
  if (rc != 0) {
    update_state(-1);
    return rc;
  }
  // The guid gives a subsystem nqn and a namespace id, and looking these up gives the device path.
  // A miss at any of the three steps passes -1 to update_state but returns 0, so 0 does not mean
  // that a drive was found.
  auto wwid = disks.wwids.find(guid_);
  if (wwid == disks.wwids.end()) {
    update_state(-1);
    return 0;
  }
  auto subsystem = disks.subsystems.find(wwid->second.nqn);
  if (subsystem == disks.subsystems.end()) {
    update_state(-1);
    return 0;
  }
  auto ns = subsystem->second.namespaces.find(wwid->second.nsid);
  if (ns == subsystem->second.namespaces.end()) {
    update_state(-1);
    return 0;
  }
  dev_path_ = ns->second.path;
  model_ = utf8_clean(subsystem->second.model);
  uint64_t size = ns->second.size_bytes;
  spdlog::debug("blk dev: {}", dev_path_);
  if (!block_size_ok(size)) return -22;
  rc = register_block_backend(size, blk_record_);
  if (rc < 0) {
    update_state(-1);
    return rc;
  }
  update_state(event);
  context_.os->nvme_identify(dev_path_, &caps_);
  // set_vwc passes caps_ on, so this has to follow nvme_identify, which receives caps_ to fill.
  if (flags_ & tvapi::PDF_VWC_OFF) set_vwc(false);
  return 0;
}

int NVMeFabricDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id_);
  if (state_ == tvapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return 0;
  }
  if (!(caps_ & kFabricCapDealloc)) {
    spdlog::debug("PD{} does not support dealloc", pd_id_);
    return kNotSupported;
  }
  int rc = context_.os->nvme_dealloc_path(dev_path_);
  if (rc < 0) return rc;
  spdlog::debug("Dealloc PD{} done", pd_id_);
  return 0;
}

int NVMeFabricDrive::get_vwc(bool* enabled) {
  return nvme_get_vwc(caps_, enabled);
}

int NVMeFabricDrive::set_vwc(bool enable) {
  return nvme_set_vwc(caps_, enable);
}

int NVMeFabricDrive::hot_plugged() {
  int rc = init(1);
  if (rc != 0) {
    spdlog::error("PD{} hot_plugged: failed to init drive", pd_id_);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, dev_path_,
               pd_state_to_string(state_));
  return 0;
}

NVMeFabricDrive::~NVMeFabricDrive() {
  // The cast would turn the -1 set by init into 4294967295, so the range test stands before it.
  if (state_ != tvapi::PDS_MISSING && kernel_id_in_range(kernel_id_)) {
    ioctl_blk_destroy(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  }
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

}  // namespace tolva

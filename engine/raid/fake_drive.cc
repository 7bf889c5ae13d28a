/*
 * Sets up a drive from a kernel id and a made-up path, model and geometry, with no device lookup;
 * dealloc reports success without doing anything. The id taken in the constructor is given back in
 * the destructor, unless the state is missing.
 */
#include <spdlog/spdlog.h>

#include "engine/gpu/dma_space.h"
#include "engine/raid/block_drives.h"
#include "engine/raid/block_geometry.h"
#include "engine/raid/enum_text.h"

namespace tolva {

DoorbellRecord ForwardedDrive::get_doorbell() {
  if (!context_.dma_space || !kernel_id_in_range(kernel_id_)) return {};
  return context_.dma_space->get_pd_doorbell(kernel_id_);
}

FakeDrive::FakeDrive(const DriveContext& context, const tvapi::PhysicalDriveConfig& config)
    : ForwardedDrive(context, config) {
  int id = ioctl_alloc_id(context_.kernel_channel);
  // kernel_id_ is not assigned on this path, so the id must be freed here or it would be lost. The
  // -34 then leaves through the same exit as a failed allocation.
  if (id >= 0 && !kernel_id_in_range(id)) {
    spdlog::error("PD{}: kernel id {} out of range", pd_id_, id);
    ioctl_free_id(context_.kernel_channel, static_cast<uint32_t>(id));
    id = -34;
  }
  if (id < 0) {
    update_state(-1);
    return;
  }
  kernel_id_ = id;
  dev_path_ = "tolvadev:fake" + std::to_string(pd_id_);
  model_ = "TOLVA_Fake_PD";
  usable_sectors_ = fake_usable_sectors(restricted_nr_sects_);
  nrq_ = kBlockQueues;
  qlen_ = 9;
  lba_shift_ = 9;
  update_state(0);
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id_, guid_,
               pd_state_to_string(state_), nrq_, qlen_);
}

FakeDrive::~FakeDrive() {
  if (state_ == tvapi::PDS_MISSING) return;
  ioctl_free_id(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  spdlog::info("PD{} destroyed", pd_id_);
}

int FakeDrive::dealloc() {
  spdlog::debug("PD{} supports fake dealloc", pd_id_);
  return 0;
}

}  // namespace tolva

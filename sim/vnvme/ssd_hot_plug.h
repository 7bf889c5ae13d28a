// Surprise removal and re-insertion of the machine's NVMe SSDs in the
// process that runs them (the simulated kernel of the RAID engine), as the
// machine's control socket asks for them.

#ifndef TOLVA_SIM_VNVME_SSD_HOT_PLUG_H_
#define TOLVA_SIM_VNVME_SSD_HOT_PLUG_H_

#include <cstdint>
#include <string>

namespace vnvme {

// The SSD's hardware goes away under its started adapter: the miniport sees
// the surprise removal, and the device is absent from the machine from now
// on. A Windows error: ERROR_DEVICE_NOT_CONNECTED when no adapter of this
// process runs the SSD.
uint32_t PullSsd(const std::string& instance_id);

// A pulled SSD is back in its slot: the stack that saw it go is removed and
// the device starts again from its machine entry, as Plug and Play does for
// hardware that arrives; a drive that the product's miniport takes back is
// announced to the engine. ERROR_FILE_NOT_FOUND for no such device,
// ERROR_ALREADY_EXISTS when it is present.
uint32_t PlugSsd(const std::string& instance_id);

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_SSD_HOT_PLUG_H_

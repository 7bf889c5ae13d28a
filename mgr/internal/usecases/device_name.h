// The device names the manager accepts for a drive the engine should take over or put in
// place of another: a path or an identifier in one of the forms the engine resolves.
#ifndef TOLVA_MGR_INTERNAL_USECASES_DEVICE_NAME_H_
#define TOLVA_MGR_INTERNAL_USECASES_DEVICE_NAME_H_

#include <array>
#include <string_view>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::usecases {

// Tested in this order, byte-wise and case-sensitive.
inline constexpr std::array<std::string_view, 9> validDevPathPrefix = {
    "/dev/nvme", "/dev/sd", "tolva.blk:",
    "t10.",      "naa.",    "nqn.",
    "uuid.",     "eui.",    R"(\\?\scsi#disk&ven_nvme)",
};

bool isDevicePrefixValid(std::string_view device);

// "device shouldn't be empty", "unrecognized device name: <device>", or none.
common::Error checkDeviceName(std::string_view device);

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_DEVICE_NAME_H_

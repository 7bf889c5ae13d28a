// Names of Linux block devices as the file-system table and the device mapper give them.
#ifndef TOLVA_CTL_COMMON_DEVICE_NAMES_H_
#define TOLVA_CTL_COMMON_DEVICE_NAMES_H_

#include <string>

#include "ctl/common/status.h"

namespace tolvactl {

// The block device's own name ("tvd0n1") of a table entry's device field: a path, or
// "UUID=<id>" for /dev/disk/by-uuid/<id>; links are followed to their end.
Status GetFSTABDevName(const std::string& field, std::string* name);

// For a stripe-cache mapping `name` ("dm-3"), its backing device as dmsetup's table shows it;
// for any other device, `name` unchanged.
std::string GetStripecacheBackendDev(const std::string& name);

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_DEVICE_NAMES_H_

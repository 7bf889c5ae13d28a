/*
 * Refuses an empty device name first, then looks only at how the name begins: "/dev/sdc" matches
 * the "/dev/sd" entry and passes, while "/dev/vda" matches none.
 */
#include "mgr/internal/usecases/device_name.h"

#include <string>

namespace tolvamgr::usecases {

bool isDevicePrefixValid(std::string_view device) {
  for (std::string_view prefix : validDevPathPrefix) {
    if (device.starts_with(prefix)) return true;
  }
  return false;
}

common::Error checkDeviceName(std::string_view device) {
  if (device.empty()) return common::NewError("device shouldn't be empty");
  if (isDevicePrefixValid(device)) return {};
  return common::Errorf("unrecognized device name: %s", std::string(device));
}

}  // namespace tolvamgr::usecases

// The device information sets behind HDEVINFO: a snapshot of devices, the
// interfaces handed out of it and the driver lists built for it.

#ifndef TOLVA_SIM_WIN32_DEVICE_INFO_SET_H_
#define TOLVA_SIM_WIN32_DEVICE_INFO_SET_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <setupapi.h>
#include <windows.h>

#include "sim/machine/device_tree.h"

namespace sim::win32 {

struct InterfaceRef {
  size_t element;
  size_t interface;
};

// One driver of a driver list: a driver of a driver-store package.
struct DriverEntry {
  std::string description;
  std::string service;
  std::string hardware_id;  // the id it matched (compatible lists)
  std::string published;    // "oem1.inf", "stornvme.inf"
  std::string provider;
  std::string version;
};

struct DevInfoSet {
  std::vector<Device> tree;        // the whole tree when the set was made
  std::vector<Device> elements;    // the set's devices
  std::vector<InterfaceRef> refs;  // interfaces handed out; Reserved is index + 1
  // Driver lists by element index; kClassList for the set's class list.
  std::map<size_t, std::vector<DriverEntry>> drivers;
  static constexpr size_t kClassList = ~size_t{0};
};

// Sets are used by one thread at a time, as on Windows.
DevInfoSet* SetOf(HDEVINFO handle);
HDEVINFO NewSet(std::unique_ptr<DevInfoSet> set);
bool DestroySet(HDEVINFO handle);
// Index of the element a caller's SP_DEVINFO_DATA names, or npos.
size_t ElementOf(const DevInfoSet& set, const SP_DEVINFO_DATA* data);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_DEVICE_INFO_SET_H_

// Disks with performance counters on a test machine, for the monitor's tests.
#ifndef TOLVA_MGR_INTERNAL_MON_TEST_MACHINE_DISKS_H_
#define TOLVA_MGR_INTERNAL_MON_TEST_MACHINE_DISKS_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_builder.h"

namespace tolvamgr::mon::testing {

// The disk counters' query time ticks every 100 ns.
inline constexpr int64_t kSecond = 10000000;
inline constexpr int64_t kMiB = 1 << 20;

inline std::string DiskInstance(uint32_t number) {
  return "SCSI\\DISK&VEN_SIM&PROD_VD\\" + std::to_string(number);
}

// \\.\PhysicalDrive<number>.
inline void AddDisk(sim::Machine& machine, uint32_t number) {
  sim::Device d;
  d.instance_id = DiskInstance(number);
  d.class_guid = sim::kClassDiskDrive;
  d.kind = "disk";
  d.disk_number = number;
  machine.AddDevice(d);
}

// Sets the counters the disk's performance request answers.
inline void SetCounters(sim::Machine& machine, uint32_t number, const nlohmann::json& counters) {
  machine.Update([&](nlohmann::json& state) {
    nlohmann::json& disks = state["disks"];
    if (!disks.is_array()) disks = nlohmann::json::array();
    for (auto& e : disks) {
      if (e.value("device", "") == DiskInstance(number)) {
        e["performance"] = counters;
        return true;
      }
    }
    disks.push_back({{"device", DiskInstance(number)}, {"performance", counters}});
    return true;
  });
}

}  // namespace tolvamgr::mon::testing

#endif  // TOLVA_MGR_INTERNAL_MON_TEST_MACHINE_DISKS_H_

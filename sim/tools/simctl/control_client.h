// The client end of the machine's control socket (sim/vnvme/machine_control.h):
// how simctl reaches the running RAID engine's process, which holds the
// simulated kernel with the machine's SSDs and the disks of its virtual
// drives.

#ifndef TOLVA_SIM_TOOLS_SIMCTL_CONTROL_CLIENT_H_
#define TOLVA_SIM_TOOLS_SIMCTL_CONTROL_CLIENT_H_

#include <cstdint>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::simctl {

// One request; false when no process answers. `data` carries the request's
// bytes in (kWrite, and the name of kPull and kPlug) and the answer's bytes
// out; `error` gets the answer's Windows error.
bool CallControl(Machine& m, uint32_t op, uint32_t disk, uint64_t offset, uint64_t length,
                 std::vector<uint8_t>* data, uint32_t* error);

}  // namespace sim::simctl

#endif  // TOLVA_SIM_TOOLS_SIMCTL_CONTROL_CLIENT_H_

// The writes to the registers of the machine's PCI Express ports (slot
// control, NPEM), newest last, with the time each came, so that a test can
// read an indicator pattern back. They are kept in a log file of their own
// beside machine.json: the LED lighter writes a port on every tick while a
// slot blinks, and rewriting the whole machine document for each write cost
// milliseconds apiece.
#ifndef TOLVA_SIM_MACHINE_PORT_WRITES_H_
#define TOLVA_SIM_MACHINE_PORT_WRITES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"

namespace sim {

// At most this many of the newest writes are kept.
constexpr size_t kKeptPortWrites = 512;

// Appends one write: {"port", "offset", "width", "value", "time_us"}.
void LogPortWrite(Machine& machine, const std::string& port, uint32_t offset, uint32_t width,
                  uint32_t value, int64_t time_us);

// The kept writes, oldest first.
std::vector<nlohmann::json> PortWrites(Machine& machine);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_PORT_WRITES_H_

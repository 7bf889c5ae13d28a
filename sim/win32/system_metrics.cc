// Processor times and memory of the simulated Windows: the host's own figures, read from
// /proc, unless the machine's "host_metrics" section fixes them (tests do).

#include <unistd.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sim/machine/machine.h"

namespace {

using nlohmann::json;

// A null target is skipped, so callers may ask for only some of the times. The value 0x100000005
// is stored as high 1 and low 5.
void PutFileTime(LPFILETIME out, uint64_t value) {
  if (out == nullptr) return;
  out->dwLowDateTime = static_cast<DWORD>(value);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// The host's "cpu" line of /proc/stat in 100-ns units: idle, kernel (with idle), user.
bool HostCpuTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user) {
  std::ifstream in("/proc/stat");
  std::string name;
  uint64_t t[8] = {};  // user nice system idle iowait irq softirq steal
  // The first line sums all processors; the lines for single ones start with "cpu0" and so on, and
  // would fail this test.
  if (!(in >> name) || name != "cpu") return false;
  for (uint64_t& v : t) in >> v;
  // All eight counters must parse; a shorter line makes the read fail instead of leaving zeros in
  // the sums.
  if (!in) return false;
  // Units of 100 ns per clock tick. At 100 ticks a second this is 100000, so 250 ticks become
  // 25000000 units, or 2.5 seconds.
  const uint64_t unit = 10000000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  *idle = (t[3] + t[4]) * unit;
  *kernel = (t[2] + t[5] + t[6] + t[7]) * unit + *idle;
  *user = (t[0] + t[1]) * unit;
  return true;
}

// MemTotal and MemAvailable of /proc/meminfo, in bytes.
bool HostMemory(uint64_t* total, uint64_t* available) {
  std::ifstream in("/proc/meminfo");
  *total = *available = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    uint64_t kib = 0;
    // The colon stays in the key because fields split at white space, and the trailing unit is
    // left unread.
    fields >> key >> kib;
    if (key == "MemTotal:") *total = kib * 1024;
    if (key == "MemAvailable:") *available = kib * 1024;
  }
  // An unreadable file yields no lines, so the total stays 0 and reports the failure.
  return *total != 0;
}

// Null means the section is not fixed and the host is to be read. The result points into the
// state, which the caller must keep alive while using it.
const json* Section(const json& state, const char* name) {
  auto metrics = state.find("host_metrics");
  if (metrics == state.end() || !metrics->is_object()) return nullptr;
  auto it = metrics->find(name);
  return it == metrics->end() ? nullptr : &*it;
}

}  // namespace

BOOL WINAPI GetSystemTimes(LPFILETIME idle_time, LPFILETIME kernel_time, LPFILETIME user_time) {
  auto state = sim::Machine::Current().State();
  uint64_t idle = 0, kernel = 0, user = 0;
  // A fixed section replaces all three figures at once; a key it lacks counts as 0 and is not
  // filled in from the host.
  if (const json* fixed = Section(*state, "cpu_times")) {
    idle = fixed->value("idle", uint64_t{0});
    kernel = fixed->value("kernel", uint64_t{0});
    user = fixed->value("user", uint64_t{0});
  } else if (!HostCpuTimes(&idle, &kernel, &user)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  PutFileTime(idle_time, idle);
  PutFileTime(kernel_time, kernel);
  PutFileTime(user_time, user);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  // The caller must set dwLength before the call.
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto state = sim::Machine::Current().State();
  uint64_t total = 0, available = 0;
  if (const json* fixed = Section(*state, "memory")) {
    total = fixed->value("total", uint64_t{0});
    available = fixed->value("available", uint64_t{0});
  } else if (!HostMemory(&total, &available)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  status->ullTotalPhys = total;
  status->ullAvailPhys = available;
  // With 16 GiB in total and 4 GiB available this gives 12 * 100 / 16 = 75 percent. A fixed
  // section may leave the total at 0, which must not reach the division.
  status->dwMemoryLoad = total == 0 ? 0 : static_cast<DWORD>((total - available) * 100 / total);
  status->ullTotalPageFile = total;
  status->ullAvailPageFile = available;
  status->ullTotalVirtual = uint64_t{1} << 47;
  status->ullAvailVirtual = uint64_t{1} << 47;
  status->ullAvailExtendedVirtual = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/*
 * Answers questions about a Windows host by running the GPU vendor's report program, reading the
 * active power plan and querying WMI, then copying the answers into the manager's own records. The
 * GPU, server and processor reads log a failure and return whatever they have, so a caller sees
 * empty fields or an empty list, while the sleep check hands its error back. Operations without an
 * implementation here either return an empty value or raise a panic. The one thing shared between
 * calls is the table of power functions, which is filled on first use.
 */
#include "mgr/internal/host/windows_utilities.h"

#include <powrprof.h>
#include <time.h>
#include <windows.h>

#include <mutex>

#include "mgr/internal/host/nvidia_smi.h"
#include "mgr/internal/host/wmi_query.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::host {
namespace {

using GetActiveSchemeFn = DWORD(WINAPI*)(HKEY, GUID**);
using ReadValueFn = DWORD(WINAPI*)(HKEY, const GUID*, const GUID*, const GUID*, PULONG, LPBYTE,
                                   LPDWORD);

// powrprof.dll's three reads, loaded once.
struct PowerFunctions {
  // A null pointer means that the library or this function could not be found.
  // IsSleepRelatedEnabled tests all three before it calls any.
  GetActiveSchemeFn getActiveScheme = nullptr;
  ReadValueFn readAC = nullptr;
  ReadValueFn readDC = nullptr;
};

// The step through void (*)() is the generic function pointer type, which keeps compilers from
// warning about a cast between unrelated signatures. A name the module does not export stays null.
template <typename Fn>
Fn Proc(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Threads that arrive during the first call wait in call_once until the pointers are set. A failed
// load is not tried again, so the table then stays null for the life of the process. The module is
// kept loaded because the pointers lead into it.
const PowerFunctions& Power() {
  static PowerFunctions functions;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE module = LoadLibraryW(L"powrprof.dll");
    if (module == nullptr) return;
    functions.getActiveScheme = Proc<GetActiveSchemeFn>(module, "PowerGetActiveScheme");
    functions.readAC = Proc<ReadValueFn>(module, "PowerReadACValue");
    functions.readDC = Proc<ReadValueFn>(module, "PowerReadDCValue");
  });
  return functions;
}

// Being [[noreturn]], this lets the functions below that promise a value end without a return
// statement.
[[noreturn]] void NotImplemented() {
  log::RaisePanic("not implemented");
}

[[noreturn]] void NotSupported() {
  log::RaisePanic("not supported");
}

}  // namespace

std::vector<GPUInfo> WindowsUtilities::GetGPUs() {
  auto [report, err] = RunNvidiaSMI();
  // An error discards the report even if text came with it. The caller gets the same empty list as
  // for a machine without GPUs, and only the log tells them apart.
  if (err) {
    log::Errorf("failed to exec nvidia-smi: %s", err.Message());
    return {};
  }
  return parseNvidiaSMI(report);
}

std::vector<GPUSensorInfo> WindowsUtilities::GetGPUsSensorInfo() {
  return {};
}

// A timeout of 0 means never, so one nonzero value among the four is enough: 0, 600, 0, 0 gives
// true.
common::Result<bool> WindowsUtilities::IsSleepRelatedEnabled() {
  common::Result<bool> out;
  const PowerFunctions& power = Power();
  if (!power.getActiveScheme || !power.readAC || !power.readDC) {
    out.err = common::NewError("failed to load powrprof.dll");
    return out;
  }
  GUID* scheme = nullptr;
  if (DWORD rc = power.getActiveScheme(nullptr, &scheme); rc != 0) {
    out.err = common::Errorf("unknown error: %d", rc);
    return out;
  }
  // One buffer for the four reads: a read that fails leaves the previous value in it.
  DWORD buffer = 0;
  DWORD size = sizeof buffer;
  auto read = [&](ReadValueFn fn, const GUID& setting) {
    // The call overwrites `size` with the number of bytes it stored, so it is set back to 4 before
    // each read.
    size = sizeof buffer;
    fn(nullptr, scheme, &GUID_SLEEP_SUBGROUP, &setting, nullptr, reinterpret_cast<LPBYTE>(&buffer),
       &size);
    return static_cast<uint32_t>(buffer);
  };
  uint32_t sleepAC = read(power.readAC, GUID_STANDBY_TIMEOUT);
  uint32_t sleepDC = read(power.readDC, GUID_STANDBY_TIMEOUT);
  uint32_t hibernateAC = read(power.readAC, GUID_HIBERNATE_TIMEOUT);
  uint32_t hibernateDC = read(power.readDC, GUID_HIBERNATE_TIMEOUT);
  // The power library allocated this GUID and the caller must free it. Each of the four reads
  // passes it, so it can go only after the last one.
  LocalFree(scheme);
  log::Debugf(
      "[host] sleepAfterAC: %d; sleepAfterDC: %d; hibernateAfterAC: %d, hibernateAfterDC: %d",
      sleepAC, sleepDC, hibernateAC, hibernateDC);
  out.value = sleepAC != 0 || sleepDC != 0 || hibernateAC != 0 || hibernateDC != 0;
  return out;
}

SystemTime WindowsUtilities::GetLocalTime() {
  SystemTime out;
  out.Time = std::chrono::system_clock::now();
  // The zone name is taken from the same instant as Time, so a daylight-saving name matches the
  // time it goes with.
  time_t t = std::chrono::system_clock::to_time_t(out.Time);
  struct tm local {};
  localtime_r(&t, &local);
  char zone[64] = {};
  strftime(zone, sizeof zone, "%Z", &local);
  out.Zone = zone;
  return out;
}

ServerInfo WindowsUtilities::GetServerInfo() {
  ServerInfo out;
  // The two queries fail independently: an error in one is logged and leaves its fields empty, and
  // the other still fills its own. Only the first row counts, and a property the row lacks reads
  // as empty text.
  auto [system, cs_err] =
      QueryWMI("SELECT Manufacturer, Model FROM Win32_ComputerSystem", {"Manufacturer", "Model"});
  if (cs_err) log::Errorf("[Host] failed to get cs info %v", cs_err);
  if (!system.empty()) {
    out.Vendor = system[0]["Manufacturer"];
    out.Product = system[0]["Model"];
  }
  auto [os, os_err] = QueryWMI("SELECT Caption FROM Win32_OperatingSystem", {"Caption"});
  if (os_err) log::Errorf("[Host] failed to get os info %v", os_err);
  if (!os.empty()) out.OsName = os[0]["Caption"];
  return out;
}

std::vector<CPUInfo> WindowsUtilities::GetCpuInfo() {
  auto [processors, err] = QueryWMI(
      "SELECT DeviceID, Manufacturer, Family, Name, MaxClockSpeed, NumberOfCores, "
      "SocketDesignation FROM Win32_Processor",
      {"Manufacturer", "Family", "Name", "MaxClockSpeed", "NumberOfCores", "SocketDesignation"});
  // A query that succeeds without rows is treated like a failed one.
  if (err || processors.empty()) {
    log::Errorf("[Host] failed to get cpu information, err: %s", err.Message());
    return {};
  }
  std::vector<CPUInfo> out;
  for (size_t i = 0; i < processors.size(); ++i) {
    WmiRow& p = processors[i];
    CPUInfo cpu;
    // The id is the row's position, counted from 0, and not a value from WMI.
    cpu.ProcessorId = static_cast<uint32_t>(i);
    cpu.Vendor = p["Manufacturer"];
    cpu.Family = p["Family"];
    cpu.ModelName = p["Name"];
    // Rows hold text, so numbers are parsed here: "2400" becomes 2400.0, and a missing or
    // non-numeric property becomes 0.
    cpu.CPUMHz = std::strtod(p["MaxClockSpeed"].c_str(), nullptr);
    cpu.PhysicalID = p["SocketDesignation"];
    cpu.CPUCores = static_cast<uint32_t>(std::strtoul(p["NumberOfCores"].c_str(), nullptr, 10));
    out.push_back(cpu);
  }
  return out;
}

CPUOverview WindowsUtilities::GetCpuOverview() {
  return {};
}

std::vector<Process> WindowsUtilities::GetAllProcs() {
  // This and the operations below raise a panic even where the return type could carry an error,
  // so checking the result's error does not catch it.
  NotImplemented();
}
common::Result<PartitionTableForm> WindowsUtilities::GetPartitionTable(const common::BlockDevice&) {
  NotImplemented();
}
common::Result<std::string> WindowsUtilities::GetEFIPartition(const common::BlockDevice&) {
  NotImplemented();
}
common::Result<std::string> WindowsUtilities::GetBootEFIDevice() {
  NotImplemented();
}
common::Result<bool> WindowsUtilities::IsDriveBusy(const std::string&) {
  NotImplemented();
}
common::Error WindowsUtilities::ResetNode(mgrconfig::MGRConfig*, bool) {
  NotImplemented();
}
common::Result<MDDrive> WindowsUtilities::GetMdDriveInfo(const common::BlockDevice&, int) {
  NotSupported();
}
common::Result<std::vector<MDDrive>> WindowsUtilities::GetMdDrives(const common::BlockDevice&) {
  NotSupported();
}

}  // namespace tolvamgr::host

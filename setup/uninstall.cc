/*
 * Parses the command words into options and carries out the chosen removal steps. RunUninstall
 * first makes sure the engine service is stopped or missing, then runs the steps in a fixed order,
 * and last cleans the driver store by the driver descriptions the steps gathered. A Run object
 * passed through the steps collects failures without ending the run, so one failed device leaves
 * the others to be handled; the exit code is derived from it at the end.
 */
#include "setup/uninstall.h"

#include <fileapi.h>
#include <winioctl.h>
#include <winsvc.h>

#include <list>
#include <set>
#include <string>

#include "setup/console_print.h"
#include "setup/property_format.h"
#include "setup/tolva_setup_lib.h"
#include "svclib/tolva_svc_lib.h"

namespace {

// The service may be registered in another letter case; Windows compares service names without
// regard to case.
constexpr const wchar_t* kEngineService = L"tolvaserver";
// Differs from the old description below only in letter case.
constexpr const wchar_t* kTolvaNvmeDesc = L"Tolva NVMe Controller";
constexpr const wchar_t* kOldNvmeDesc = L"TOLVA NVMe Controller";
constexpr const wchar_t* kVirtualNvmeHwid = L"ROOT\\TOLVAMARK\\VIRTUAL-NVME";
constexpr const wchar_t* kVirtualNvmeDesc = L"TOLVA Virtual NVMe Controller";
constexpr const wchar_t* kControllerHwid = L"ROOT\\TOLVAMARK\\CONTROLLER";
constexpr const wchar_t* kControllerDesc = L"TOLVA Controller";
constexpr const wchar_t* kRootEnumerator = L"ROOT";
constexpr const wchar_t* kPlaceholderInf = L"C:\\Program Files\\Quorvex\\driver\\DummyNvme.inf";
constexpr const wchar_t* kPlaceholderDesc = L"Tolva DummyNVMe Controller";
constexpr const wchar_t* kDirectIoService = L"DIRECTIO";
constexpr const wchar_t* kDirectIoFile = L"C:\\Windows\\System32\\drivers\\DirectIO.sys";

const wchar_t* const kUsage[] = {
    L"Usage: TolvaUninst.exe [driver_name]|[all]",
    L"e.g.: to uninstall tolvacontroller driver, type command : TolvaUninst.exe controller",
    L"      to uninstall virtual-nvme driver, type command : TolvaUninst.exe virtual-nvme",
    L"      to uninstall old pci-nvme driver, type command : TolvaUninst.exe nvme",
    L"      to uninstall new tolvanvme driver, type command : TolvaUninst.exe tolvanvme",
    L"      to uninstall direct-io driver, type command : TolvaUninst.exe directio",
    L"      to uninstall all TOLVA drivers, type command : TolvaUninst.exe all",
};

// One run: the restart indicator every library call shares, and whether an
// operation failed (each failure has printed its own line).
struct Run {
  INT32 restart = 0;
  bool failed = false;

  void Failure(const wchar_t* what, const std::wstring& name) {
    PrintW(L"%ls %ls failed\n", what, name.c_str());
    failed = true;
  }
};

// The engine must be stopped before any of its devices is touched. Queried
// by the uninstaller itself: the service library reports nothing.
bool EngineStopped(SC_HANDLE manager) {
  SC_HANDLE service = OpenServiceW(manager, kEngineService, SERVICE_QUERY_STATUS);
  // A service that is not installed counts as stopped; any other failure to open it, such as
  // denied access, does not.
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS status{};
  bool stopped = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
  CloseServiceHandle(service);
  return stopped;
}

// Handles NVMe controllers by description. Absent ones are removed in both modes; present ones are
// rebound to the placeholder in upgrade mode and otherwise left in place, to lose their package in
// the later store cleanup.
void RemoveControllersByDesc(Run& run, const wchar_t* desc, bool upgrade) {
  if (upgrade) {
    // The placeholder package goes in first, since the binding below needs a driver with its
    // description.
    std::wstring published;
    if (!AddDriverPackage(published, kPlaceholderInf)) run.failed = true;
  }
  std::list<_DEVICE_PROPERTY_INFO> devices;
  EnumerateDevicesByDeviceDesc(devices, &GUID_DEVINTERFACE_STORAGEPORT, L"", desc, false);
  for (const _DEVICE_PROPERTY_INFO& d : devices) {
    if (!d.IsPresent) {
      if (!RemoveDeviceByInstanceId(run.restart, d.InstanceId))
        run.Failure(L"Remove device", d.InstanceId);
    } else if (upgrade) {
      if (!BindDriver(run.restart, d.DevicePath, kPlaceholderDesc))
        run.Failure(L"Bind placeholder driver to", d.InstanceId);
    }
  }
}

// The package of an INF path is gone when no class driver still names it.
bool PackageGone(const std::wstring& inf_path) {
  // Takes the file name: C:\Windows\INF\oem6.inf gives oem6.inf, and a path without a backslash is
  // used whole.
  size_t slash = inf_path.find_last_of(L'\\');
  std::wstring name = slash == std::wstring::npos ? inf_path : inf_path.substr(slash + 1);
  std::wstring found;
  return !QueryInfFullPath(found, name);
}

// Removes the devices first, gathering their INF paths on the way, then uninstalls the packages.
// The second enumeration, not the removal's result, decides which devices failed.
void RemoveRootDevicesByHwid(Run& run, const wchar_t* hwid) {
  std::list<_DEVICE_PROPERTY_INFO> devices;
  EnumerateDevicesByHwid(devices, nullptr, kRootEnumerator, hwid, false);
  std::list<std::wstring> inf_paths;
  for (const _DEVICE_PROPERTY_INFO& d : devices)
    RemoveDeviceByHwid(run.restart, inf_paths, d.HardwareIds);
  // A later call for the same id finds only what an earlier one could not
  // remove, so what is left afterwards is what failed.
  std::list<_DEVICE_PROPERTY_INFO> left;
  EnumerateDevicesByHwid(left, nullptr, kRootEnumerator, hwid, false);
  for (const _DEVICE_PROPERTY_INFO& d : left) run.Failure(L"Remove device", d.InstanceId);
  for (const std::wstring& path : inf_paths) {
    // A package that is already gone is no failure, even when the uninstall call reports one.
    if (!UninstallDriver(run.restart, path) && !PackageGone(path))
      run.Failure(L"Uninstall driver package", path);
  }
}

void RemoveDirectIo(Run& run) {
  DoStopService(kDirectIoService);
  DoDeleteService(kDirectIoService);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager) {
    // Opening the service again is the check on the deletion: if it still opens, the deletion
    // counts as failed.
    SC_HANDLE service = OpenServiceW(manager, kDirectIoService, SERVICE_QUERY_STATUS);
    if (service) {
      CloseServiceHandle(service);
      run.Failure(L"Delete service", kDirectIoService);
    }
    CloseServiceHandle(manager);
  }
  if (!DeleteFileW(kDirectIoFile)) {
    DWORD error = GetLastError();
    // A file or folder that does not exist is the wanted end state, so a second run succeeds.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      run.Failure(L"Delete file", kDirectIoFile);
  }
}

void CleanupDriverStore(const std::set<std::wstring>& descs) {
  std::set<std::wstring> copy(descs.begin(), descs.end());
  INT32 restart = 0;
  UninstallDriverByDescs(restart, copy, 1);
}

}  // namespace

// Sets flags and clears none, so `options` should arrive with its defaults. Unknown words are
// ignored: with nothing else given the result is still true, but AnySelected is 0 and the run does
// nothing.
bool ParseUninstallArgs(int argc, wchar_t** argv, UninstallOptions& options) {
  if (argc < 2) return false;
  for (int i = 1; i < argc; ++i) {
    std::wstring word = argv[i];
    if (IsEqualIgnoreCase(word, L"controller")) options.SelectController = 1;
    if (IsEqualIgnoreCase(word, L"virtual-nvme")) options.SelectVirtualNvme = 1;
    if (IsEqualIgnoreCase(word, L"nvme")) options.SelectNvme = 1;
    if (IsEqualIgnoreCase(word, L"tolvanvme")) options.SelectTolvaNvme = 1;
    if (IsEqualIgnoreCase(word, L"directio")) options.SelectDirectIo = 1;
    bool all = IsEqualIgnoreCase(word, L"all");
    bool upgrade = IsEqualIgnoreCase(word, L"upgrade");
    if (all || upgrade) {
      options.SelectController = options.SelectVirtualNvme = options.SelectNvme = 1;
      options.SelectTolvaNvme = options.SelectDirectIo = 1;
      if (upgrade) options.Upgrade = 1;
      // Words after all or upgrade are not read, so upgrade has to come before all to take effect.
      break;
    }
  }
  options.AnySelected = options.SelectController | options.SelectVirtualNvme | options.SelectNvme |
                        options.SelectTolvaNvme | options.SelectDirectIo;
  return true;
}

void PrintUsage() {
  for (const wchar_t* line : kUsage) PrintW(L"%ls\n", line);
}

int RunUninstall(const UninstallOptions& options) {
  Run run;
  // Ordered by exact spelling, so the two NVMe descriptions that differ in case stay separate
  // entries.
  std::set<std::wstring> descs;
  if (options.AnySelected) {
    PrintW(L"Stop TolvaServer Service...\n");
    // The write access asked for here needs administrator rights, so a run without them ends
    // before anything is changed.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, GENERIC_READ | GENERIC_WRITE);
    if (!manager) return kExitAccessDenied;
    // A service in the middle of starting or stopping may refuse a stop request, so that state is
    // waited out first. EngineStopped then decides the outcome.
    WaitServicePendingStatus(manager, kEngineService);
    DoStopService(manager, kEngineService);
    WaitService(manager, kEngineService, 1);
    bool stopped = EngineStopped(manager);
    CloseServiceHandle(manager);
    if (!stopped) {
      PrintW(L"TolvaServer Service did not stop; nothing was removed\n");
      return kExitServiceRunning;
    }
  }
  const bool upgrade = options.Upgrade != 0;
  if (options.SelectTolvaNvme) {
    PrintW(L"Remove tolvanvme...\n");
    RemoveControllersByDesc(run, kTolvaNvmeDesc, upgrade);
    descs.insert(kTolvaNvmeDesc);
  }
  if (options.SelectNvme) {
    PrintW(L"Remove pci-nvme...\n");
    RemoveControllersByDesc(run, kOldNvmeDesc, upgrade);
    descs.insert(kOldNvmeDesc);
  }
  if (options.SelectVirtualNvme) {
    PrintW(L"Remove virtual-nvme...\n");
    RemoveRootDevicesByHwid(run, kVirtualNvmeHwid);
    descs.insert(kVirtualNvmeDesc);
  }
  if (options.SelectController) {
    PrintW(L"Remove tolvacontroller...\n");
    RemoveRootDevicesByHwid(run, kControllerHwid);
    descs.insert(kControllerDesc);
  }
  if (options.SelectDirectIo) {
    PrintW(L"Remove DirectIo...\n");
    RemoveDirectIo(run);
  }
  // Comes last, once the devices have been handled. The DirectIO step adds no description, so a
  // run for it alone skips the cleanup.
  if (!descs.empty()) {
    PrintW(L"Cleanup Driver Store...\n");
    CleanupDriverStore(descs);
  }
  return run.failed ? kExitStepFailed : 0;
}

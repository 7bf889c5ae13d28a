// The operations of the setup library that change the machine: device
// removal and creation, driver binding, and driver packages.
//
// `restart` is the restart indicator: the newdev calls write their
// restart-required output into it; each operation says whether it clears it.

#ifndef TOLVA_SETUP_DEVICE_OPS_H_
#define TOLVA_SETUP_DEVICE_OPS_H_

#include <windows.h>

#include <list>
#include <set>
#include <string>

// Within the id's enumerator, removes each device whose hardware ids (joined
// with ",") equal `hwid`, and appends each removed device's INF path to
// `inf_paths`. Non-zero only if something matched and all of it was removed.
// `restart` is left unchanged.
INT32 RemoveDeviceByHwid(INT32& restart, std::list<std::wstring>& inf_paths,
                         const std::wstring& hwid);
// As above, then uninstalls the package of every device removed; `restart`
// is ORed into.
INT32 RemoveDeviceByHwid(INT32& restart, const std::wstring& hwid);
INT32 RemoveDeviceByInstanceId(INT32& restart, std::list<std::wstring>& inf_paths,
                               const std::wstring& instance_id);
INT32 RemoveDeviceByInstanceId(INT32& restart, const std::wstring& instance_id);

// Installs on the device behind `device_path` its first compatible driver
// whose description equals `description`. Non-zero when it was installed.
INT32 BindDriver(INT32& restart, const std::wstring& device_path, const std::wstring& description);

// Uninstalls every class driver whose INF file name contains `name` (an empty
// name matches none). 1 when the driver list was walked; `restart` cleared
// first.
INT32 UninstallDriverByName(INT32& restart, const std::wstring& name);
// DiUninstallDriverW of one package; `restart` not cleared.
INT32 UninstallDriver(INT32& restart, const std::wstring& inf_path);
// Uninstalls every class driver whose description equals one of `descs`,
// once per equal description. `unused` is not read.
INT32 UninstallDriverByDescs(INT32& restart, const std::set<std::wstring>& descs, INT32 unused);
// The INF file name of the first class driver that contains `name`
// (case-sensitive). 1 when found.
INT32 QueryInfFullPath(std::wstring& full_path, const std::wstring& name);

// Publishes `source_inf` into the driver store; `published` receives the
// name it was published under. The result of SetupCopyOEMInfW.
INT32 AddDriverPackage(std::wstring& published, const std::wstring& source_inf);
// Creates a root-enumerated device with the hardware id and installs the
// INF's driver on it. Non-zero when installed; 0, with the device removed
// again, when any step fails.
INT32 CreateDeviceByHwid(INT32& restart, const std::wstring& hwid, const std::wstring& inf_path);

// The Windows folder followed by "\INF\"; empty when it cannot be found.
void GetSystemInfDir(std::wstring& dir);

#endif  // TOLVA_SETUP_DEVICE_OPS_H_

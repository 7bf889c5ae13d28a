// Driver installation on a device.

#ifndef TOLVA_SIM_WIN32_NEWDEV_H_
#define TOLVA_SIM_WIN32_NEWDEV_H_

#include "setupapi.h"

#define DIIDFLAG_SHOWSEARCHUI 0x00000001
#define DIIDFLAG_NOFINISHINSTALLUI 0x00000002
#define DIIDFLAG_INSTALLNULLDRIVER 0x00000004

// Binds the driver (from a driver list of the set) to the device in the
// machine's device tree; the change takes effect at once (no reboot).
BOOL DiInstallDevice(HWND hwndParent, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                     PSP_DRVINFO_DATA_W DriverInfoData, DWORD Flags, PBOOL NeedReboot);

#define INSTALLFLAG_FORCE 0x00000001
#define INSTALLFLAG_READONLY 0x00000002
#define INSTALLFLAG_NONINTERACTIVE 0x00000004

// Every NeedReboot output of the simulated platform reports the machine's
// "restart_needed" flag (false unless a test sets it).

// Removes the package published as `InfPath` ("C:\Windows\INF\oem3.inf")
// from the driver store; each present device bound to it falls back to the
// first remaining compatible driver, or to no driver. Inbox packages are
// refused (ERROR_ACCESS_DENIED).
BOOL DiUninstallDriverW(HWND hwndParent, PCWSTR InfPath, DWORD Flags, PBOOL NeedReboot);
// Publishes the INF and installs its driver for `HardwareId` on every present
// device with that hardware id; ERROR_NO_SUCH_DEVINST when there is none.
BOOL UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, PCWSTR HardwareId, PCWSTR FullInfPath,
                                        DWORD InstallFlags, PBOOL bRebootRequired);

#endif  // TOLVA_SIM_WIN32_NEWDEV_H_

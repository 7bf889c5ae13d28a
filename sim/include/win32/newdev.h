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

#endif  // TOLVA_SIM_WIN32_NEWDEV_H_

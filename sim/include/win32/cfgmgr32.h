// The configuration manager's device interface lists over the simulated
// machine's device tree.

#ifndef TOLVA_SIM_WIN32_CFGMGR32_H_
#define TOLVA_SIM_WIN32_CFGMGR32_H_

#include "guiddef.h"
#include "minwindef.h"

typedef DWORD CONFIGRET;

#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_BUFFER_SMALL 0x0000001A

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

// The length in characters of the list below, its final terminator included.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                             PWSTR pDeviceID, ULONG ulFlags);
// The symbolic links of the interfaces of the class (of the device
// `pDeviceID` when given), each followed by a zero character, and one more
// zero at the end. With CM_GET_DEVICE_INTERFACE_LIST_PRESENT only the active
// interfaces of present devices are listed. CR_BUFFER_SMALL when the buffer
// is too short.
CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, PWSTR pDeviceID, PWSTR Buffer,
                                        ULONG BufferLen, ULONG ulFlags);

// The Windows error of a configuration manager result, `DefaultErr` for one
// without an equivalent.
DWORD CM_MapCrToWin32Err(CONFIGRET CmReturnCode, DWORD DefaultErr);

#endif  // TOLVA_SIM_WIN32_CFGMGR32_H_

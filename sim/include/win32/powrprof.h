// Power-scheme reads of powrprof.dll, and the identifiers of the settings the system reads.
// The simulated machine's power plan is its "power" section:
//
//   "power": {"active_scheme": "{GUID}",
//             "values": {"{subgroup GUID}/{setting GUID}": {"ac": n, "dc": n}}}
//
// A machine without the section has the balanced plan with sleep and hibernation off.

#ifndef TOLVA_SIM_WIN32_POWRPROF_H_
#define TOLVA_SIM_WIN32_POWRPROF_H_

#include "guiddef.h"
#include "minwindef.h"

DEFINE_GUID(GUID_SLEEP_SUBGROUP, 0x238C9FA8, 0x0AAD, 0x41ED, 0x83, 0xF4, 0x97, 0xBE, 0x24, 0x2C,
            0x8F, 0x20);
DEFINE_GUID(GUID_STANDBY_TIMEOUT, 0x29F6C1DB, 0x86DA, 0x48C5, 0x9F, 0xDB, 0xF2, 0xB6, 0x7B, 0x1F,
            0x44, 0xDA);
DEFINE_GUID(GUID_HIBERNATE_TIMEOUT, 0x9D7815A6, 0x7EE4, 0x497E, 0x88, 0x88, 0x51, 0x5A, 0x05, 0xF0,
            0x23, 0x64);

// Releases memory the platform handed out (the scheme GUID below).
HLOCAL LocalFree(HLOCAL hMem);

// The active scheme's GUID in memory the caller releases with LocalFree; a Windows error
// code on failure.
DWORD WINAPI PowerGetActiveScheme(HKEY UserRootPowerKey, GUID** ActivePolicyGuid);
// The setting's value on mains (AC) or battery (DC) power, as a DWORD, into Buffer;
// ERROR_FILE_NOT_FOUND for a setting the scheme does not hold, ERROR_MORE_DATA when
// *BufferSize is below 4.
DWORD WINAPI PowerReadACValue(HKEY RootPowerKey, const GUID* SchemeGuid,
                              const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                              PULONG Type, LPBYTE Buffer, LPDWORD BufferSize);
DWORD WINAPI PowerReadDCValue(HKEY RootPowerKey, const GUID* SchemeGuid,
                              const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                              PULONG Type, LPBYTE Buffer, LPDWORD BufferSize);

#endif  // TOLVA_SIM_WIN32_POWRPROF_H_

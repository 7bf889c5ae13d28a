// Clocks and system folders.

#ifndef TOLVA_SIM_WIN32_SYSINFOAPI_H_
#define TOLVA_SIM_WIN32_SYSINFOAPI_H_

#include "minwinbase.h"
#include "minwindef.h"

ULONGLONG GetTickCount64();
DWORD GetTickCount();
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// "C:\Windows" and "C:\Windows\System32".
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

#endif  // TOLVA_SIM_WIN32_SYSINFOAPI_H_

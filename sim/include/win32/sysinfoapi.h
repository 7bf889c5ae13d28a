// Clocks and system folders.

#ifndef TOLVA_SIM_WIN32_SYSINFOAPI_H_
#define TOLVA_SIM_WIN32_SYSINFOAPI_H_

#include "minwinbase.h"
#include "minwindef.h"

typedef struct _MEMORYSTATUSEX {
  DWORD dwLength;  // sizeof(MEMORYSTATUSEX), set by the caller
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;

// The host's memory, or the machine's "host_metrics" {"memory": {"total",
// "available"}} (bytes) when it has them; ERROR_INVALID_PARAMETER when
// dwLength is not the record's size.
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer);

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

// The names of this computer: the host's own name stands for every form.
// nSize is the buffer's length in characters; when it is too small the call
// fails with ERROR_MORE_DATA and nSize holds the length needed, the final
// null included; otherwise nSize holds the name's length without it.
typedef enum _COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
} COMPUTER_NAME_FORMAT;
BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize);

#endif  // TOLVA_SIM_WIN32_SYSINFOAPI_H_

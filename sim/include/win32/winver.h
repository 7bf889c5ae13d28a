// Version resources of the machine's system files. The simulated machine
// keeps the versions in machine.json ("file_versions": Windows path ->
// "major.minor.build.revision"), so C:\Windows\System32\kernel32.dll reports
// the machine's Windows build.

#ifndef TOLVA_SIM_WIN32_WINVER_H_
#define TOLVA_SIM_WIN32_WINVER_H_

#include "minwindef.h"

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Only the root block ("\\", the VS_FIXEDFILEINFO) is answered.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);

#endif  // TOLVA_SIM_WIN32_WINVER_H_

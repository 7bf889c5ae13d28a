// The shell's special and known folders on the simulated machine:
// "C:\Program Files", "C:\ProgramData", "C:\Windows", "C:\Windows\System32".

#ifndef TOLVA_SIM_WIN32_SHLOBJ_H_
#define TOLVA_SIM_WIN32_SHLOBJ_H_

#include "combaseapi.h"
#include "guiddef.h"
#include "knownfolders.h"
#include "minwindef.h"

#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define KF_FLAG_DEFAULT 0x00000000
#define KF_FLAG_CREATE 0x00008000

// *ppszPath is allocated with CoTaskMemAlloc; the caller frees it, also on
// failure (it is then null).
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR* ppszPath);
// Buffers of MAX_PATH characters.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
HRESULT SHGetFolderPathA(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPSTR pszPath);
BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
BOOL SHGetSpecialFolderPathA(HWND hwnd, LPSTR pszPath, int csidl, BOOL fCreate);

#endif  // TOLVA_SIM_WIN32_SHLOBJ_H_

// The running program's module path.

#ifndef TOLVA_SIM_WIN32_LIBLOADERAPI_H_
#define TOLVA_SIM_WIN32_LIBLOADERAPI_H_

#include "minwindef.h"

// With no module: the executable's path, "C:\..." when it lies on the
// machine's C: drive, else its host path (which CreateFileW and process
// creation accept as well). Cut to nSize - 1 characters with
// ERROR_INSUFFICIENT_BUFFER when the buffer is too small.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

typedef INT_PTR(WINAPI* FARPROC)();
// The system libraries the simulated Windows provides, by file name ("powrprof.dll", in
// any case, with or without the folder): each exports the functions of its header that the
// platform implements. Any other name fails with ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// ERROR_PROC_NOT_FOUND for a name the library does not export.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

#endif  // TOLVA_SIM_WIN32_LIBLOADERAPI_H_

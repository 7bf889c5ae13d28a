// Environment variables and the standard handles.

#ifndef TOLVA_SIM_WIN32_PROCESSENV_H_
#define TOLVA_SIM_WIN32_PROCESSENV_H_

#include "minwindef.h"

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

// The standard handles start as the process's descriptors 0, 1 and 2.
// SetStdHandle changes only what GetStdHandle answers (and what child
// processes inherit); the C library's streams keep their descriptors.
HANDLE GetStdHandle(DWORD nStdHandle);
BOOL SetStdHandle(DWORD nStdHandle, HANDLE hHandle);

// Variables of the simulated machine's environment come first: ProgramFiles,
// ProgramW6432, ProgramData, SystemRoot, windir, SystemDrive; others are read
// from the process environment.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

#endif  // TOLVA_SIM_WIN32_PROCESSENV_H_

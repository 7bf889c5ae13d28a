// Handles of kernel objects.

#ifndef TOLVA_SIM_WIN32_HANDLEAPI_H_
#define TOLVA_SIM_WIN32_HANDLEAPI_H_

#include "minwindef.h"

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
#define HANDLE_FLAG_INHERIT 0x00000001

BOOL CloseHandle(HANDLE hObject);
// Duplicates within this process (the only process handle accepted is
// GetCurrentProcess()).
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions);
BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);

#endif  // TOLVA_SIM_WIN32_HANDLEAPI_H_

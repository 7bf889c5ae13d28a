// CloseHandle and friends over the handle table.

#include <windows.h>

#include "sim/win32/error_map.h"
#include "sim/win32/handle_table.h"

// Removes this handle only. The object lives on while a duplicate handle or a shared pointer still
// refers to it.
BOOL CloseHandle(HANDLE hObject) {
  if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE)
    return sim::win32::Fail(ERROR_INVALID_HANDLE);
  if (!sim::win32::RemoveHandle(hObject)) return sim::win32::Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// The new handle refers to the same object, so state such as a mutex's owner or a search's
// position is common to both. Inheritance comes from bInheritHandle, not from the source handle.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD, BOOL bInheritHandle, DWORD dwOptions) {
  // Only this process exists for the handle table; its pseudo handle is -1.
  if (hSourceProcessHandle != INVALID_HANDLE_VALUE ||
      hTargetProcessHandle != INVALID_HANDLE_VALUE) {
    return sim::win32::Fail(ERROR_INVALID_HANDLE);
  }
  auto object = sim::win32::LookupHandle(hSourceHandle);
  if (!object || !lpTargetHandle) return sim::win32::Fail(ERROR_INVALID_HANDLE);
  *lpTargetHandle = sim::win32::AddHandle(object, bInheritHandle);
  // Reached only after success: a failed call leaves the source open even when this option is set.
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) sim::win32::RemoveHandle(hSourceHandle);
  return TRUE;
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
  if (!sim::win32::LookupHandle(hObject)) return sim::win32::Fail(ERROR_INVALID_HANDLE);
  // The mask selects what changes: mask HANDLE_FLAG_INHERIT with flags 0 clears inheritance, while
  // mask 0 changes nothing and still succeeds.
  if (dwMask & HANDLE_FLAG_INHERIT)
    sim::win32::SetHandleInheritable(hObject, dwFlags & HANDLE_FLAG_INHERIT);
  return TRUE;
}

BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
  if (!sim::win32::LookupHandle(hObject)) return sim::win32::Fail(ERROR_INVALID_HANDLE);
  // A null pointer is accepted, and the call then only tests the handle.
  if (lpdwFlags) *lpdwFlags = sim::win32::HandleInheritable(hObject) ? HANDLE_FLAG_INHERIT : 0;
  return TRUE;
}

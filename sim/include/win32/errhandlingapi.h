// The calling thread's last error.

#ifndef TOLVA_SIM_WIN32_ERRHANDLINGAPI_H_
#define TOLVA_SIM_WIN32_ERRHANDLINGAPI_H_

#include "minwindef.h"

DWORD GetLastError();
void SetLastError(DWORD error);

#endif  // TOLVA_SIM_WIN32_ERRHANDLINGAPI_H_

// Anonymous pipes. The handles work with ReadFile, WriteFile and CloseHandle;
// a read after every write handle has been closed fails with
// ERROR_BROKEN_PIPE.

#ifndef TOLVA_SIM_WIN32_NAMEDPIPEAPI_H_
#define TOLVA_SIM_WIN32_NAMEDPIPEAPI_H_

#include "minwinbase.h"
#include "minwindef.h"

BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                       DWORD nSize);

#endif  // TOLVA_SIM_WIN32_NAMEDPIPEAPI_H_

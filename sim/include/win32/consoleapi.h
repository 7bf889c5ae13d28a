// Console control events of the simulated platform. The terminal's signals
// stand for them: SIGINT is CTRL_C_EVENT and SIGQUIT is CTRL_BREAK_EVENT.
// Once a handler is registered, each such signal runs the handlers on a
// thread of the console (one thread serves the events in turn), newest
// handler first, until one returns TRUE; when none does, the process ends as
// by the signal, which its parent sees as STATUS_CONTROL_C_EXIT.

#ifndef TOLVA_SIM_WIN32_CONSOLEAPI_H_
#define TOLVA_SIM_WIN32_CONSOLEAPI_H_

#include "minwindef.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

// A null routine with Add TRUE makes the process ignore CTRL_C_EVENT (child
// processes inherit that); with Add FALSE it restores normal handling.
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

#endif  // TOLVA_SIM_WIN32_CONSOLEAPI_H_

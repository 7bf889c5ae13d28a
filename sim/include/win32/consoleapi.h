// Console control events of the simulated platform. The terminal's signals
// stand for them: SIGINT is CTRL_C_EVENT, SIGQUIT is CTRL_BREAK_EVENT and
// SIGTERM (the process being ended from outside) is CTRL_CLOSE_EVENT.
// Once a handler is registered, each such signal runs the handlers on a
// thread of the console (one thread serves the events in turn), newest
// handler first, until one returns TRUE; when none does, the process ends as
// by the signal, which its parent sees as STATUS_CONTROL_C_EXIT. As on the
// real platform a close event ends the process in any case: once the
// handlers have returned, or after 5 seconds when they have not, so a
// handler may hold the process until its own orderly exit.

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

// Input modes of a console handle. The terminal stands for the console: a
// standard handle on a terminal is a console handle, its echo is
// ENABLE_ECHO_INPUT, its line editing ENABLE_LINE_INPUT and its signal keys
// ENABLE_PROCESSED_INPUT. Any other handle (a pipe, a file) is no console:
// both calls fail with ERROR_INVALID_HANDLE.
#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT 0x0002
#define ENABLE_ECHO_INPUT 0x0004

BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
BOOL WINAPI SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode);

#endif  // TOLVA_SIM_WIN32_CONSOLEAPI_H_

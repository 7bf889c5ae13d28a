// The C runtime's command interpreter call. The simulated machine runs no
// command interpreter: every line is recorded in "command_lines" of
// machine.json and answered with exit code 0 (or a fault's error as the code
// for the api "_wsystem").

#ifndef TOLVA_SIM_WIN32_PROCESS_H_
#define TOLVA_SIM_WIN32_PROCESS_H_

#include <stddef.h>

int _wsystem(const wchar_t* command);

#endif  // TOLVA_SIM_WIN32_PROCESS_H_

// tolva_server: the RAID engine, started as the Windows service
// "TolvaServer" or, with "debug", as a console program.
//
// Exit codes are kept as the platform defines them (0, 1, -12, or a console
// run's result such as -19; BugCheck ends with 999). A POSIX parent sees
// only the low 8 bits of a status: 999 shows as 231, -19 as 237, -9 as 247,
// -22 as 234, -12 as 244 and -100 as 156.

#include <windows.h>

#include "engine/host/entry.h"
#include "engine/host/logging.h"

int wmain(int argc, wchar_t** argv) {
  // Standard output goes into the stdout log before anything else runs (and
  // before any platform object of another file could still be unbuilt, as a
  // static object's constructor might find it).
  tolva::StdoutRedirection stdout_redirection;
  return tolva::EntryMain(argc, argv);
}

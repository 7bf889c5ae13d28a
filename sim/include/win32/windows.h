// The simulated Windows platform's umbrella header: what <windows.h> brings on
// Windows (the core, files, synchronisation, I/O, registry, windows and
// messages, text conversion, environment; services, event log, console and
// processes once their headers exist). SetupAPI, device properties, storage
// control codes and device notifications have their own headers, as on
// Windows: <setupapi.h>, <devpkey.h>, <winioctl.h>, <dbt.h>, <shlobj.h>.

#ifndef TOLVA_SIM_WIN32_WINDOWS_H_
#define TOLVA_SIM_WIN32_WINDOWS_H_

#include "errhandlingapi.h"
#include "guiddef.h"
#include "handleapi.h"
#include "minwinbase.h"
#include "minwindef.h"
#include "winerror.h"
#include "winnt.h"
#if __has_include("fileapi.h")
#include "fileapi.h"
#endif
#if __has_include("synchapi.h")
#include "synchapi.h"
#endif
#if __has_include("ioapiset.h")
#include "ioapiset.h"
#endif
#if __has_include("winreg.h")
#include "winreg.h"
#endif
#if __has_include("winuser.h")
#include "winuser.h"
#endif
#if __has_include("stringapiset.h")
#include "stringapiset.h"
#endif
#if __has_include("processenv.h")
#include "processenv.h"
#endif
#if __has_include("sysinfoapi.h")
#include "sysinfoapi.h"
#endif
#if __has_include("profileapi.h")
#include "profileapi.h"
#endif
#if __has_include("libloaderapi.h")
#include "libloaderapi.h"
#endif
#if __has_include("combaseapi.h")
#include "combaseapi.h"
#endif
// Services, event log, console control and processes.
#if __has_include("winsvc.h")
#include "winsvc.h"
#endif
#if __has_include("winbase.h")
#include "winbase.h"
#endif
#if __has_include("consoleapi.h")
#include "consoleapi.h"
#endif
#if __has_include("wincon.h")
#include "wincon.h"
#endif
#if __has_include("processthreadsapi.h")
#include "processthreadsapi.h"
#endif
#if __has_include("namedpipeapi.h")
#include "namedpipeapi.h"
#endif

#endif  // TOLVA_SIM_WIN32_WINDOWS_H_

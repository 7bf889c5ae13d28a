// Processes of the simulated platform: host processes started from a Windows
// command line.
//
// A process's exit code is what the host keeps of it: Linux keeps 8 bits of
// an exit status, so a child that ends with ExitProcess(999) reports 231
// (999 & 0xFF) through GetExitCodeProcess. A child ended by TerminateProcess
// reports the code given there; one ended by a signal reports
// STATUS_CONTROL_C_EXIT (SIGINT, SIGQUIT), STATUS_ACCESS_VIOLATION (SIGSEGV,
// SIGBUS), 3 (SIGABRT, as abort() exits on Windows) or 1 (any other signal).

#ifndef TOLVA_SIM_WIN32_PROCESSTHREADSAPI_H_
#define TOLVA_SIM_WIN32_PROCESSTHREADSAPI_H_

#include "minwinbase.h"
#include "minwindef.h"

#define STILL_ACTIVE STATUS_PENDING
#define STATUS_ACCESS_VIOLATION ((DWORD)0xC0000005L)
#define STATUS_CONTROL_C_EXIT ((DWORD)0xC000013AL)

// STARTUPINFOW dwFlags.
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESIZE 0x00000002
#define STARTF_USEPOSITION 0x00000004
#define STARTF_USESTDHANDLES 0x00000100

#ifndef SW_HIDE
#define SW_HIDE 0
#endif

// Creation flags. CREATE_SUSPENDED is refused (ERROR_NOT_SUPPORTED); the
// window and console flags change nothing here.
#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_NO_WINDOW 0x08000000

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The program is lpApplicationName, or else found from the command line as
// the loader does (a "C:\..." path lies on the machine's C: drive; a host
// path works too). With STARTF_USESTDHANDLES the child's standard handles are
// the given ones when they are inheritable and bInheritHandles is TRUE (else
// the child gets none: /dev/null); without it the child shares this
// process's standard handles. No other handle reaches the child. The child
// opens the same simulated machine.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
// Process handles are signalled when the process has ended.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
HANDLE WINAPI GetCurrentProcess();  // the pseudo handle (HANDLE)-1
// Services run in session 0: a process that the service control manager
// started for a service (and is running) is in session 0, every other live
// process in session 1. ERROR_INVALID_PARAMETER for a pid that does not run.
BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
DWORD WINAPI GetCurrentProcessId();
DWORD WINAPI GetCurrentThreadId();
// The time all processors spent idle, in kernel mode (idle included, as on Windows)
// and in user mode, in 100-ns units: the host's CPU times, or the machine's
// "host_metrics" {"cpu_times": {"idle", "kernel", "user"}} when it has them.
BOOL WINAPI GetSystemTimes(LPFILETIME lpIdleTime, LPFILETIME lpKernelTime, LPFILETIME lpUserTime);
// Ends the process at once: C streams are flushed, static destructors and
// atexit handlers do not run. The host keeps 8 bits of the code.
[[noreturn]] VOID WINAPI ExitProcess(UINT uExitCode);

#endif  // TOLVA_SIM_WIN32_PROCESSTHREADSAPI_H_

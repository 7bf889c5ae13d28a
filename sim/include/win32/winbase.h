// The event log of the simulated platform. Entries go to the Application log
// of the machine: one JSON line each in <machine>/eventlog/Application.log
// (see sim/win32/event_log.cc for the fields).

#ifndef TOLVA_SIM_WIN32_WINBASE_H_
#define TOLVA_SIM_WIN32_WINBASE_H_

#include "minwindef.h"

typedef PVOID PSID;

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// An event source handle; close it with DeregisterEventSource.
HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);

#endif  // TOLVA_SIM_WIN32_WINBASE_H_

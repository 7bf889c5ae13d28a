/*
 * Keeps one process-wide status record behind a mutex and turns changes of it into reports to the
 * service control manager. A new state is recorded and reported inside the same locked section, so
 * reports go out in the order the states were recorded. A console run, or a record that has no
 * handle yet, still keeps its state but sends nothing.
 */
#include "engine/host/service_status.h"

#include <mutex>
#include <utility>

namespace tolva {
namespace {

struct StatusRecord {
  std::mutex mutex;
  bool console_run = false;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  // Last check point sent. Reaching the running state does not reset it: two start-pending reports
  // send 1 and 2, running sends 0, and a stop-pending report after that sends 3.
  DWORD check_point = 0;
  StatusReporter reporter;
};

StatusRecord& Record() {
  static StatusRecord record;
  return record;
}

// Requires the record's mutex.
void ReportLocked(StatusRecord& record, DWORD exit_code, DWORD wait_hint) {
  if (record.console_run || record.handle == nullptr) return;
  SERVICE_STATUS& status = record.status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwServiceSpecificExitCode = 0;
  status.dwWin32ExitCode = exit_code;
  status.dwWaitHint = status.dwCurrentState == SERVICE_RUNNING ? 0 : wait_hint;
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
      status.dwControlsAccepted = 0;
      status.dwCheckPoint = 0;
      break;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
      status.dwControlsAccepted = kAcceptedControls;
      status.dwCheckPoint = ++record.check_point;
      break;
    case SERVICE_RUNNING:
      status.dwControlsAccepted = kAcceptedControls;
      status.dwCheckPoint = 0;
      break;
    default:
      status.dwControlsAccepted = 0;
      status.dwCheckPoint = ++record.check_point;
      break;
  }
  // The mutex is held during this call, so a reporter must not call back into this file's
  // functions: they would lock the same non-recursive mutex again.
  if (record.reporter)
    record.reporter(record.handle, status);
  else
    SetServiceStatus(record.handle, &status);
}

}  // namespace

void SetConsoleRun() {
  std::lock_guard lock(Record().mutex);
  Record().console_run = true;
}

bool IsConsoleRun() {
  std::lock_guard lock(Record().mutex);
  return Record().console_run;
}

void SetServiceStatusHandle(SERVICE_STATUS_HANDLE handle) {
  std::lock_guard lock(Record().mutex);
  Record().handle = handle;
}

SERVICE_STATUS_HANDLE ServiceStatusHandle() {
  std::lock_guard lock(Record().mutex);
  return Record().handle;
}

void SetServiceState(DWORD state, DWORD win32_exit_code, DWORD wait_hint) {
  StatusRecord& record = Record();
  std::lock_guard lock(record.mutex);
  record.status.dwCurrentState = state;
  ReportLocked(record, win32_exit_code, wait_hint);
}

void ReportRecordedState(DWORD wait_hint) {
  StatusRecord& record = Record();
  std::lock_guard lock(record.mutex);
  // In a pending state even this repeat takes the next check point.
  ReportLocked(record, 0, wait_hint);
}

DWORD RecordedServiceState() {
  std::lock_guard lock(Record().mutex);
  return Record().status.dwCurrentState;
}

bool ReplaceServiceState(DWORD expected, DWORD state, DWORD win32_exit_code, DWORD wait_hint) {
  StatusRecord& record = Record();
  std::lock_guard lock(record.mutex);
  // Comparing and writing under one lock lets only the first of two callers win when both want to
  // move running to stop pending; the second gets false and reports nothing.
  if (record.status.dwCurrentState != expected) return false;
  record.status.dwCurrentState = state;
  ReportLocked(record, win32_exit_code, wait_hint);
  return true;
}

void SetStatusReporter(StatusReporter reporter) {
  std::lock_guard lock(Record().mutex);
  Record().reporter = std::move(reporter);
}

void ResetServiceStatus() {
  // An installed reporter survives the reset.
  StatusRecord& record = Record();
  std::lock_guard lock(record.mutex);
  record.console_run = false;
  record.handle = nullptr;
  record.status = SERVICE_STATUS{};
  record.check_point = 0;
}

}  // namespace tolva

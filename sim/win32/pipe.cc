// Anonymous pipes: a host pipe whose two ends become file handles.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <windows.h>

#include "sim/machine/machine.h"
#include "sim/win32/error_map.h"
#include "sim/win32/handle_table.h"
#include "sim/win32/io_object.h"

BOOL WINAPI CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  using namespace sim::win32;
  if (!read_pipe || !write_pipe) return Fail(ERROR_INVALID_PARAMETER);
  if (auto fault = sim::Machine::Current().TakeFault("CreatePipe", {})) return Fail(fault->error);
  // A Windows process learns of a vanished reader from WriteFile's error, not
  // from a signal that would end it.
  static std::once_flag no_sigpipe;
  std::call_once(no_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Close-on-exec: only the handles a child is given as its standard handles
  // reach it, so a reader sees the end as soon as the writers it knows of
  // are closed.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailFromErrno(errno);
  if (size > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
  bool inherit = attributes && attributes->bInheritHandle;
  *read_pipe = WrapDescriptor(fds[0], FileObject::Kind::kPipe, false, "");
  *write_pipe = WrapDescriptor(fds[1], FileObject::Kind::kPipe, false, "");
  SetHandleInheritable(*read_pipe, inherit);
  SetHandleInheritable(*write_pipe, inherit);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Console input modes over the terminal's settings (see consoleapi.h).

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <windows.h>

#include "sim/win32/error_map.h"
#include "sim/win32/handle_table.h"
#include "sim/win32/io_object.h"

namespace sim::win32 {
namespace {

// The terminal behind a console handle, or -1.
int TerminalOf(HANDLE handle) {
  auto file = LookupHandleAs<FileObject>(handle);
  if (!file || file->kind() != FileObject::Kind::kChar || !::isatty(file->fd())) return -1;
  return file->fd();
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

BOOL WINAPI GetConsoleMode(HANDLE handle, LPDWORD mode) {
  if (!mode) return Fail(ERROR_INVALID_PARAMETER);
  int fd = TerminalOf(handle);
  termios settings{};
  if (fd < 0 || ::tcgetattr(fd, &settings) != 0) return Fail(ERROR_INVALID_HANDLE);
  DWORD value = 0;
  if (settings.c_lflag & ISIG) value |= ENABLE_PROCESSED_INPUT;
  if (settings.c_lflag & ICANON) value |= ENABLE_LINE_INPUT;
  if (settings.c_lflag & ECHO) value |= ENABLE_ECHO_INPUT;
  *mode = value;
  return TRUE;
}

BOOL WINAPI SetConsoleMode(HANDLE handle, DWORD mode) {
  int fd = TerminalOf(handle);
  termios settings{};
  if (fd < 0 || ::tcgetattr(fd, &settings) != 0) return Fail(ERROR_INVALID_HANDLE);
  auto apply = [&](tcflag_t flag, DWORD bit) {
    if (mode & bit) {
      settings.c_lflag |= flag;
    } else {
      settings.c_lflag &= ~flag;
    }
  };
  apply(ISIG, ENABLE_PROCESSED_INPUT);
  apply(ICANON, ENABLE_LINE_INPUT);
  apply(ECHO, ENABLE_ECHO_INPUT);
  // Without echo the line end the user typed is not shown either.
  settings.c_lflag &= ~ECHONL;
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) return FailFromErrno(errno);
  return TRUE;
}

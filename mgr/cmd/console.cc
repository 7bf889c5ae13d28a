/*
 * Carries the commands' console traffic: text out, a password in, the end of the process. Print
 * flushes after each write, so its text does not wait in the buffer. FatalStderr ends through
 * Exit, so pending standard output is flushed there too.
 */
#include "mgr/cmd/console.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/panic.h"

namespace tolvamgr::cmd {
namespace {

std::string ReadError(DWORD code) {
  if (code == ERROR_INVALID_HANDLE) return "The handle is invalid.";
  return "read console input: error " + std::to_string(code);
}

}  // namespace

void SetBinaryStdout() {
  // Text buffered before the switch has to leave under the old mode; afterwards "\n" is no longer
  // widened to "\r\n".
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Exit(int code) {
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(code));
}

std::string DateTimePrefix() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[64];
  std::snprintf(text, sizeof(text), "%04u/%02u/%02u %02u:%02u:%02u ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  return text;
}

void FatalStderr(const std::string& text) {
  log::WriteStderr(DateTimePrefix() + text + "\n");
  Exit(1);
}

std::string ReadPasswordLine() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD old_mode = 0;
  if (!GetConsoleMode(input, &old_mode)) log::RaisePanic(ReadError(GetLastError()));
  DWORD mode = (old_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT |
               ENABLE_LINE_INPUT;
  if (!SetConsoleMode(input, mode)) log::RaisePanic(ReadError(GetLastError()));
  std::string line;
  // A failed read leaves the loop with its code kept here: the console mode must be restored
  // before the panic, and that call could overwrite GetLastError.
  DWORD error = 0;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(input, &c, 1, &got, nullptr)) {
      error = GetLastError();
      break;
    }
    // End of input also ends the line; "ab\r\n" yields "ab".
    if (got == 0 || c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  SetConsoleMode(input, old_mode);
  if (error != 0) log::RaisePanic(ReadError(error));
  return line;
}

}  // namespace tolvamgr::cmd

#include "ctl/common/child_process.h"

#include <windows.h>

#include <fmt/format.h>

namespace tolvactl {

namespace {

std::wstring Widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// One argument quoted as the process loader splits command lines: blanks and quotes survive.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted += std::string(backslashes * 2 + 1, '\\');
    } else {
      quoted += std::string(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  return quoted + std::string(backslashes * 2, '\\') + "\"";
}

}  // namespace

Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                  std::string* output) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return Status::Plain(fmt::format("create pipe: error {}", GetLastError()));
  }
  std::string command_line = QuoteArgument(program);
  for (const auto& arg : args) command_line += " " + QuoteArgument(arg);
  std::wstring wide_line = Widen(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  // The program is found from the command line as the process loader does (a bare name through
  // the search path).
  BOOL started = CreateProcessW(nullptr, wide_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &startup, &process);
  DWORD start_error = GetLastError();
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    // The usual cause is a program that is not there: say so, with the file it looked for.
    if (start_error == ERROR_FILE_NOT_FOUND || start_error == ERROR_PATH_NOT_FOUND) {
      return Status::Plain(
          fmt::format("start {}: the file does not exist (error {})", program, start_error));
    }
    return Status::Plain(fmt::format("start {}: error {}", program, start_error));
  }
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    output->append(buffer, got);
  }
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  if (exit_code != 0) return Status::Plain(fmt::format("exit status {}", exit_code));
  return Status();
}

}  // namespace tolvactl

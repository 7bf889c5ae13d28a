#include "engine/platform/os_exec.h"

#include <windows.h>
#include <winver.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "engine/platform/text.h"

namespace tolva {
namespace {

constexpr DWORD kChunk = 64;
constexpr uint32_t kLastBuildBefore26100 = 0x65F3FFFF;  // build 26099, revision 0xFFFF

}  // namespace

int os_exec(const std::string& command_line, std::string* output, uint32_t* exit_code) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    spdlog::error("Create stdout pipe pair failed.({})\n", GetLastError());
    return -40;
  }
  // Only the write end belongs to the child; with the read end inherited too
  // the pipe would never report its end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring line = to_wide(command_line);
  std::vector<wchar_t> mutable_line(line.begin(), line.end());
  mutable_line.push_back(0);
  if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    DWORD e = GetLastError();
    spdlog::debug("os_exec ({})\n", command_line);
    spdlog::error("os_exec launch failed. ({})\n", e);
    CloseHandle(read_end);
    CloseHandle(write_end);
    return -40;
  }
  CloseHandle(write_end);

  // Draining before waiting lets a child with more output than the pipe
  // holds run to its end.
  output->clear();
  char chunk[kChunk];
  DWORD got = 0;
  while (ReadFile(read_end, chunk, kChunk, &got, nullptr) && got > 0) {
    output->append(chunk, strnlen(chunk, got));
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  if (exit_code) {
    // An exit code that cannot be read must not pass for success.
    DWORD code = 0;
    *exit_code = GetExitCodeProcess(process.hProcess, &code) ? code : 1;
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(read_end);
  return 0;
}

bool is_windows_build_26100_or_later() {
  const wchar_t kKernel32[] = L"C:\\Windows\\System32\\kernel32.dll";
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(kKernel32, &ignored);
  std::vector<BYTE> block(size);
  if (size == 0 || !GetFileVersionInfoW(kKernel32, 0, size, block.data())) {
    spdlog::warn("Failed to get version info of kernel32.dll: {}", GetLastError());
    return false;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    spdlog::debug("Failed to get version value: {}", GetLastError());
    return false;
  }
  // Build number in the upper half, revision in the lower.
  return fixed->dwProductVersionLS > kLastBuildBefore26100;
}

}  // namespace tolva

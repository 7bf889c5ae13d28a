// Environment variables, the standard handles, known folders, clocks and the
// module path.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <shlobj.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "sim/machine/machine.h"
#include "sim/machine/paths.h"
#include "sim/win32/error_map.h"
#include "sim/win32/io_object.h"
#include "sim/win32/text.h"

using sim::win32::Fail;

namespace {

// Variables every Windows process finds, for this machine.
const char* MachineVariable(std::string_view name) {
  static const std::pair<const char*, const char*> kVars[] = {
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramW6432", "C:\\Program Files"},
      {"ProgramData", "C:\\ProgramData"},
      {"ALLUSERSPROFILE", "C:\\ProgramData"},
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"SystemDrive", "C:"},
      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
  };
  for (const auto& [k, v] : kVars) {
    // Names in this table match in any case, as Windows names do.
    if (sim::EqualsIgnoreCase(k, name)) return v;
  }
  return nullptr;
}

// Held around reads and writes of the process environment, because setenv may invalidate the
// pointer another thread got from getenv. For the same reason Variable copies the text before
// releasing it.
std::mutex& EnvMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::optional<std::string> Variable(const std::string& name) {
  std::lock_guard<std::mutex> guard(EnvMutex());
  // The real environment overrides the built-in table. Deleting "SystemRoot" with
  // SetEnvironmentVariableW therefore brings back "C:\Windows" and does not make the name unknown.
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  if (const char* v = MachineVariable(name)) return std::string(v);
  return std::nullopt;
}

// `made` records that a slot has been settled, which a null handle alone could not show.
struct StdHandles {
  std::mutex mu;
  std::array<HANDLE, 3> handles{};
  std::array<bool, 3> made{};
};

StdHandles& Std() {
  static auto* s = new StdHandles();
  return *s;
}

// The index doubles as the POSIX descriptor number (0, 1, 2), which GetStdHandle passes to fstat.
int StdIndex(DWORD which) {
  if (which == STD_INPUT_HANDLE) return 0;
  if (which == STD_OUTPUT_HANDLE) return 1;
  if (which == STD_ERROR_HANDLE) return 2;
  return -1;
}

}  // namespace

// Wraps a descriptor in a handle on first use and returns the same handle afterwards, unless
// SetStdHandle replaces it.
HANDLE GetStdHandle(DWORD nStdHandle) {
  int i = StdIndex(nStdHandle);
  if (i < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  StdHandles& s = Std();
  std::lock_guard<std::mutex> guard(s.mu);
  if (!s.made[i]) {
    // Marked before fstat, so a descriptor that is closed gives a null handle from then on and is
    // not tried again.
    s.made[i] = true;
    struct stat st;
    if (::fstat(i, &st) == 0) {
      using Kind = sim::win32::FileObject::Kind;
      // Sockets count as pipes and terminals as character devices; the remaining kinds, such as a
      // redirected regular file, count as disk files.
      Kind kind = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? Kind::kPipe
                  : S_ISCHR(st.st_mode)                        ? Kind::kChar
                                                               : Kind::kDisk;
      auto file = std::make_shared<sim::win32::FileObject>(i, kind, false, "");
      file->KeepDescriptor();
      s.handles[i] = sim::win32::AddHandle(file);
    }
  }
  return s.handles[i];
}

BOOL SetStdHandle(DWORD nStdHandle, HANDLE hHandle) {
  int i = StdIndex(nStdHandle);
  if (i < 0) return Fail(ERROR_INVALID_HANDLE);
  StdHandles& s = Std();
  std::lock_guard<std::mutex> guard(s.mu);
  // Marks the slot as settled even if it was not read before; otherwise the next GetStdHandle
  // would overwrite the caller's handle. The handle that was there before is not closed.
  s.made[i] = true;
  s.handles[i] = hHandle;
  return TRUE;
}

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  auto value = Variable(sim::win32::Narrow(lpName));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return sim::win32::CopyOut(sim::win32::Widen(*value), lpBuffer, nSize);
}

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  // A null name becomes "", since a std::string cannot be built from a null pointer.
  auto value = Variable(lpName ? lpName : "");
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return sim::win32::CopyOut(*value, lpBuffer, nSize);
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  std::string name = sim::win32::Narrow(lpName);
  // "=" separates name and value in the environment block, so it cannot be part of a name.
  if (name.empty() || name.find('=') != std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(EnvMutex());
  // A null value deletes the variable; otherwise the 1 makes setenv replace an existing value.
  int rc = lpValue ? ::setenv(name.c_str(), sim::win32::Narrow(lpValue).c_str(), 1)
                   : ::unsetenv(name.c_str());
  return rc == 0 ? TRUE : sim::win32::FailFromErrno(errno);
}

// Replaces each %NAME% pair and copies the rest: "%SystemRoot%\x" becomes "C:\Windows\x". An
// unknown name keeps its percent signs.
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  std::string src = sim::win32::Narrow(lpSrc), out;
  size_t i = 0;
  while (i < src.size()) {
    size_t start = src.find('%', i);
    size_t end = start == std::string::npos ? std::string::npos : src.find('%', start + 1);
    // No closing percent sign remains, so the rest is copied as it stands, for example "100%".
    if (end == std::string::npos) {
      out += src.substr(i);
      break;
    }
    out += src.substr(i, start - i);
    std::string name = src.substr(start + 1, end - start - 1);
    if (auto value = Variable(name)) {
      out += *value;
    } else {
      out += src.substr(start, end - start + 1);
    }
    // Continues after the closing sign, which cannot open another name. If A is unknown, "%A%B%"
    // keeps "%A%" and then copies "B%" as plain text.
    i = end + 1;
  }
  std::wstring wide = sim::win32::Widen(out);
  // Counts characters including the null. It is returned whether or not the text fitted, so a
  // result above nSize tells the caller that nothing was written.
  DWORD needed = static_cast<DWORD>(wide.size() + 1);
  if (lpDst && nSize >= needed) std::wmemcpy(lpDst, wide.c_str(), needed);
  return needed;
}

// Known and special folders.

namespace {

std::optional<std::string> FolderOf(int csidl) {
  // The folder number is in the low byte; masking drops flags such as CSIDL_FLAG_CREATE that
  // callers combine with it.
  switch (csidl & 0xFF) {
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86:
      return "C:\\Program Files";
    case CSIDL_COMMON_APPDATA:
      return "C:\\ProgramData";
    case CSIDL_WINDOWS:
      return "C:\\Windows";
    case CSIDL_SYSTEM:
      return "C:\\Windows\\System32";
    default:
      return std::nullopt;
  }
}

// Goes through the CSIDL numbers so that each path is written in one place, FolderOf.
std::optional<std::string> KnownFolderOf(REFKNOWNFOLDERID id) {
  if (id == FOLDERID_ProgramFiles || id == FOLDERID_ProgramFilesX64)
    return FolderOf(CSIDL_PROGRAM_FILES);
  if (id == FOLDERID_ProgramData) return FolderOf(CSIDL_COMMON_APPDATA);
  if (id == FOLDERID_Windows) return FolderOf(CSIDL_WINDOWS);
  if (id == FOLDERID_System) return FolderOf(CSIDL_SYSTEM);
  return std::nullopt;
}

// Makes sure the folder exists on the machine's C: drive.
void EnsureFolder(const std::string& windows_path) {
  sim::MappedPath m = sim::MapWindowsPath(windows_path, sim::Machine::Current().drive_c());
  std::error_code ec;
  // A failure lands in `ec` and is ignored, so the caller still gets the path even if the folder
  // could not be created.
  if (m.kind == sim::MappedPath::Kind::kFile) std::filesystem::create_directories(m.host, ec);
}

}  // namespace

LPVOID CoTaskMemAlloc(SIZE_T cb) {
  // malloc(0) may return null, which callers would take for lack of memory, so at least one byte
  // is requested.
  return std::malloc(cb == 0 ? 1 : cb);
}

void CoTaskMemFree(LPVOID pv) {
  std::free(pv);
}

// The caller owns the returned string and releases it with CoTaskMemFree. The output is nulled
// before the lookup, so it holds no stray pointer after a failure.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD, HANDLE, PWSTR* ppszPath) {
  if (!ppszPath) return E_INVALIDARG;
  *ppszPath = nullptr;
  auto folder = KnownFolderOf(rfid);
  if (!folder) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  EnsureFolder(*folder);
  std::wstring wide = sim::win32::Widen(*folder);
  auto* out = static_cast<PWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::wmemcpy(out, wide.c_str(), wide.size() + 1);
  *ppszPath = out;
  return S_OK;
}

// The buffer has no size parameter; it must hold MAX_PATH characters.
HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
  auto folder = FolderOf(csidl);
  if (!folder || !pszPath) return E_INVALIDARG;
  EnsureFolder(*folder);
  sim::win32::CopyOut(sim::win32::Widen(*folder), pszPath, MAX_PATH);
  return S_OK;
}

HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR pszPath) {
  auto folder = FolderOf(csidl);
  if (!folder || !pszPath) return E_INVALIDARG;
  EnsureFolder(*folder);
  sim::win32::CopyOut(*folder, pszPath, MAX_PATH);
  return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL) {
  // Only success or failure survives; the HRESULT is lost and no last error is set here.
  return SUCCEEDED(SHGetFolderPathW(hwnd, csidl, nullptr, 0, pszPath));
}

BOOL SHGetSpecialFolderPathA(HWND hwnd, LPSTR pszPath, int csidl, BOOL) {
  return SUCCEEDED(SHGetFolderPathA(hwnd, csidl, nullptr, 0, pszPath));
}

// Clocks.

ULONGLONG GetTickCount64() {
  // The steady clock does not jump when the wall clock is changed, so differences between two
  // readings stay meaningful.
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

DWORD GetTickCount() {
  // Keeps the low 32 bits, so the count wraps to zero about every 49.7 days. Unsigned subtraction
  // still gives the right difference across one wrap.
  return static_cast<DWORD>(GetTickCount64());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Counts nanoseconds, which must agree with the 1000000000 per second that
  // QueryPerformanceFrequency reports.
  lpPerformanceCount->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  lpFrequency->QuadPart = 1000000000LL;
  return TRUE;
}

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ULL;

// struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes January
// 2024. Weekdays start at Sunday = 0 in both forms.
SYSTEMTIME ToSystemTime(const struct tm& t, int millis) {
  SYSTEMTIME s;
  s.wYear = static_cast<WORD>(t.tm_year + 1900);
  s.wMonth = static_cast<WORD>(t.tm_mon + 1);
  s.wDayOfWeek = static_cast<WORD>(t.tm_wday);
  s.wDay = static_cast<WORD>(t.tm_mday);
  s.wHour = static_cast<WORD>(t.tm_hour);
  s.wMinute = static_cast<WORD>(t.tm_min);
  s.wSecond = static_cast<WORD>(t.tm_sec);
  s.wMilliseconds = static_cast<WORD>(millis);
  return s;
}

}  // namespace

void GetSystemTimeAsFileTime(LPFILETIME ft) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Brings seconds and nanoseconds to 100 ns units: 1 s and 500 ns after 1970 add 10000000 + 5 to
  // the epoch offset.
  uint64_t v = kEpochDelta + uint64_t(ts.tv_sec) * 10000000ULL + uint64_t(ts.tv_nsec) / 100;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

void GetLocalTime(LPSYSTEMTIME st) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  localtime_r(&ts.tv_sec, &t);
  *st = ToSystemTime(t, static_cast<int>(ts.tv_nsec / 1000000));
}

void GetSystemTime(LPSYSTEMTIME st) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  gmtime_r(&ts.tv_sec, &t);
  *st = ToSystemTime(t, static_cast<int>(ts.tv_nsec / 1000000));
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  uint64_t v = (uint64_t{ft->dwHighDateTime} << 32) | ft->dwLowDateTime;
  // Rejects values with the top bit set, which also keeps the signed conversion below in range.
  if (v >= 0x8000000000000000ULL) return Fail(ERROR_INVALID_PARAMETER);
  int64_t unix100 = static_cast<int64_t>(v) - static_cast<int64_t>(kEpochDelta);
  // Rounds down for times before 1970, where plain division would round toward zero and leave
  // negative milliseconds. For -1 this gives second -1 and millisecond 999, that is 23:59:59.999
  // on 1969-12-31.
  int64_t secs = unix100 >= 0 ? unix100 / 10000000 : -((-unix100 + 9999999) / 10000000);
  int millis = static_cast<int>((unix100 - secs * 10000000) / 10000);
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return Fail(ERROR_INVALID_PARAMETER);
  *st = ToSystemTime(tm, millis);
  return TRUE;
}

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return sim::win32::CopyOut(std::wstring(L"C:\\Windows"), lpBuffer, uSize);
}

UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return sim::win32::CopyOut(std::string("C:\\Windows"), lpBuffer, uSize);
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return sim::win32::CopyOut(std::wstring(L"C:\\Windows\\System32"), lpBuffer, uSize);
}

// The module path.

namespace {

std::string ExecutablePath() {
  std::error_code ec;
  // The link /proc/self/exe points to the running program. If it cannot be read the path is empty,
  // and GetModuleFileNameW and GetModuleFileNameA then return 0 for a nonzero buffer size.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return sim::HostToWindowsPath(exe, sim::Machine::Current().drive_c());
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::wstring path = sim::win32::Widen(ExecutablePath());
  // Must come before the truncation branch, where nSize - 1 would wrap and the terminator would be
  // written outside the buffer.
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A path that is too long is cut but still terminated: with 20 characters and nSize 10, nine are
  // copied and 10 is returned. With nSize 21 it fits exactly and 20 is returned.
  if (path.size() + 1 > nSize) {
    std::wmemcpy(lpFilename, path.c_str(), nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::wmemcpy(lpFilename, path.c_str(), path.size() + 1);
  // Clears an older error, so a caller that tests GetLastError for truncation is not misled after
  // a full copy.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::string path = ExecutablePath();
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Same truncation rule as the wide version, but sizes here count bytes of the narrow path.
  if (path.size() + 1 > nSize) {
    std::memcpy(lpFilename, path.c_str(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  // A fixed non-null value stands for the program itself, with no lookup of a loaded image. A call
  // that names a module fails.
  if (lpModuleName == nullptr) return reinterpret_cast<HMODULE>(0x400000);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

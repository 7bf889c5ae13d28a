// FindFirstFileW / FindNextFileW over a folder of the C: drive.

#include <sys/stat.h>

#include <windows.h>

#include <cwchar>
#include <cwctype>

#include "sim/machine/machine.h"
#include "sim/machine/paths.h"
#include "sim/win32/error_map.h"
#include "sim/win32/file_attributes.h"
#include "sim/win32/handle_table.h"
#include "sim/win32/text.h"

using sim::win32::Fail;

namespace {

// One search in progress. FindFirstFileW fills the list once, so files created or removed later do
// not change which names the search reports.
class FindObject : public sim::win32::KernelObject {
 public:
  std::vector<std::filesystem::path> entries;
  // Index of the entry the next FindNextFileW call reports; equal to entries.size() when the
  // search is used up.
  size_t next = 0;
};

// '*' and '?' as in file name patterns, without regard to case.
bool Matches(const wchar_t* p, const wchar_t* s) {
  if (*p == L'\0') return *s == L'\0';
  // The star either matches nothing and is dropped, or takes one character and stays. For "*.txt"
  // against "a.txt" it takes "a", then ".txt" matches character by character.
  if (*p == L'*') return Matches(p + 1, s) || (*s && Matches(p, s + 1));
  // Tested before '?', which therefore needs a real character: "a?" does not match "a".
  if (*s == L'\0') return false;
  if (*p == L'?' || std::towlower(*p) == std::towlower(*s)) return Matches(p + 1, s + 1);
  return false;
}

// The record is zeroed first, so a directory, or an entry whose stat fails, reports size and write
// time as zero.
void Fill(const std::filesystem::path& entry, LPWIN32_FIND_DATAW data) {
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = sim::win32::ReadAttributes(entry);
  struct stat st;
  if (::stat(entry.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    data->nFileSizeLow = static_cast<DWORD>(st.st_size);
    // The size is split into two 32-bit halves: 0x100000005 bytes give low 5 and high 1.
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    // FILETIME counts 100 ns ticks from 1601, and the constant is the distance to 1970. One second
    // adds 10000000 ticks, and 500 ns add 5.
    uint64_t t = 116444736000000000ULL + uint64_t(st.st_mtim.tv_sec) * 10000000ULL +
                 st.st_mtim.tv_nsec / 100;
    data->ftLastWriteTime = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  }
  std::wstring name = sim::win32::Widen(entry.filename().string());
  // Cut so that the terminator, copied by the size() + 1 below, still fits in cFileName.
  name.resize(std::min<size_t>(name.size(), MAX_PATH - 1));
  std::wmemcpy(data->cFileName, name.c_str(), name.size() + 1);
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  std::string path = sim::win32::Narrow(lpFileName);
  // With one kind of separator, a single rfind finds where the folder ends.
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  size_t slash = path.rfind('\\');
  // "C:\logs\*.txt" splits into "C:\logs\" and "*.txt"; a bare "*.txt" searches the current
  // folder.
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::wstring pattern =
      sim::win32::Widen(slash == std::string::npos ? path : path.substr(slash + 1));
  // Asked before the path is mapped, so an injected fault wins over any error the path itself
  // would give.
  if (auto fault = sim::Machine::Current().TakeFault("FindFirstFileW", {path})) {
    SetLastError(fault->error);
    return INVALID_HANDLE_VALUE;
  }
  sim::MappedPath m = sim::MapWindowsPath(folder, sim::Machine::Current().drive_c());
  // A path ending in a separator leaves no pattern and fails with ERROR_INVALID_NAME; a refused
  // path keeps the error of the mapping.
  if (m.kind != sim::MappedPath::Kind::kFile || pattern.empty()) {
    SetLastError(m.kind == sim::MappedPath::Kind::kRefused ? m.error : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(m.host, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  // directory_iterator skips these two, so they are added by hand, ahead of the sorted names and
  // only if the pattern matches them.
  for (const char* dot : {".", ".."}) {
    if (Matches(pattern.c_str(), sim::win32::Widen(dot).c_str()))
      find->entries.push_back(m.host / dot);
  }
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(m.host, ec)) {
    if (Matches(pattern.c_str(), sim::win32::Widen(e.path().filename().string()).c_str()))
      names.push_back(e.path());
  }
  // The iterator's order is unspecified; sorting makes searches repeatable.
  std::sort(names.begin(), names.end());
  find->entries.insert(find->entries.end(), names.begin(), names.end());
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The first match is delivered here, so FindNextFileW starts with the second.
  Fill(find->entries[find->next++], lpFindFileData);
  SetLastError(ERROR_SUCCESS);
  return sim::win32::AddHandle(find);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto find = sim::win32::LookupHandleAs<FindObject>(hFindFile);
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  // The index stays put at the end, so further calls keep failing the same way.
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  Fill(find->entries[find->next++], lpFindFileData);
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  // The typed lookup refuses handles of other kinds and leaves them open.
  if (!sim::win32::LookupHandleAs<FindObject>(hFindFile)) return Fail(ERROR_INVALID_HANDLE);
  sim::win32::RemoveHandle(hFindFile);
  return TRUE;
}

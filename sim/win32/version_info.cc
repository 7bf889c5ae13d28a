// File version resources from the machine's "file_versions".

#include <windows.h>
#include <winver.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "sim/machine/machine.h"
#include "sim/win32/error_map.h"
#include "sim/win32/text.h"

using sim::win32::Fail;

namespace {

constexpr DWORD kSignature = 0xFEEF04BD;

// The block handed out: a marker, then the fixed information.
struct Block {
  // Holds the seven letters of "SIMVERS" and their zero; VerQueryValueW uses it to recognise a
  // block that GetFileVersionInfoW filled.
  char marker[8];
  VS_FIXEDFILEINFO fixed;
};

// Walks the entries one by one because the paths must match without regard to case, after slashes
// become backslashes. Gives nothing when no entry matches or its version text does not parse.
std::optional<VS_FIXEDFILEINFO> VersionOf(LPCWSTR file) {
  std::string path = sim::win32::Narrow(file);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  auto state = sim::Machine::Current().State();
  auto versions = state->value("file_versions", nlohmann::json::object());
  for (auto it = versions.begin(); it != versions.end(); ++it) {
    if (!sim::EqualsIgnoreCase(it.key(), path)) continue;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Three numbers are enough: "10.2.3" leaves the fourth at 0.
    if (std::sscanf(it.value().get<std::string>().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) < 3)
      return std::nullopt;
    VS_FIXEDFILEINFO f{};
    f.dwSignature = kSignature;
    f.dwStrucVersion = 0x00010000;
    f.dwFileVersionMS = f.dwProductVersionMS = (a << 16) | (b & 0xFFFF);
    f.dwFileVersionLS = f.dwProductVersionLS = (c << 16) | (d & 0xFFFF);
    f.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
    f.dwFileType = 2;         // VFT_DLL
    return f;
  }
  return std::nullopt;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  if (!VersionOf(lptstrFilename)) {
    // Tells a file that does not exist from one that exists but has no usable version entry.
    SetLastError(GetFileAttributesW(lptstrFilename) == INVALID_FILE_ATTRIBUTES
                     ? ERROR_FILE_NOT_FOUND
                     : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return sizeof(Block);
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  auto fixed = VersionOf(lptstrFilename);
  if (!fixed) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  if (!lpData || dwLen < sizeof(Block)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // Built in a local and copied as bytes, so nothing depends on how the caller's buffer is
  // aligned.
  Block block{};
  std::memcpy(block.marker, "SIMVERS", 8);
  block.fixed = *fixed;
  std::memcpy(lpData, &block, sizeof block);
  return TRUE;
}

// The pointer handed back lies inside the caller's block, so it is valid only as long as that
// block and is not freed on its own.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
  auto* block = static_cast<const Block*>(pBlock);
  if (!block || std::memcmp(block->marker, "SIMVERS", 8) != 0 || !lpSubBlock || !lplpBuffer)
    return FALSE;
  // Only the root query, a single backslash, has an answer; string tables and translations give
  // FALSE.
  if (std::wcscmp(lpSubBlock, L"\\") != 0) return FALSE;
  *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(&block->fixed);
  if (puLen) *puLen = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}

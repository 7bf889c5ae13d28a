// The system libraries of the simulated Windows that programs load by name: each is a table
// of the platform functions it exports.

#include <powrprof.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "sim/win32/text.h"

namespace {

// The address of a Module in the static map serves as its HMODULE.
struct Module {
  const char* file_name;
  std::map<std::string, FARPROC> exports;
};

template <typename Fn>
FARPROC Export(Fn* fn) {
  // Through the generic function type, which converts to any other without complaint.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn));
}

const std::map<std::string, Module>& Modules() {
  // Built on first use and not changed afterwards. Map entries do not move, so their addresses
  // stay valid as handles.
  static const std::map<std::string, Module> modules = {
      {"powrprof.dll",
       {"powrprof.dll",
        {{"PowerGetActiveScheme", Export(&PowerGetActiveScheme)},
         {"PowerReadACValue", Export(&PowerReadACValue)},
         {"PowerReadDCValue", Export(&PowerReadDCValue)}}}},
  };
  return modules;
}

// "C:\Windows\System32\PowrProf.DLL" -> "powrprof.dll".
std::string Key(std::string name) {
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Goes through unsigned char because tolower is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "powrprof" becomes "powrprof.dll". The folder is already stripped, so a dot in a folder name
  // does not count.
  if (name.find('.') == std::string::npos) name += ".dll";
  return name;
}

}  // namespace

// The folder part plays no role in the search, and loading a library twice gives the same handle,
// with no count kept.
HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto it = Modules().find(Key(lpLibFileName));
  if (it == Modules().end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HMODULE>(const_cast<Module*>(&it->second));
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  // Checked here so that Narrow is not given a null pointer.
  if (lpLibFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(sim::win32::Narrow(lpLibFileName).c_str());
}

// The handle is compared with the known addresses and not dereferenced, so an unknown value ends
// in ERROR_PROC_NOT_FOUND and only null gives ERROR_INVALID_HANDLE. Export names are
// case-sensitive, and a null name counts as not found.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  for (const auto& [key, module] : Modules()) {
    if (reinterpret_cast<HMODULE>(const_cast<Module*>(&module)) != hModule) continue;
    auto it = lpProcName ? module.exports.find(lpProcName) : module.exports.end();
    if (it == module.exports.end()) break;
    SetLastError(ERROR_SUCCESS);
    return it->second;
  }
  SetLastError(hModule ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  // Nothing is unloaded, so the handle and its function pointers keep working after this call.
  return hLibModule != nullptr;
}

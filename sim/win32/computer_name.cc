// The computer's names: the host's name (see sysinfoapi.h).

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

#include <windows.h>

#include "sim/win32/error_map.h"
#include "sim/win32/text.h"

BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT type, LPWSTR buffer, LPDWORD size) {
  if (!size || type >= ComputerNameMax) return sim::win32::Fail(ERROR_INVALID_PARAMETER);
  // The zeroed array and the byte held back from gethostname keep the name terminated even when it
  // is cut.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return sim::win32::FailFromErrno(errno);
  std::string name(host);
  // The domain forms have none: the host's name is a plain one.
  if (type == ComputerNameDnsDomain || type == ComputerNamePhysicalDnsDomain) name.clear();
  // "pc1.lab" becomes "pc1"; without a dot, find gives npos and substr keeps the whole name.
  if (type == ComputerNameNetBIOS || type == ComputerNamePhysicalNetBIOS) {
    name = name.substr(0, name.find('.'));
  }
  std::wstring wide = sim::win32::Widen(name);
  // On input the size counts the terminator, on success it does not: "pc1" needs 4 and reports 3.
  if (!buffer || *size <= wide.size()) {
    *size = static_cast<DWORD>(wide.size() + 1);
    return sim::win32::Fail(ERROR_MORE_DATA);
  }
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

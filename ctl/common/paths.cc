#include "ctl/common/paths.h"

#include <windows.h>

namespace tolvactl {

std::string ProgramFilesFolder() {
  char folder[MAX_PATH] = {};
  DWORD length = GetEnvironmentVariableA("ProgramFiles", folder, sizeof(folder));
  return length > 0 && length < sizeof(folder) ? std::string(folder) : "C:\\Program Files";
}

std::string TolvaServerBin() {
  return ProgramFilesFolder() + "\\Quorvex\\bin\\tolva_server.exe";
}

}  // namespace tolvactl

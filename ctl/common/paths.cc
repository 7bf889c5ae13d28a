/*
 * Builds file paths from environment variables, with a fallback when one is unset.
 */
#include "ctl/common/paths.h"

#include <windows.h>

#include <cstdlib>

namespace tolvactl {

std::string ProgramFilesFolder() {
  char folder[MAX_PATH] = {};
  DWORD length = GetEnvironmentVariableA("ProgramFiles", folder, sizeof(folder));
  // On success the length excludes the final null; for a longer value it is the size needed, which
  // also selects the default.
  return length > 0 && length < sizeof(folder) ? std::string(folder) : "C:\\Program Files";
}

std::string TolvaServerBin() {
  return ProgramFilesFolder() + "\\Quorvex\\bin\\tolva_server.exe";
}

std::string LinuxHostPath(const std::string& path) {
  const char* root = std::getenv("TOLVA_HOST_ROOT");
  return root == nullptr ? path : std::string(root) + path;
}

}  // namespace tolvactl

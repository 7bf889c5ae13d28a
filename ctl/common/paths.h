// Where the tool finds the product's files under the install folder.
#ifndef TOLVA_CTL_COMMON_PATHS_H_
#define TOLVA_CTL_COMMON_PATHS_H_

#include <string>

namespace tolvactl {

// The value of the environment variable ProgramFiles ("C:\Program Files" when unset).
std::string ProgramFilesFolder();
// ProgramFiles followed by "\Quorvex\bin\tolva_server.exe".
std::string TolvaServerBin();

// A Linux host path under the host root folder (the value of TOLVA_HOST_ROOT, empty by
// default), so that a fixture tree can stand in for /etc, /dev and /sys.
std::string LinuxHostPath(const std::string& path);

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_PATHS_H_

// Windows paths on the simulated machine.
//
//   "C:\Program Files\x"  -> <machine>/drive_c/Program Files/x ("C:" in any case,
//                            '\' or '/', "." and ".." resolved, each existing
//                            component matched without regard to case)
//   "\x"                  -> the same as "C:\x"
//   "\\?\C:\x"            -> the same as "C:\x"
//   "\\?\NAME", "\\.\NAME"-> a device (interface symbolic link or device name)
//   "NUL"                 -> /dev/null
//   "/tmp/x"              -> /tmp/x: a host path, as tests and programs of this
//                            platform pass them (no Windows program writes one)
//   "x\y"                 -> relative to the process's working directory
//   "D:\x", "\\server\x"  -> refused: ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH

#ifndef TOLVA_SIM_MACHINE_PATHS_H_
#define TOLVA_SIM_MACHINE_PATHS_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sim {

struct MappedPath {
  enum class Kind { kFile, kDevice, kRefused };
  Kind kind = Kind::kRefused;
  std::filesystem::path host;  // kFile
  std::string
      device;  // kDevice: the path as given, backslashes ("\\?\pci#...", "\\.\PhysicalDrive0")
  std::string device_name;  // kDevice: the part after "\\?\" or "\\.\"
  uint32_t error = 0;       // kRefused: the Windows error
};

MappedPath MapWindowsPath(std::string_view path, const std::filesystem::path& drive_c);

// "C:\..." for a host path inside `drive_c`; the host path itself otherwise.
std::string HostToWindowsPath(const std::filesystem::path& host,
                              const std::filesystem::path& drive_c);

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_PATHS_H_

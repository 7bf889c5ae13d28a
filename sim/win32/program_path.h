// Where the program of a Windows command line lives on the host.

#ifndef TOLVA_SIM_WIN32_PROGRAM_PATH_H_
#define TOLVA_SIM_WIN32_PROGRAM_PATH_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sim::win32 {

// The host path of a Windows path (see sim/machine/paths.h: "C:\..." lies
// under the machine's drive_c folder, a host path stays as it is).
std::filesystem::path HostPathOf(std::wstring_view windows_path);

// The executable file that `program` names, searched as the process loader
// does: a name with a folder part is taken as it is; a bare name is sought in
// the folder of this process's executable, the current folder, C:\Windows\System32,
// C:\Windows and the folders of PATH. A name without an extension is tried
// with ".exe" appended; since host programs have no extension, "x.exe" is
// also found as "x". None when no executable file matches.
std::optional<std::filesystem::path> FindProgram(std::wstring_view program);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_PROGRAM_PATH_H_

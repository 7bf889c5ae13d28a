/*
 * Turns the program name of a Windows command line into an executable file on the host.
 * FindProgram sends a name with a folder part through HostPathOf and tries that one place; a bare
 * name is tried in each of SearchFolders in turn. Both ways end in WithExtensionRules, which
 * settles the ".exe" question for one candidate path.
 */
#include "sim/win32/program_path.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/paths.h"
#include "sim/machine/utf.h"

namespace sim::win32 {
namespace {

bool IsExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  // Folders usually pass the X_OK test too, hence the check for a regular file.
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The exact name wins. After that "tool" is tried as "tool.exe", and "Tool.EXE" as "Tool": only
// the copied extension is lowercased, not the path. A name with another extension, such as
// "a.bat", gets no second try.
std::optional<std::filesystem::path> WithExtensionRules(const std::filesystem::path& p) {
  if (IsExecutableFile(p)) return p;
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext.empty()) {
    std::filesystem::path exe = p;
    exe += ".exe";
    if (IsExecutableFile(exe)) return exe;
  } else if (ext == ".exe") {
    std::filesystem::path bare = p;
    bare.replace_extension();
    if (IsExecutableFile(bare)) return bare;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> SearchFolders() {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) folders.push_back(self.parent_path());
  folders.push_back(std::filesystem::current_path(ec));
  auto drive_c = Machine::Current().drive_c();
  folders.push_back(drive_c / "Windows" / "System32");
  folders.push_back(drive_c / "Windows");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) folders.emplace_back(std::string(entry));
      // After the last entry `colon` is npos, and npos + 1 wraps to 0, so without this break the
      // loop would never end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return folders;
}

}  // namespace

std::filesystem::path HostPathOf(std::wstring_view windows_path) {
  MappedPath mapped = MapWindowsPath(WideToUtf8(windows_path), Machine::Current().drive_c());
  if (mapped.kind == MappedPath::Kind::kFile) return mapped.host;
  return std::filesystem::path(WideToUtf8(windows_path));
}

std::optional<std::filesystem::path> FindProgram(std::wstring_view program) {
  if (program.empty()) return std::nullopt;
  bool has_folder = program.find_first_of(L"\\/:") != std::wstring_view::npos;
  if (has_folder) return WithExtensionRules(HostPathOf(program));
  std::filesystem::path name(WideToUtf8(program));
  for (const auto& folder : SearchFolders()) {
    // Both spellings are tried in one folder before the next, so "x.exe" in an earlier folder
    // beats "x" in a later one.
    if (auto found = WithExtensionRules(folder / name)) return found;
  }
  return std::nullopt;
}

}  // namespace sim::win32

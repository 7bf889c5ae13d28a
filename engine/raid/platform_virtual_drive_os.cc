#include "engine/raid/platform_virtual_drive_os.h"

#include <spdlog/spdlog.h>

#include "engine/platform/disk_attributes.h"
#include "engine/platform/disk_query.h"
#include "engine/platform/file_io.h"
#include "engine/platform/os_exec.h"
#include "engine/platform/text.h"

namespace tolva {
namespace {

constexpr int kNotLaunched = 216;

// One argument as the C runtime splits it: quoted when it holds blanks or
// quotes (or is empty), with the backslashes before a quote doubled.
void AppendArgument(const std::string& arg, std::string* line) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += arg;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line->append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  line->append(2 * backslashes, '\\');
  *line += '"';
}

}  // namespace

bool quote_command_line(const std::vector<std::string>& argv, std::string* line) {
  if (argv.empty() || argv[0].empty() || argv[0].find('"') != std::string::npos) return false;
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) return false;
  }
  // The program name ends at the first blank unless quoted, and knows no
  // escapes.
  *line = argv[0].find_first_of(" \t") == std::string::npos ? argv[0] : '"' + argv[0] + '"';
  for (size_t i = 1; i < argv.size(); ++i) {
    *line += ' ';
    AppendArgument(argv[i], line);
  }
  return true;
}

int PlatformVirtualDriveOs::get_physical_drive_path(const std::string& nqn, std::string* path) {
  tolva::get_physical_drive_path(nqn, path);
  return 0;
}

int PlatformVirtualDriveOs::set_disk_readonly(const std::string& path, bool on) {
  return tolva::set_disk_readonly(path, on);
}

int PlatformVirtualDriveOs::write_file_at(const std::string& path, uint64_t offset,
                                          uint64_t length) {
  return tolva::write_file_at(path, offset, length);
}

int PlatformVirtualDriveOs::run_program(const std::vector<std::string>& argv, std::string* output,
                                        uint32_t* exit_code) {
  std::string line;
  if (!quote_command_line(argv, &line)) {
    spdlog::error("Refused to run a program with unusable arguments");
    return kNotLaunched;
  }
  return os_exec(line, output, exit_code);
}

// This platform has no device mapper, and a mapping it made could never be
// removed again (`remove_stripe_cache_os`): pairings are refused up front.
bool PlatformVirtualDriveOs::has_mapping_program() {
  return false;
}

int PlatformVirtualDriveOs::remove_stripe_cache_os(const std::string& name) {
  return tolva::remove_stripe_cache_os(name);
}

}  // namespace tolva

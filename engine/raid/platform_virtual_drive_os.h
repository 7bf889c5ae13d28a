// The virtual drives' operating-system calls on the real platform, passed
// through to the platform layer. The process runner turns an argument list
// into one quoted command line that the child splits back into exactly those
// arguments; no command interpreter ever sees it.

#ifndef TOLVA_ENGINE_RAID_PLATFORM_VIRTUAL_DRIVE_OS_H_
#define TOLVA_ENGINE_RAID_PLATFORM_VIRTUAL_DRIVE_OS_H_

#include <string>
#include <vector>

#include "engine/raid/drive_group_context.h"

namespace tolva {

// The command line whose standard split (the C runtime's rules for
// arguments, the loader's for the program name) gives back `argv`; false for
// an argument list that no command line can carry (empty, a NUL byte, a
// quote in the program name).
bool quote_command_line(const std::vector<std::string>& argv, std::string* line);

class PlatformVirtualDriveOs : public VirtualDriveOs {
 public:
  int get_physical_drive_path(const std::string& nqn, std::string* path) override;
  int set_disk_readonly(const std::string& path, bool on) override;
  int write_file_at(const std::string& path, uint64_t offset, uint64_t length) override;
  int run_program(const std::vector<std::string>& argv, std::string* output,
                  uint32_t* exit_code) override;
  bool has_mapping_program() override;
  int remove_stripe_cache_os(const std::string& name) override;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_PLATFORM_VIRTUAL_DRIVE_OS_H_

// Child processes and the version of Windows the engine runs on.

#ifndef TOLVA_ENGINE_PLATFORM_OS_EXEC_H_
#define TOLVA_ENGINE_PLATFORM_OS_EXEC_H_

#include <cstdint>
#include <string>

namespace tolva {

// Runs `command_line` (UTF-8) as a child process, without a command
// interpreter, with its window hidden and its standard output in a pipe, and
// returns all of that output once the child has ended. 0 whatever the
// child's exit code (stored in `exit_code` when given); -40 if either the pipe
// or the process could not be made.
int os_exec(const std::string& command_line, std::string* output, uint32_t* exit_code = nullptr);

// True when kernel32.dll's product version has a build number of 26100 or
// more; false when it is older or cannot be read.
bool is_windows_build_26100_or_later();

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_OS_EXEC_H_

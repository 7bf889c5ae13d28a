// Runs a program with its arguments and collects what it writes. The program is started
// directly, never through a command interpreter, so no argument is read as shell syntax.
#ifndef TOLVA_CTL_COMMON_CHILD_PROCESS_H_
#define TOLVA_CTL_COMMON_CHILD_PROCESS_H_

#include <string>
#include <vector>

#include "ctl/common/status.h"

namespace tolvactl {

// Standard output and standard error together in `output`. Failing to start, or a non-zero
// exit code, gives an error without a status.
Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                  std::string* output);

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_CHILD_PROCESS_H_

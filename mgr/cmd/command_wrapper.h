// Every command runs inside the wrapper: it sets up the quiet logger (the manager log on its
// file only, both thresholds at info), runs the command and ends the process. A panic becomes
// "Error: <text>" and two CR LF on standard output with exit code 1; a normal return is exit
// code 0. The logger is not released first: every line is written when its call returns.
#ifndef TOLVA_MGR_CMD_COMMAND_WRAPPER_H_
#define TOLVA_MGR_CMD_COMMAND_WRAPPER_H_

#include <functional>

namespace tolvamgr::cmd {

[[noreturn]] void commandWrapper(const std::function<void()>& command);

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_COMMAND_WRAPPER_H_

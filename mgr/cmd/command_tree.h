// The commands of tolvamgr, in the order of their declaration and of the usage text.
#ifndef TOLVA_MGR_CMD_COMMAND_TREE_H_
#define TOLVA_MGR_CMD_COMMAND_TREE_H_

#include "mgr/cmd/command_line.h"

namespace tolvamgr::cmd {

CommandSpec TolvaMgrCommands();

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_COMMAND_TREE_H_

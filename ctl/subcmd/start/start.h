// The start verb: a manual consistency-check task on chosen (or all) drive groups.
#ifndef TOLVA_CTL_SUBCMD_START_START_H_
#define TOLVA_CTL_SUBCMD_START_START_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewStartCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_START_START_H_

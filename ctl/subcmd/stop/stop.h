// The stop verb: the running consistency-check task is stopped.
#ifndef TOLVA_CTL_SUBCMD_STOP_STOP_H_
#define TOLVA_CTL_SUBCMD_STOP_STOP_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewStopCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_STOP_STOP_H_

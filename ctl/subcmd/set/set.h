// The set verb: the schedule, the policy or the excluded drive groups of the engine's
// consistency check.
#ifndef TOLVA_CTL_SUBCMD_SET_SET_H_
#define TOLVA_CTL_SUBCMD_SET_SET_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewSetCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_SET_SET_H_

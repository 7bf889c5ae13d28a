// The icreate verb: creates physical drives, a drive group or a virtual drive from answers the
// administrator gives at the terminal, not from words on the command line.
#ifndef TOLVA_CTL_SUBCMD_ICREATE_ICREATE_H_
#define TOLVA_CTL_SUBCMD_ICREATE_ICREATE_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewICreateCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_ICREATE_ICREATE_H_

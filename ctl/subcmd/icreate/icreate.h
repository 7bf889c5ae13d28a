// The icreate verb: physical drives, a drive group or a virtual drive made by asking the
// administrator at the terminal instead of taking words.
#ifndef TOLVA_CTL_SUBCMD_ICREATE_ICREATE_H_
#define TOLVA_CTL_SUBCMD_ICREATE_ICREATE_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewICreateCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_ICREATE_ICREATE_H_

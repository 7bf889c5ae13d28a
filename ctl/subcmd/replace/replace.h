// The replace verb: a member physical drive of a drive group is replaced by another device,
// named by its NQN, WWID or device path. The engine checks both drives.
#ifndef TOLVA_CTL_SUBCMD_REPLACE_REPLACE_H_
#define TOLVA_CTL_SUBCMD_REPLACE_REPLACE_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewReplaceCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_REPLACE_REPLACE_H_

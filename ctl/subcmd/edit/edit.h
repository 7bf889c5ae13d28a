// The edit verb: one attribute of a drive group, one attribute of one or more physical drives,
// and SED keys added to the engine's key store (typed without echo or read from a file).
#ifndef TOLVA_CTL_SUBCMD_EDIT_EDIT_H_
#define TOLVA_CTL_SUBCMD_EDIT_EDIT_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewEditCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_EDIT_EDIT_H_

// The create verb: physical drives from NVMe devices, a drive group from physical drives and a
// virtual drive on a drive group, one engine call each.
#ifndef TOLVA_CTL_SUBCMD_CREATE_CREATE_H_
#define TOLVA_CTL_SUBCMD_CREATE_CREATE_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewCreateCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_CREATE_CREATE_H_

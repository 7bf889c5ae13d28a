// The verbs without objects: version (the tool's, the engine's and the kernel driver's
// versions, asking the engine executable when the engine does not answer) and the hidden test.
#ifndef TOLVA_CTL_SUBCMD_VERSION_VERSION_H_
#define TOLVA_CTL_SUBCMD_VERSION_VERSION_H_

#include <memory>
#include <string>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewVersionCmd();
std::unique_ptr<Command> NewTestCmd();

// "Quorvex" and the build's version text.
std::string TolvaCtlVersion();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_VERSION_VERSION_H_

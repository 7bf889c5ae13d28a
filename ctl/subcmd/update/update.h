// The update verb: the systemd drop-ins that bind every mount of a virtual drive's file system
// to the engine's service, so that it is mounted only while the engine runs.
#ifndef TOLVA_CTL_SUBCMD_UPDATE_UPDATE_H_
#define TOLVA_CTL_SUBCMD_UPDATE_UPDATE_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewUpdateCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_UPDATE_UPDATE_H_

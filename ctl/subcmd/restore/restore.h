// The restore verb: the engine's configuration file written back from the copy that the
// engine keeps on every member drive, while the engine is stopped.
#ifndef TOLVA_CTL_SUBCMD_RESTORE_RESTORE_H_
#define TOLVA_CTL_SUBCMD_RESTORE_RESTORE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewRestoreCmd();

// The empty text for 0, else the local "2006-01-02 15:04:05 -0700 MST" form.
std::string timeToString(int64_t seconds);

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_RESTORE_RESTORE_H_

// The verbs whose objects this build does not carry out yet. They stand in the tree with their
// names, aliases, objects and help, so that the first-word check, help and completion are
// whole; running one of their objects fails with status 12 and a result line.
#ifndef TOLVA_CTL_CMD_PENDING_H_
#define TOLVA_CTL_CMD_PENDING_H_

#include <memory>

#include "ctl/common/command.h"

namespace tolvactl {

enum class PendingVerb { kUpdate };

std::unique_ptr<Command> NewPendingVerb(PendingVerb verb);

// An object whose action fails with status 12 ("not available in this build").
std::unique_ptr<Command> NewPendingObject(const std::string& use, const std::string& short_help);

}  // namespace tolvactl

#endif  // TOLVA_CTL_CMD_PENDING_H_

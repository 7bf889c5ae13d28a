// The object words (second word of a command line): the same word, with the same alias, means
// the same kind of object under every verb.
#ifndef TOLVA_CTL_COMMON_OBJECTS_H_
#define TOLVA_CTL_COMMON_OBJECTS_H_

#include <memory>
#include <string>

#include "ctl/common/command.h"

namespace tolvactl {

// An object command with the synopsis `use`, the alias of its object word and `short_help` as
// both short and long help.
std::unique_ptr<Command> NewObjectCmd(const std::string& use, const std::string& short_help);

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_OBJECTS_H_

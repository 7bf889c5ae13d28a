#include "ctl/subcmd/describe/describe.h"

#include "ctl/common/objects.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

std::unique_ptr<Command> NewDescribeCmd() {
  auto command = std::make_unique<Command>("describe");
  command->aliases = {"desc"};
  command->short_help = "Show details of a RAID component";
  command->check = CommonCheck;
  return command;
}

}  // namespace tolvactl

// The describe verb: the details of one physical drive (with SMART), drive group or virtual
// drive, the LED configuration or SED keys, and the consistency check.
#ifndef TOLVA_CTL_SUBCMD_DESCRIBE_DESCRIBE_H_
#define TOLVA_CTL_SUBCMD_DESCRIBE_DESCRIBE_H_

#include <functional>
#include <memory>
#include <string>

#include "ctl/common/command.h"

namespace tolvactl {

std::unique_ptr<Command> NewDescribeCmd();
std::unique_ptr<Command> NewDescribeConfigCmd();
std::unique_ptr<Command> NewDescribeCCCmd();

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_DESCRIBE_DESCRIBE_H_

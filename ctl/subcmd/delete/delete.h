// The delete verb: drive groups, physical drives and virtual drives in one bulk call each with
// per-id results, the LED configuration or SED keys, and recorded events.
#ifndef TOLVA_CTL_SUBCMD_DELETE_DELETE_H_
#define TOLVA_CTL_SUBCMD_DELETE_DELETE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ctl/common/command.h"
#include "ctl/common/status.h"

namespace tolvactl {

std::unique_ptr<Command> NewDeleteCmd();

// The second count since 1970 of local midnight at the start of year/month/day ("2022/05/20"),
// out-of-range months and days carried over as calendar normalisation does.
Status ReadDeleteDate(const std::string& word, int64_t* epoch);

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_DELETE_DELETE_H_

// The list verb: NVMe drives that can still become physical drives, physical drives, drive
// groups, virtual drives (with the imported MD ones) and recorded events.
#ifndef TOLVA_CTL_SUBCMD_LIST_LIST_H_
#define TOLVA_CTL_SUBCMD_LIST_LIST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ctl/common/command.h"
#include "ctl/tvutils/event_catalogue.h"

namespace tolvactl {

std::unique_ptr<Command> NewListCmd();
std::unique_ptr<Command> NewListEventCmd();

// The display line of one event: "[local time][SEVERITY] text", the text from the catalogue's
// template for the event's code and message version, or the "detail" key of a legacy event.
std::string ProcessMessage(const std::string& severity, uint64_t epoch, uint64_t event_type,
                           const std::map<std::string, std::string>& keys, uint64_t message_version,
                           const TolvaEventMap& catalogue);

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_LIST_LIST_H_

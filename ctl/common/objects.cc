/*
 * Builds an object command and gives it the short alias listed for its word, so that the pairs
 * stand in one table.
 */
#include "ctl/common/objects.h"

#include <map>

namespace tolvactl {

std::unique_ptr<Command> NewObjectCmd(const std::string& use, const std::string& short_help) {
  static const std::map<std::string, std::string> kAliases = {
      {"physical_drive", "pd"},   {"drive_group", "dg"}, {"virtual_drive", "vd"},
      {"nvme_drive", "nd"},       {"config", "conf"},    {"event", "ev"},
      {"consistency_check", "cc"}};
  auto command = std::make_unique<Command>(use);
  // Looked up by Name(), not by `use`; a word outside the table gets no alias.
  auto alias = kAliases.find(command->Name());
  if (alias != kAliases.end()) command->aliases = {alias->second};
  command->short_help = short_help;
  command->long_help = short_help;
  return command;
}

}  // namespace tolvactl

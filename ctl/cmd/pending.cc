#include "ctl/cmd/pending.h"

#include <string>
#include <vector>

#include "ctl/common/objects.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

constexpr uint32_t kUnimplementedCode = 12;

struct VerbText {
  std::string name;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  bool liveness_check;
  std::vector<std::pair<std::string, std::string>> objects;  // synopsis, short help
};

VerbText TextOf(PendingVerb verb) {
  switch (verb) {
    case PendingVerb::kICreate:
      return {"icreate",
              {"ic", "icre", "icrt"},
              "Create a RAID component in interactive mode",
              "Create a RAID component in interactive mode.",
              true,
              {{"physical_drive", "Create physical drives with interactive mode"},
               {"drive_group", "Create a drive group with interactive mode"},
               {"virtual_drive", "Create a virtual drive with interactive mode"}}};
    case PendingVerb::kEdit:
      return {"edit",
              {"e"},
              "Edit a TOLVA component settings",
              "Edit a TOLVA component setting.",
              true,
              {{"drive_group <DG_ID> <Attribute> <Value>", "Edit drive group setting"},
               {"physical_drive <PD_ID> <Attribute> <Value>", "Edit physical drive setting"},
               {"config <config_name> <value>", "Edit a global config"}}};
    case PendingVerb::kReplace:
      return {
          "replace",
          {"rep"},
          "Replace a RAID component",
          "Replace RAID component.",
          true,
          {{"physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", "replace a physical drive"}}};
    case PendingVerb::kUpdate:
      return {"update",
              {"u", "up"},
              "Update system config",
              "",
              true,
              {{"mount_dependency", "Update mount dependency systemd config files"}}};
    case PendingVerb::kRestore:
      return {"restore", {"re"}, "Restore a RAID component",
              "",        false,  {{"config", "Restore config file"}}};
    case PendingVerb::kSet:
      return {"set",
              {},
              "Set the config value of a component",
              "Set the config value of a component.",
              true,
              {{"consistency_check <schedule_mode|policy|excluded_dgs>",
                "Set consistency check config value"}}};
    case PendingVerb::kStart:
      return {"start",
              {},
              "Start a task of a component",
              "Start a task of a component.",
              true,
              {{"consistency_check manual_task", "Start consistency check manually"}}};
    case PendingVerb::kStop:
      return {"stop",
              {},
              "Stop the current task of a component",
              "Stop the current task of a component.",
              true,
              {{"consistency_check current_task", "Stop current consistency check task"}}};
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> NewPendingObject(const std::string& use, const std::string& short_help) {
  auto object = NewObjectCmd(use, short_help);
  object->run = [](Command& command, const Words&) {
    Status error(kUnimplementedCode, "not available in this build");
    OutputCommandResult(command, error);
    return error;
  };
  return object;
}

std::unique_ptr<Command> NewPendingVerb(PendingVerb verb) {
  VerbText text = TextOf(verb);
  auto command = std::make_unique<Command>(text.name);
  command->aliases = text.aliases;
  command->short_help = text.short_help;
  command->long_help = text.long_help;
  if (text.liveness_check) command->check = CommonCheck;
  for (const auto& [use, help] : text.objects) command->Add(NewPendingObject(use, help));
  return command;
}

}  // namespace tolvactl

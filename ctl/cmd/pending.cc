/*
 * Builds placeholder verbs from a table of text. TextOf gives a verb's words and objects,
 * NewPendingVerb turns them into a Command with one child per object, and NewPendingObject gives
 * each child an action that prints an error result and returns it as the command's status.
 */
#include "ctl/cmd/pending.h"

#include <string>
#include <vector>

#include "ctl/common/objects.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// The number gRPC uses for UNIMPLEMENTED, so a placeholder ends with the same status as a call the
// engine does not serve.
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
    case PendingVerb::kUpdate:
      return {"update",
              {"u", "up"},
              "Update system config",
              "",
              true,
              {{"mount_dependency", "Update mount dependency systemd config files"}}};
  }
  // Reached only by a value outside the enum; a verb built from it would have no name.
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

/*
 * Asks the engine to stop the consistency check task that is running. ValidateStop accepts the
 * single word "current_task", and RunStop then sends a request without content, so nothing has to
 * be carried from one to the other. NewStopCmd wraps the object in the verb.
 */
#include "ctl/subcmd/stop/stop.h"

#include <string>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// The count is checked first, which makes reading args[0] below valid.
Status ValidateStop(Command& command, const Words& args) {
  std::string message = ExactArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  if (args[0] != "current_task")
    return OutputFailure(command, SyntaxError("only current_task supported"));
  return Status();
}

Status RunStop(Command& command, const Words&) {
  // The request has no fields to fill: the engine itself knows which task is current.
  tvapi::Void request, reply;
  Status status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().CCStopCurrentTask(CallContext().get(), request, &reply);
  });
  // An engine error goes back to the caller unchanged; success is output only past this point.
  if (!status.ok()) return status;
  OutputCommandResult(command, Status());
  return Status();
}

std::unique_ptr<Command> NewStopConsistencyCheckCmd() {
  auto command =
      NewObjectCmd("consistency_check current_task", "Stop current consistency check task");
  command->example =
      "  # Stop the current consistency check task\n"
      "    tolvactl stop consistency_check current_task";
  command->validate = ValidateStop;
  command->run = RunStop;
  return command;
}

}  // namespace

std::unique_ptr<Command> NewStopCmd() {
  auto command = std::make_unique<Command>("stop");
  command->short_help = "Stop the current task of a component";
  command->long_help = "Stop the current task of a component.";
  command->example =
      "  # Stop the current consistency check task\n"
      "    tolvactl stop consistency_check current_task";
  command->check = CommonCheck;
  command->Add(NewStopConsistencyCheckCmd());
  return command;
}

}  // namespace tolvactl

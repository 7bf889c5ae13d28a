/*
 * Starts a manual consistency check on the drive groups named on the command line. The work is
 * split in two: ValidateStart checks the words and the policy flag and fills a request, and
 * RunStart sends that request to the engine. Both share one request object created in
 * NewStartConsistencyCheckCmd, so validation has to come before the run. NewStartCmd builds the
 * verb around this object.
 */
#include "ctl/subcmd/start/start.h"

#include <string>
#include <vector>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// Empty gives CCP_NONE: the engine then uses its configured policy.
Status ParsePolicyWord(const std::string& word, tvapi::CCPolicy* policy) {
  if (word.empty()) {
    *policy = tvapi::CCP_NONE;
  } else if (word == "auto_fix") {
    *policy = tvapi::CCP_AUTO_FIX;
  } else if (word == "stop_on_error") {
    *policy = tvapi::CCP_STOP_ON_ERROR;
  } else {
    return SyntaxError("Unknown consistency check policy: " + word);
  }
  return Status();
}

// Every check comes before the first change to `request`, so bad input leaves it as it was.
Status ValidateStart(Command& command, const Words& args,
                     tvapi::CCStartManualTaskRequest* request) {
  std::string message = MinArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  if (args[0] != "manual_task")
    return OutputFailure(command, SyntaxError("only manual_task supported"));
  std::vector<uint32_t> ids;
  // The words after "manual_task" are the IDs. When there are none, the request carries an empty
  // list, which stands for all drive groups.
  Status status = ExpandRangeIdListArgs(Words(args.begin() + 1, args.end()), 0, 3, &ids);
  if (!status.ok())
    return OutputFailure(command, SyntaxError("Invalid DG IDs: " + status.message()));
  tvapi::CCPolicy policy = tvapi::CCP_NONE;
  status = ParsePolicyWord(command.TextFlag("policy"), &policy);
  if (!status.ok()) return OutputFailure(command, status);
  // The request lives as long as the command, and add_dg_ids appends; without the clearing, a
  // second validation would keep the IDs of the first.
  request->Clear();
  for (uint32_t id : ids) request->add_dg_ids(id);
  request->set_policy(policy);
  return Status();
}

// The words are not looked at again: what is sent is exactly what ValidateStart stored.
Status RunStart(Command& command, const tvapi::CCStartManualTaskRequest& request) {
  tvapi::Void reply;
  Status status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().CCStartManualTask(CallContext().get(), request, &reply);
  });
  if (!status.ok()) return status;
  OutputCommandResult(command, Status());
  return Status();
}

std::unique_ptr<Command> NewStartConsistencyCheckCmd() {
  auto command = NewObjectCmd("consistency_check manual_task", "Start consistency check manually");
  command->example =
      "  # Start CC on DGs 2,3 with policy auto_fix\n"
      "    tolvactl start consistency_check manual_task -p auto_fix 2 3\n"
      "\n"
      "  policy: stop_on_error, auto_fix";
  command->AddText("policy", 'p', "", "Specify CC policy");
  // Both lambdas own the request jointly, so it outlives this function and stays alive as long as
  // either of them does.
  auto request = std::make_shared<tvapi::CCStartManualTaskRequest>();
  command->validate = [request](Command& c, const Words& args) {
    return ValidateStart(c, args, request.get());
  };
  command->run = [request](Command& c, const Words&) { return RunStart(c, *request); };
  command->complete = [](Command&, const Words& typed, const std::string& prefix) {
    // Suggestions end after "manual_task"; drive group IDs are not completed.
    if (!typed.empty()) return Completion{};
    return Completion{GetAllMatchedPrefix({"manual_task"}, prefix),
                      CompletionDirective::kNoFileComp};
  };
  return command;
}

}  // namespace

std::unique_ptr<Command> NewStartCmd() {
  auto command = std::make_unique<Command>("start");
  command->short_help = "Start a task of a component";
  command->long_help = "Start a task of a component.";
  command->example =
      "  # Start a manual consistency check\n"
      "    tolvactl start consistency_check manual_task";
  command->check = CommonCheck;
  command->Add(NewStartConsistencyCheckCmd());
  return command;
}

}  // namespace tolvactl

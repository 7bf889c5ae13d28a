/*
 * Builds the replace verb with its physical_drive object, which asks the engine to put another
 * device in a drive's place. The two hooks of the object command share one ReplaceWords: validate
 * checks the arguments and fills it, then run copies it into a single engine request. Run ignores
 * its own arguments, so it depends on a validate that succeeded before it. Argument mistakes are
 * reported as syntax errors without calling the engine.
 */
#include "ctl/subcmd/replace/replace.h"

#include <string>
#include <vector>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// The new device must begin with one of these, so /dev/nvme1 passes through the /dev/nvme entry. A
// further way of naming devices needs its prefix here, or validate refuses it.
const std::vector<std::string> kNewDevicePrefixes = {"/dev/nvme", "/dev/sd", "tolva.blk:", "t10.",
                                                     "naa.",      "nqn.",    "uuid.",      "eui."};

struct ReplaceWords {
  int32_t old_pd_id = 0;
  std::string new_dev;
};

Status ValidateReplace(Command& command, const Words& args, ReplaceWords* words) {
  std::string message = ExactArgs(args, 2);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  // The ID goes straight into the shared words, before the device is checked. After a refused
  // device the words therefore hold an ID without a device, and must not be sent.
  Status status = ReadInt32(args[0], &words->old_pd_id);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified incorrect PD ID format: " + status.message()));
  }
  message = CheckValidPrefix(kNewDevicePrefixes, {args[1]});
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  words->new_dev = args[1];
  return Status();
}

Status RunReplace(Command& command, const ReplaceWords& words) {
  tvapi::PhysicalDriveReplaceRequest request;
  request.set_old_pd_id(words.old_pd_id);
  request.set_new_dev(words.new_dev);
  tvapi::PhysicalDriveReplaceReply reply;
  Status status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().PhysicalDriveReplace(CallContext().get(), request, &reply);
  });
  if (!status.ok()) return status;
  OutputCommandResult(command, Status());
  return Status();
}

std::unique_ptr<Command> NewReplacePhysicalDriveCmd() {
  auto command = NewObjectCmd("physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>",
                              "replace a physical drive");
  command->example =
      "  # replace PD0 with /dev/nvme1\n"
      "    tolvactl replace physical_drive 0 /dev/nvme1";
  // Both lambdas hold a reference, so the words outlive this function and last as long as the
  // hooks that use them.
  auto words = std::make_shared<ReplaceWords>();
  command->validate = [words](Command& c, const Words& args) {
    return ValidateReplace(c, args, words.get());
  };
  command->run = [words](Command& c, const Words&) { return RunReplace(c, *words); };
  return command;
}

}  // namespace

std::unique_ptr<Command> NewReplaceCmd() {
  auto command = std::make_unique<Command>("replace");
  command->aliases = {"rep"};
  command->short_help = "Replace a RAID component";
  command->long_help = "Replace RAID component.";
  command->example =
      "  # Replace a physical drive.\n"
      "    tolvactl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>";
  command->check = CommonCheck;
  command->Add(NewReplacePhysicalDriveCmd());
  return command;
}

}  // namespace tolvactl

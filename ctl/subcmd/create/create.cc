/*
 * Builds the create verb and its three subcommands. Each subcommand works in two steps: validate
 * turns the words and some flags into an options struct, and run turns that struct into an engine
 * request. Both steps hold the same struct through a shared pointer, so validate has to succeed
 * before run, or run would send the struct's defaults. A failed step ends the command through
 * OutputFailure with a status, while a finished call hands OutputCommandResult both a JSON value
 * and a callback that prints the text lines.
 */
#include "ctl/subcmd/create/create.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/common/size_text.h"
#include "ctl/subcmd/create/progress.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// 100 MiB: the smallest restricted size of a physical drive.
constexpr uint64_t kMinRestrictedSize = 104857600;

// The last entry reads \\?\scsi#disk&ven_nvme once unescaped, the start of a Windows device path.
// A new kind of device name has to be added here, or validation refuses it.
const std::vector<std::string> kDevicePrefixes = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.",
                                                  "\\\\?\\scsi#disk&ven_nvme"};
// Only these names are open to range expansion. NQNs and UUIDs can contain hyphens of their own,
// which must not be read as ranges.
const std::vector<std::string> kRangedPrefixes = {"/dev/nvme"};

// --- physical_drive ---

struct PhysicalDriveOptions {
  std::vector<std::string> devices;
  // Stays 0 when no size is given, and the 0 is then sent as it is.
  uint64_t restricted_size = 0;
};

// Fills the options from the words, cheapest checks first: the shape of all words, then the size,
// then the presence of each device. Devices are appended to the struct, which is not cleared
// first, so this should run once per command object.
Status ValidatePhysicalDrive(Command& command, const Words& args, PhysicalDriveOptions* options) {
  std::string message = MinArgs(args, 1);
  if (message.empty()) message = CheckValidPrefix(kDevicePrefixes, args);
  // The words end up in a protobuf request, whose string fields must hold valid UTF-8.
  if (message.empty()) message = CheckUtf8Words(args);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  std::string size = command.TextFlag("size");
  // An absent flag reads as empty text and skips the minimum, since the 0 it leaves would
  // otherwise be refused as too small.
  if (!size.empty()) {
    uint64_t bytes = 0;
    // Text that can't be parsed and a size below the minimum get the same message: 104857599 bytes
    // is refused, 104857600 is accepted.
    if (!ParseSizeText(size, &bytes).ok() || bytes < kMinRestrictedSize) {
      return OutputFailure(command, SyntaxError("Size is not valid"));
    }
    options->restricted_size = bytes;
  }
  for (const auto& word : args) {
    std::vector<std::string> devices;
    // One word may stand for several devices, so the existence check below runs on the expanded
    // names and not on the word.
    Status status = ExpandRangeArg(kRangedPrefixes, word, 0, 127, &devices);
    if (!status.ok()) return OutputFailure(command, SyntaxError(status.message()));
    for (const auto& device : devices) {
      // Only /dev paths can be looked up on this host. NQNs, UUIDs and Windows device paths go to
      // the engine unchecked.
      bool is_device_path = device.rfind("/dev/nvme", 0) == 0 || device.rfind("/dev/sd", 0) == 0;
      std::error_code error;
      // The overload with an error code doesn't throw; a lookup that fails returns false, so the
      // device is reported as not existing.
      if (is_device_path && !std::filesystem::exists(device, error)) {
        return OutputFailure(command, GeneralError("Device does not exist: " + device));
      }
      options->devices.push_back(device);
    }
  }
  return Status();
}

// Sends all drives in one request and reports on each of them. The call can fail as a whole, which
// ends the command at once, or succeed while single drives carry an error code of their own.
Status RunPhysicalDrive(Command& command, const PhysicalDriveOptions& options) {
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  // Without a client, the status that ClientForCommand filled in is returned as it is, with no
  // OutputFailure here.
  if (client == nullptr) return status;
  tvapi::PhysicalDriveCreateRequest request;
  for (const auto& device : options.devices) request.add_nvme_devs(device);
  request.set_door_bell_forward(command.BoolFlag("dblfwd"));
  request.set_restricted_size(options.restricted_size);
  tvapi::PhysicalDriveCreateReply reply;
  {
    // The inner scope matters: leaving it destroys the dots object, which joins its thread, so no
    // dot can land among the result lines printed later.
    ProgressDots dots(command.BoolFlag("quiet"));
    status = FromGrpc(client->Public().PhysicalDriveCreate(CallContext().get(), request, &reply));
  }
  if (!status.ok()) return OutputFailure(command, status);
  Json results = Json::array();
  bool any_failed = false;
  for (const auto& pd : reply.pds()) {
    results.push_back({{"RequestedDevice", pd.reqname()},
                       {"ErrorCode", pd.code()},
                       {"ErrorMessage", pd.error_message()},
                       {"PdId", pd.pd_id()}});
    // One nonzero code is enough: replies with codes 0, 0 and 7 still list all three drives but
    // end in the partial error.
    any_failed |= pd.code() != 0;
  }
  // A drive the engine refused makes the whole command fail, never end as a success.
  Status outcome = any_failed ? CommandPartialError("Failed to create some PD(s)") : Status();
  OutputCommandResult(command, outcome, results, [&] {
    for (const auto& pd : reply.pds()) {
      if (pd.code() != 0) {
        // A refused drive has no useful PD id, so its line is labelled with the name the user
        // asked for and carries the engine's own code and message.
        PrintCommandResult(command, Status(static_cast<uint32_t>(pd.code()), pd.error_message()),
                           pd.reqname());
        continue;
      }
      // Avoids printing the same name twice: a drive requested by its GUID shows as "PD3 (nqn.a)",
      // one requested by path as "PD3 (/dev/nvme0n1: nqn.a)".
      std::string device =
          pd.reqname() == pd.guid() ? pd.reqname() : pd.reqname() + ": " + pd.guid();
      PrintCommandResult(command, Status(), fmt::format("PD{} ({})", pd.pd_id(), device));
    }
  });
  return outcome;
}

std::unique_ptr<Command> NewCreatePhysicalDriveCmd() {
  auto command = NewObjectCmd("physical_drive <nqn or devpath>...", "Create a physical drive");
  command->long_help = "Create a physical drive.";
  command->example =
      "  # Create a physical drive by NQN\n"
      "  tolvactl create physical_drive nqn.2014-08.org.nvmexpress:uuid:6f1c0d2e\n"
      "  # Create a physical drive by device path\n"
      "  tolvactl create physical_drive \\\\?\\scsi#disk&ven_nvme&prod_ssd#4&1a2b3c4d&0&000000#"
      "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\n"
      "  # Create two physical drives at once\n"
      "  tolvactl create physical_drive nqn.2014-08.org.nvmexpress:uuid:6f1c0d2e "
      "nqn.2014-08.org.nvmexpress:uuid:7a2d1e3f";
  command->AddBool("dblfwd", 'f', "Door Bell Forwarding");
  command->AddBool("quiet", 'q', "Disable printing of dots");
  command->AddText("size", 's', "", "specify restricted size for pd").hidden = true;
  // The two lambdas below outlive this function, so they share ownership of the struct; a
  // reference to a local would dangle.
  auto options = std::make_shared<PhysicalDriveOptions>();
  command->validate = [options](Command& c, const Words& args) {
    return ValidatePhysicalDrive(c, args, options.get());
  };
  command->run = [options](Command& c, const Words&) { return RunPhysicalDrive(c, *options); };
  command->complete = [](Command&, const Words& typed, const std::string& prefix) {
    Completion completion;
    completion.candidates =
        CompleteRemaining(GetAvailableNVMes(), typed, prefix, &completion.directive);
    return completion;
  };
  return command;
}

// --- drive_group ---

struct DriveGroupOptions {
  // An unset mode is DGM_UNKNOWN, and ValidateDriveGroup doesn't succeed without replacing it.
  tvapi::DriveGroupMode mode = tvapi::DGM_UNKNOWN;
  tvapi::DriveGroupInitType init_type = tvapi::DGIT_DEFAULT;
  std::vector<uint32_t> pd_ids;
};

// "RAID0", "RAID1", "RAID10", "RAID5", "RAID6", all in capitals or all in small letters.
bool ReadMode(const std::string& word, tvapi::DriveGroupMode* mode) {
  static const std::vector<std::pair<std::string, tvapi::DriveGroupMode>> kModes = {
      {"0", tvapi::DGM_RAID0},
      {"1", tvapi::DGM_RAID1},
      {"10", tvapi::DGM_RAID10},
      {"5", tvapi::DGM_RAID5},
      {"6", tvapi::DGM_RAID6}};
  for (const auto& [suffix, value] : kModes) {
    // The whole word is compared, so "RAID10" can't be taken for "RAID1", and mixed case such as
    // "Raid5" matches neither form.
    if (word == "RAID" + suffix || word == "raid" + suffix) {
      *mode = value;
      return true;
    }
  }
  return false;
}

// Checks the mode, the initialization flags and the member list, in that order. Whether the number
// of drives suits the mode isn't checked here: "RAID5 0" passes and is left to the engine.
Status ValidateDriveGroup(Command& command, const Words& args, DriveGroupOptions* options) {
  std::string message = MinArgs(args, 2);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  if (!ReadMode(args[0], &options->mode)) {
    return OutputFailure(command, SyntaxError("Unsupported DG mode " + args[0]));
  }
  // Each flag overwrites init_type, so the count is what reveals a conflict. With -b and -z the
  // type would be foreground, but the count of 2 ends the command before it is used. With no flag
  // the type stays DGIT_DEFAULT.
  int init_flags = 0;
  if (command.BoolFlag("background-init")) {
    options->init_type = tvapi::DGIT_BACKGROUND;
    ++init_flags;
  }
  if (command.BoolFlag("foreground-init")) {
    options->init_type = tvapi::DGIT_FOREGROUND;
    ++init_flags;
  }
  if (command.BoolFlag("force-clean")) {
    options->init_type = tvapi::DGIT_FORCE_CLEAN;
    ++init_flags;
  }
  if (init_flags > 1) {
    return OutputFailure(command,
                         SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
  }
  // The first word is the mode and is skipped. The limit of 31 keeps out the ids from 32 up, which
  // the delete command treats as imported drives.
  Status status =
      ExpandRangeIdListArgs(Words(args.begin() + 1, args.end()), 0, 31, &options->pd_ids);
  if (!status.ok())
    return OutputFailure(command, SyntaxError("Specified PD ID incorrect: " + status.message()));
  // The list above drops repeats; a drive named twice is a mistake in the member list, not a
  // smaller group.
  std::vector<uint32_t> named;
  // Expands the same words again, this time keeping repeats: "0-2 2" gives 0, 1, 2, 2. The
  // returned status can be ignored because the same words have just passed with the same limits.
  for (auto word = args.begin() + 1; word != args.end(); ++word) {
    ExpandRangeIdList(*word, 0, 31, &named);
  }
  std::set<uint32_t> seen;
  for (uint32_t id : named) {
    // insert reports false for an id already in the set, so the first repeat ends the check and is
    // the one named in the message.
    if (!seen.insert(id).second) {
      return OutputFailure(command,
                           SyntaxError(fmt::format("Specified PD ID incorrect: PD{} is given more "
                                                   "than once",
                                                   id)));
    }
  }
  return Status();
}

// A group is created as a whole or not at all, so unlike the physical drives there is one id to
// report and no partial outcome.
Status RunDriveGroup(Command& command, const DriveGroupOptions& options) {
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  tvapi::DriveGroupCreateRequest request;
  for (uint32_t id : options.pd_ids) request.add_pd_ids(id);
  request.set_mode(options.mode);
  request.set_init_type(options.init_type);
  tvapi::DriveGroupCreateReply reply;
  {
    // As for physical drives, the scope ends the dots before any result is printed.
    ProgressDots dots(command.BoolFlag("quiet"));
    status = FromGrpc(client->Public().DriveGroupCreate(CallContext().get(), request, &reply));
  }
  if (!status.ok()) return OutputFailure(command, status);
  Json result = {{"DgId", static_cast<uint32_t>(reply.dg_id())}};
  OutputCommandResult(command, Status(), result, [&] {
    PrintCommandResult(command, Status(), fmt::format("DG{}", reply.dg_id()));
  });
  return Status();
}

std::unique_ptr<Command> NewCreateDriveGroupCmd() {
  auto command = NewObjectCmd("drive_group <Mode> <PD_ID>...", "Create a drive group");
  command->long_help = "Create a drive group.";
  command->example =
      "  # Create a RAID10 drive group of PD0 and PD1\n"
      "  tolvactl create drive_group RAID10 0 1\n"
      "  # Create a RAID5 drive group of PD0, PD1, PD2 and PD5\n"
      "  tolvactl create drive_group RAID5 0 1 2 5\n"
      "  tolvactl create drive_group RAID5 0-2 5\n"
      "  # Modes: RAID0, RAID1, RAID10, RAID5, RAID6";
  command->AddBool("background-init", 'b', "Background initialization");
  command->AddBool("force-clean", 'f', "Ignore initialization(Danger)");
  command->AddBool("foreground-init", 'z', "Foreground initialization(Write Zeros)");
  command->AddBool("quiet", 'q', "Disable printing of dots");
  // Shared by validate and run, which both outlive this function.
  auto options = std::make_shared<DriveGroupOptions>();
  command->validate = [options](Command& c, const Words& args) {
    return ValidateDriveGroup(c, args, options.get());
  };
  command->run = [options](Command& c, const Words&) { return RunDriveGroup(c, *options); };
  // The mode first, then the existing PDs not yet named after it.
  command->complete = [](Command&, const Words& typed, const std::string& prefix) {
    Completion completion;
    // With nothing typed yet the mode is due. Only the capital forms are offered, though ReadMode
    // accepts small letters too.
    if (typed.empty()) {
      completion.candidates =
          GetAllMatchedPrefix({"RAID0", "RAID1", "RAID10", "RAID5", "RAID6"}, prefix);
      return completion;
    }
    // The mode is left out of the typed words, so that only drive ids are compared with the
    // existing ones.
    completion.candidates = CompleteRemaining(
        GetExistPDIDs(), Words(typed.begin() + 1, typed.end()), prefix, &completion.directive);
    return completion;
  };
  return command;
}

// --- virtual_drive ---

struct VirtualDriveOptions {
  // After a successful validation exactly one way of sizing holds: all_size is true and size is 0,
  // or all_size is false and size is above 0.
  int32_t dg_id = 0;
  uint64_t size = 0;
  bool all_size = false;
};

Status ValidateVirtualDrive(Command& command, const Words& args, VirtualDriveOptions* options) {
  std::string message = MinArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  // Only the number format is checked. No range is applied, so an id that names no group is for
  // the engine to refuse.
  Status status = ReadInt32(args[0], &options->dg_id);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified DG ID incorrect format: " + status.message()));
  }
  // A missing size is a request for all free space, not an error.
  if (args.size() == 1) {
    options->all_size = true;
    return Status();
  }
  status = ParseSizeText(args[1], &options->size);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified VD size in incorrect format: " + status.message()));
  }
  // Zero parses correctly, so it needs its own check and gets its own code instead of a syntax
  // error. Let through, it would ask for a drive of no size with all_size unset.
  if (options->size == 0)
    return OutputFailure(command, Status(kZeroSizeCode, "Can not create zero size VD"));
  return Status();
}

// Works like the other run steps but shows no dots while it waits, and so offers no quiet flag.
Status RunVirtualDrive(Command& command, const VirtualDriveOptions& options) {
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  tvapi::ExtendedVirtualDriveCreateRequest request;
  request.set_dg_id(options.dg_id);
  request.set_size(options.size);
  request.set_all_size(options.all_size);
  request.set_force_clean(command.BoolFlag("force-clean"));
  tvapi::ExtendedVirtualDriveCreateReply reply;
  // This call is on the private service, unlike the other two create calls.
  status =
      FromGrpc(client->Private().ExtendedVirtualDriveCreate(CallContext().get(), request, &reply));
  if (!status.ok()) return OutputFailure(command, status);
  // The reply holds just the new drive's id; the group id is repeated from the options, so that
  // both parts of "DG0/VD1" are also in the JSON.
  Json result = {{"DgId", static_cast<uint32_t>(options.dg_id)},
                 {"VdId", static_cast<uint32_t>(reply.vd_id())}};
  OutputCommandResult(command, Status(), result, [&] {
    PrintCommandResult(command, Status(), fmt::format("DG{}/VD{}", options.dg_id, reply.vd_id()));
  });
  return Status();
}

std::unique_ptr<Command> NewCreateVirtualDriveCmd() {
  auto command = NewObjectCmd("virtual_drive <DG_ID> [size]", "Create a virtual drive");
  command->long_help = "Create a virtual drive.";
  command->example =
      "  # Create a virtual drive with all free space of DG0\n"
      "  tolvactl create virtual_drive 0\n"
      "  # Create a 500GB virtual drive on DG0\n"
      "  tolvactl create virtual_drive 0 500GB";
  command->AddBool("force-clean", 'f', "Ignore initialization");
  auto options = std::make_shared<VirtualDriveOptions>();
  command->validate = [options](Command& c, const Words& args) {
    return ValidateVirtualDrive(c, args, options.get());
  };
  command->run = [options](Command& c, const Words&) { return RunVirtualDrive(c, *options); };
  // An existing DG first; the size is the user's own text, so nothing is offered for it.
  command->complete = [](Command&, const Words& typed, const std::string& prefix) {
    // One empty candidate together with kNoFileComp keeps the shell from offering file names where
    // a size is expected.
    if (!typed.empty()) return Completion{{""}, CompletionDirective::kNoFileComp};
    return Completion{GetAllMatchedPrefix(GetExistDGIDs(), prefix),
                      CompletionDirective::kNoFileComp};
  };
  return command;
}

}  // namespace

// Puts the verb together. Each factory call makes a fresh options struct, so two command trees
// built here share no parsed state.
std::unique_ptr<Command> NewCreateCmd() {
  auto command = std::make_unique<Command>("create");
  command->aliases = {"c", "cre", "crt"};
  command->short_help = "Create a RAID component";
  command->long_help = "Create a RAID component.";
  command->example =
      "  # Create a physical drive from an NVMe drive\n"
      "  tolvactl create physical_drive nqn.2014-08.org.nvmexpress:uuid:6f1c0d2e\n"
      "  # Create a RAID0 drive group of PD0 and PD1\n"
      "  tolvactl create drive_group RAID0 0 1\n"
      "  # Create a 10GB virtual drive on DG0\n"
      "  tolvactl create virtual_drive 0 10GB";
  command->check = CommonCheck;
  command->Add(NewCreatePhysicalDriveCmd());
  command->Add(NewCreateDriveGroupCmd());
  command->Add(NewCreateVirtualDriveCmd());
  return command;
}

}  // namespace tolvactl

/*
 * Creates physical drives, drive groups and virtual drives by asking for each setting on standard
 * input. Each run function gets a client, lets helpers fetch what the engine can offer, asks the
 * user to choose and confirm, and only then sends the create request. Stopping at a prompt
 * therefore leaves the engine unchanged. The select helpers differ in who reports an error: some
 * write the message themselves and others leave it to the caller, so check the helper before
 * adding output to a run function.
 */
#include "ctl/subcmd/icreate/icreate.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ctl/common/objects.h"
#include "ctl/common/prompt.h"
#include "ctl/common/size_text.h"
#include "ctl/common/trim.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// The page size handed to the multi-select prompts, whose lists can be long; the single-choice
// prompts do not take one.
constexpr size_t kPageSize = 12;
constexpr uint32_t kNoNvmeCode = 1;

// Sorted by text, as the mode prompt lists them.
const std::map<std::string, tvapi::DriveGroupMode> kModeMap = {
    {"RAID0", tvapi::DGM_RAID0}, {"RAID1", tvapi::DGM_RAID1}, {"RAID10", tvapi::DGM_RAID10},
    {"RAID5", tvapi::DGM_RAID5}, {"RAID6", tvapi::DGM_RAID6},
};

// The NUMA node that physical_drive offers drives of; -1 offers every node.
int32_t numa_node = -1;

// Shared by the three run functions for an unconfirmed request, so that cancelling is reported
// with the same code each time.
Status CanceledError() {
  return Status(kOperationCanceledCode, "operation canceled");
}

// --- physical_drive ---

Status SelectNVMeDrives(TolvaAPIClient& client, Prompter& prompter,
                        std::vector<std::string>* nqns) {
  // Must outlive the pointers in offered, which refer to drives inside this reply.
  tvapi::NVMeDriveListReply reply;
  Status status = FromGrpc(client.Public().NVMeDriveList(CallContext().get(), {}, &reply));
  if (!status.ok()) return status;
  // Runs parallel to options. The prompt returns positions in the filtered list, not in the reply:
  // if drive 0 is bound and drives 1 and 2 are free, choice 0 means drive 1.
  std::vector<const tvapi::NVMeDrive*> offered;
  std::vector<std::string> options;
  for (const auto& drive : reply.nvme_drives()) {
    // Leaves out drives already bound and, with a node given, drives of other nodes. A drive
    // without a node reports a negative number, so it is dropped when node 0 is asked for and
    // shown as "N/A" when there is no filter.
    if (drive.binded() || (numa_node != -1 && drive.numa_node() != numa_node)) continue;
    offered.push_back(&drive);
    // NVMe model names are padded with spaces on the right, hence the trimming.
    options.push_back(fmt::format("NUMA:{}, Device Path:{}, NQN/WWID:{}, Model:{}, Capacity:{}",
                                  drive.numa_node() < 0 ? "N/A" : std::to_string(drive.numa_node()),
                                  drive.dev_path(), drive.nqn(), TrimRight(drive.model()),
                                  BinarySizeText(drive.capacity())));
  }
  // Returns before the prompt, which would otherwise have nothing to offer. This helper prints no
  // errors; the caller does.
  if (offered.empty()) return Status(kNoNvmeCode, "No available NVMe drives");
  std::vector<size_t> chosen;
  status = prompter.MultiSelect("Choose one or more NVMe devices:", options, kPageSize, &chosen);
  if (!status.ok()) return status;
  for (size_t index : chosen) nqns->push_back(offered[index]->nqn());
  return Status();
}

Status RunICreatePhysicalDrive(Command& command, const Words&) {
  // Has to be set before SelectNVMeDrives runs, as that reads the filter from this variable and
  // not from a parameter.
  numa_node = command.Int32Flag("numa-node");
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  auto prompter = NewStdinPrompter();
  std::vector<std::string> nqns;
  status = SelectNVMeDrives(*client, *prompter, &nqns);
  if (!status.ok()) return PrintCommandResult(command, status);
  bool confirmed = false;
  // With nothing chosen the question is skipped and confirmed stays false, so an empty choice ends
  // as a cancelled operation.
  if (!nqns.empty()) {
    status = prompter->Confirm("Create new physical drive now?", false, &confirmed);
    if (!status.ok()) return PrintCommandResult(command, status);
  }
  if (!confirmed) return PrintCommandResult(command, CanceledError());
  tvapi::PhysicalDriveCreateRequest request;
  for (const auto& nqn : nqns) request.add_nvme_devs(nqn);
  request.set_door_bell_forward(command.BoolFlag("dblfwd"));
  tvapi::PhysicalDriveCreateReply reply;
  status = FromGrpc(client->Public().PhysicalDriveCreate(CallContext().get(), request, &reply));
  // Covers a failure of the call as a whole. A successful call can still carry drives that failed,
  // which the loop below reports one by one.
  if (!status.ok()) return PrintCommandResult(command, status);
  bool any_failed = false;
  for (const auto& pd : reply.pds()) {
    // A nonzero code marks a drive that was not created. It is named by its GUID, while a created
    // one is shown with its new id as well.
    if (pd.code() != 0) {
      any_failed = true;
      PrintCommandResult(command, Status(static_cast<uint32_t>(pd.code()), pd.error_message()),
                         pd.guid());
    } else {
      PrintCommandResult(command, Status(), fmt::format("PD{} ({})", pd.pd_id(), pd.guid()));
    }
  }
  // Closes the list with a summary error, so the command fails even when some of the drives were
  // created.
  if (any_failed)
    return PrintCommandResult(command, CommandPartialError("Failed to create some PDs"));
  return Status();
}

// --- drive_group ---

Status SelectRAIDMode(Prompter& prompter, std::string* mode) {
  std::vector<std::string> options;
  // The choices are the keys of kModeMap, which is why the at() lookup in RunICreateDriveGroup
  // finds the chosen mode.
  for (const auto& [text, value] : kModeMap) options.push_back(text);
  size_t chosen = 0;
  Status status = prompter.Select("Drive group RAID mode:", options, &chosen);
  if (!status.ok()) {
    // Written here because the caller returns this status without printing it.
    WriteStderr(status.message() + "\n");
    return status;
  }
  *mode = options[chosen];
  return Status();
}

Status SelectPhysicalDrives(TolvaAPIClient& client, Prompter& prompter,
                            std::vector<uint32_t>* pd_ids) {
  // Asks for free drives only, so members of existing groups are left to the engine to filter out.
  tvapi::PhysicalDriveListRequest request;
  request.set_dg_id(-1);
  request.set_free(true);
  tvapi::PhysicalDriveListReply reply;
  Status status = FromGrpc(client.Public().PhysicalDriveList(CallContext().get(), request, &reply));
  if (!status.ok()) {
    WriteStderr(fmt::format("List physical drive failed: {}\n", status.message()));
    return status;
  }
  std::vector<std::string> options;
  for (const auto& pd : reply.physical_drives()) {
    options.push_back(fmt::format("PD ID:{}, NQN/WWID:{}, Model:{}, Capacity:{}", pd.pd_id(),
                                  pd.guid(), TrimRight(pd.model()),
                                  DecimalSizeText(pd.sector_num() * kSectorBytes)));
  }
  std::vector<size_t> chosen;
  status = prompter.MultiSelect("Choose one or more physical drives:", options, kPageSize, &chosen);
  if (!status.ok()) {
    WriteStdout(status.message() + "\n");
    return status;
  }
  for (size_t index : chosen) {
    // Nothing is filtered out above, so a position in options is also a position in the reply,
    // unlike in SelectNVMeDrives.
    pd_ids->push_back(
        static_cast<uint32_t>(reply.physical_drives(static_cast<int>(index)).pd_id()));
  }
  return Status();
}

// A failed confirmation prompt counts as no.
bool Confirmed(Prompter& prompter, const std::string& question) {
  bool confirmed = false;
  Status status = prompter.Confirm(question, false, &confirmed);
  if (!status.ok()) {
    WriteStdout(status.message() + "\n");
    return false;
  }
  return confirmed;
}

// Asks for the mode first and the drives second. Whether the number of drives suits the mode is
// not tested here; the answer comes from the engine.
Status RunICreateDriveGroup(Command& command, const Words&) {
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  auto prompter = NewStdinPrompter();
  std::string mode;
  status = SelectRAIDMode(*prompter, &mode);
  // Returned without output, as here and after the drive selection the helper has already written
  // its message; printing it again would show it twice.
  if (!status.ok()) return status;
  std::vector<uint32_t> pd_ids;
  status = SelectPhysicalDrives(*client, *prompter, &pd_ids);
  if (!status.ok()) return status;
  if (!Confirmed(*prompter, "Create new drive group now?")) {
    return PrintCommandResult(command, CanceledError());
  }
  tvapi::DriveGroupCreateRequest request;
  for (uint32_t id : pd_ids) request.add_pd_ids(id);
  request.set_mode(kModeMap.at(mode));
  tvapi::DriveGroupCreateReply reply;
  status = FromGrpc(client->Public().DriveGroupCreate(CallContext().get(), request, &reply));
  if (!status.ok()) return PrintCommandResult(command, status);
  return PrintCommandResult(command, Status(), fmt::format("DG{}", reply.dg_id()));
}

// --- virtual_drive ---

Status SelectDriveGroup(TolvaAPIClient& client, Prompter& prompter,
                        tvapi::DriveGroupAbstract* group) {
  // Lists the groups with their free space, which the size prompt later uses as its default.
  tvapi::DriveGroupListRequest request;
  request.set_all(true);
  tvapi::DriveGroupListReply reply;
  Status status = FromGrpc(client.Public().DriveGroupList(CallContext().get(), request, &reply));
  if (!status.ok()) {
    WriteStderr("List drive group failed: " + status.message() + "\n");
    return status;
  }
  std::vector<std::string> options;
  for (const auto& dg : reply.drive_groups()) {
    options.push_back(
        fmt::format("DG ID: {}, Mode: {}, VD Num: {}, Capacity: {}, Free: {}, Used: {}", dg.dg_id(),
                    tvapi::DriveGroupMode_Name(dg.mode()), dg.vd_num(),
                    DecimalSizeText(dg.block_num() * kBlockBytes),
                    DecimalSizeText(dg.free_block_num() * kBlockBytes),
                    DecimalSizeText(dg.used_block_num() * kBlockBytes)));
  }
  size_t chosen = 0;
  status = prompter.Select("Select drive group:", options, &chosen);
  if (!status.ok()) {
    WriteStderr(status.message() + "\n");
    return status;
  }
  // Doubled braces are how fmt writes a literal brace, so this echoes the chosen text and its
  // position in one pair of braces, with no line break after it.
  WriteStderr(fmt::format("{{{} {}}}", options[chosen], chosen));
  *group = reply.drive_groups(static_cast<int>(chosen));
  return Status();
}

// Yields a size in bytes. It prints nothing on failure and leaves the message to the caller, which
// adds the group to it.
Status AskVirtualDriveSize(Prompter& prompter, uint64_t free_bytes, uint64_t* size) {
  std::string answer;
  Status status =
      prompter.Input(fmt::format("Virtual drive size (default: {}):", free_bytes), &answer);
  if (!status.ok()) return status;
  // An answer of nothing but blanks takes the default, the whole free space of the group.
  if (Trim(answer).empty()) {
    *size = free_bytes;
    return Status();
  }
  status = ParseSizeText(answer, size);
  if (!status.ok()) return status;
  // Zero is refused only when typed; the default path above returns before this test.
  if (*size == 0) return Status::Plain("VD size MUST greater than 0");
  return Status();
}

Status RunICreateVirtualDrive(Command& command, const Words&) {
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  auto prompter = NewStdinPrompter();
  tvapi::DriveGroupAbstract group;
  status = SelectDriveGroup(*client, *prompter, &group);
  if (!status.ok()) return PrintSyntaxError(command, status.message());
  // Added to size and creation errors so that the message names the group concerned.
  std::string in_group = fmt::format("in DG{}", group.dg_id());
  uint64_t size = 0;
  // Free space is reported in blocks and converted to bytes here, since the prompt, the answer and
  // the size in the request all use bytes.
  status = AskVirtualDriveSize(*prompter, group.free_block_num() * kBlockBytes, &size);
  if (!status.ok()) return PrintCommandResult(command, status, in_group);
  if (!Confirmed(*prompter, "Create new virtual drive now?")) {
    return PrintCommandResult(command, CanceledError());
  }
  tvapi::VirtualDriveCreateRequest request;
  request.set_dg_id(group.dg_id());
  request.set_size(size);
  tvapi::VirtualDriveCreateReply reply;
  status = FromGrpc(client->Public().VirtualDriveCreate(CallContext().get(), request, &reply));
  if (!status.ok()) return PrintCommandResult(command, status, in_group);
  return PrintCommandResult(command, Status(),
                            fmt::format("VD{} in DG{}", reply.vd_id(), group.dg_id()));
}

std::unique_ptr<Command> NewICreatePhysicalDriveCmd() {
  auto command = NewObjectCmd("physical_drive", "Create physical drives with interactive mode");
  command->AddBool("dblfwd", 'f', "Door Bell Forwarding");
  // The default of -1 is the value that SelectNVMeDrives treats as no filter, so both must change
  // together.
  command->AddInt32("numa-node", 'n', -1, "Filter available NVMe drives by NUMA node");
  command->run = RunICreatePhysicalDrive;
  return command;
}

}  // namespace

std::unique_ptr<Command> NewICreateCmd() {
  auto command = std::make_unique<Command>("icreate");
  command->aliases = {"ic", "icre", "icrt"};
  command->short_help = "Create a RAID component in interactive mode";
  command->long_help = "Create a RAID component in interactive mode.";
  command->example =
      "  # Create physical drive\n"
      "    tolvactl icreate physical_drive\n"
      "\n"
      "  # Create a drive group.\n"
      "    tolvactl icreate drive_group\n"
      "\n"
      "  # Create a virtual drive.\n"
      "    tolvactl icreate virtual_drive";
  command->check = CommonCheck;
  command->Add(NewICreatePhysicalDriveCmd());
  auto dg = NewObjectCmd("drive_group", "Create a drive group with interactive mode");
  dg->run = RunICreateDriveGroup;
  // Commands held in a named variable need std::move, because a unique_ptr cannot be copied; after
  // this line dg is empty and must not be used.
  command->Add(std::move(dg));
  auto vd = NewObjectCmd("virtual_drive", "Create a virtual drive with interactive mode");
  vd->run = RunICreateVirtualDrive;
  command->Add(std::move(vd));
  return command;
}

}  // namespace tolvactl

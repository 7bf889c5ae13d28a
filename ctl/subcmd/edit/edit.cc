/*
 * Checks the words of an edit command locally, turns them into an engine request and reports the
 * outcome. Drive group and config edits send one request each, while a physical drive edit sends
 * one per drive and collects the results. The attribute tables are shared by the checks, the help
 * text and the completion, so these three stay in step. Input errors are found before the edit
 * request is sent, which means a refused command changes nothing.
 */
#include "ctl/subcmd/edit/edit.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/common/terminal.h"
#include "ctl/subcmd/edit/sed_key_file.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// A value added here is accepted by the check, shown in the help and offered by completion at
// once, but it also has to be one the engine knows, because it is sent as plain text.
const AttrTable kDriveGroupAttrs = {
    {"rebuild_speed", {"low", "normal", "high"}},
    {"locating", {"start", "stop"}},
    {"rescue_mode", {"on"}},
    {"marker", {"forced_online"}},
};

// "<DG_ID>" is a placeholder. Validation and completion pass a copy of the table with the existing
// group ids through ReplaceExistIDs, while the help text prints the table as it stands.
const AttrTable kPhysicalDriveAttrs = {
    {"marker", {"offline", "online", "bad", "good"}},
    {"hotspare", {"none", "global", "<DG_ID>"}},
    {"locating", {"start", "stop"}},
};

// Result codes for an unknown config name and a malformed GUID; the other input errors of
// PrepareSedRequest are syntax errors.
constexpr uint32_t kNoSuchConfigCode = 5;
constexpr uint32_t kInvalidGuidCode = 9;

// The form in which several hotspare groups travel in one value: 0, 1 and 2 give "0,1,2", and an
// empty list gives empty text.
std::string JoinIds(const std::vector<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// --- drive_group ---

Status RunEditDriveGroup(Command& command, const Words& args) {
  std::string message = ExactArgs(args, 3);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  int32_t dg_id = 0;
  // Only the format of the id is tested here; whether the group exists is not looked up before the
  // request is sent.
  Status status = ReadInt32(args[0], &dg_id);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified DG ID incorrect format: " + status.message()));
  }
  // The check functions return a message, and an empty message means the input passed.
  message = CheckValidAttr(kDriveGroupAttrs, {args[1], args[2]});
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  tvapi::DriveGroupEditRequest request;
  request.set_dg_id(dg_id);
  request.set_attr(args[1]);
  request.set_val(args[2]);
  tvapi::DriveGroupEditReply reply;
  status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().DriveGroupEdit(CallContext().get(), request, &reply);
  });
  if (!status.ok()) return status;
  OutputCommandResult(command, Status());
  return Status();
}

// --- physical_drive ---

struct PhysicalDriveEdit {
  std::vector<uint32_t> pd_ids;
  std::string attr;
  std::string value;
};

// Fills the edit step by step, so on an error it may be half filled and must not be used. The
// value is normally the third word, but for hotspare it can be built from all words from the third
// on.
Status ValidateEditPhysicalDrive(const Words& args, PhysicalDriveEdit* edit) {
  std::string message = MinArgs(args, 3);
  if (!message.empty()) return SyntaxError(message);
  Status status = ExpandRangeIdList(args[0], 0, 31, &edit->pd_ids);
  if (!status.ok()) return SyntaxError("Specified PD ID incorrect format: " + status.message());
  // Works on a copy because the shared table is const and the group ids put into it hold for this
  // run only.
  AttrTable table = kPhysicalDriveAttrs;
  ReplaceExistIDs(&table, GetExistDGIDs(), {});
  edit->attr = args[1];
  edit->value = args[2];
  if (args[1] == "hotspare") {
    std::vector<uint32_t> dg_ids;
    // All remaining words form one group list, so "hotspare 0-1 2" is sent as "0,1,2". Words such
    // as "none" and "global" are no id list; the expansion fails, which is not an error, and
    // control drops to the general check below.
    if (ExpandRangeIdListArgs(Words(args.begin() + 2, args.end()), 0, 3, &dg_ids).ok()) {
      // Each id is checked on its own because the table holds single values; a joined "0,1" would
      // match none of them. The first id that fails ends the validation.
      for (uint32_t id : dg_ids) {
        message = CheckValidAttr(table, {"hotspare", std::to_string(id)});
        if (!message.empty()) return SyntaxError(message);
      }
      edit->value = JoinIds(dg_ids);
      return Status();
    }
  }
  message = CheckValidAttr(table, {args[1], args[2]});
  if (!message.empty()) return SyntaxError(message);
  return Status();
}

// An empty list becomes null instead of [], the same convention that RunEditPhysicalDrive applies
// to its list of failures.
Json IdListOrNull(const std::vector<uint32_t>& ids) {
  if (ids.empty()) return Json(nullptr);
  Json list = Json::array();
  for (uint32_t id : ids) list.push_back(id);
  return list;
}

// Edits the drives one after another. A failure is recorded and the loop goes on, so drives edited
// before or after it keep their change and nothing is rolled back.
Status RunEditPhysicalDrive(Command& command, const Words& args) {
  PhysicalDriveEdit edit;
  Status status = ValidateEditPhysicalDrive(args, &edit);
  if (!status.ok()) return OutputFailure(command, status);
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  // One deadline covers the whole series.
  auto deadline = std::chrono::system_clock::now() + kCallDeadline;
  std::vector<uint32_t> successful;
  // Runs parallel to failed_ids: entry i of one belongs to entry i of the other, so both must be
  // appended together.
  std::vector<Status> failures;
  std::vector<uint32_t> failed_ids;
  for (uint32_t pd_id : edit.pd_ids) {
    tvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(static_cast<int32_t>(pd_id));
    request.set_attr(edit.attr);
    request.set_val(edit.value);
    tvapi::PhysicalDriveEditReply reply;
    // A gRPC client context serves a single call, so each drive gets a new one, while the deadline
    // is the shared one. Once it has passed, the remaining calls fail and their drives are listed
    // as failed.
    grpc::ClientContext context;
    context.set_deadline(deadline);
    Status outcome = FromGrpc(client->Public().PhysicalDriveEdit(&context, request, &reply));
    if (outcome.ok()) {
      successful.push_back(pd_id);
    } else {
      failed_ids.push_back(pd_id);
      failures.push_back(outcome);
    }
  }
  Json failed = Json::array();
  for (size_t i = 0; i < failed_ids.size(); ++i) {
    failed.push_back({{"Id", failed_ids[i]},
                      {"ErrorCode", failures[i].code()},
                      {"ErrorMessage", failures[i].message()}});
  }
  if (failed.empty()) failed = Json(nullptr);
  // One failed drive is enough for the partial error, and the same error is returned when no drive
  // succeeded.
  Status outcome = failed_ids.empty() ? Status() : CommandPartialError("Failed to edit some PDs.");
  Json result = {{"SuccessfulPdIds", IdListOrNull(successful)}, {"FailedPdIds", failed}};
  OutputCommandResult(command, outcome, result, [&] {
    // Successes are printed first, then failures, not in the order given: for drives 0, 1 and 2
    // with 1 failing, the lines are PD0, PD2, PD1.
    for (uint32_t id : successful) PrintCommandResult(command, Status(), fmt::format("PD{}", id));
    for (size_t i = 0; i < failed_ids.size(); ++i) {
      PrintCommandResult(command, failures[i], fmt::format("PD{}", failed_ids[i]));
    }
  });
  return outcome;
}

// --- config ---

Status PrepareSedRequest(const Words& args, tvapi::ConfigEditRequest* request) {
  // The count is checked in stages, so that an unknown config name is reported as such even when
  // the value is missing too.
  std::string message = MinArgs(args, 1);
  if (!message.empty()) return SyntaxError(message);
  if (args[0] != "sed") return Status(kNoSuchConfigCode, "Unknown config:  " + args[0]);
  message = MinArgs(args, 2);
  if (!message.empty()) return SyntaxError(message);
  request->set_type(tvapi::CT_SED);
  tvapi::SedConfig* sed = request->mutable_sed_conf();
  // The word "file" selects the import form; anything else in this place is taken as a GUID.
  if (args[1] == "file") {
    message = ExactArgs(args, 3);
    if (!message.empty()) return SyntaxError(message);
    Status status = ReadSedKey(args[2], sed);
    // Puts the file argument behind the reader's message. Keys read before the error may already
    // be in the request, but RunEditConfig drops it on failure.
    if (!status.ok()) return SyntaxError(fmt::format("{}: {}", status.message(), args[2]));
    return Status();
  }
  message = ExactArgs(args, 2);
  if (!message.empty()) return SyntaxError(message);
  // Comes before the prompt, so nobody types a key for an id that is then refused.
  if (!IsValidGUID(args[1])) return Status(kInvalidGuidCode, "Invalid GUID: " + args[1]);
  std::string key;
  // The key is asked for instead of taken as an argument, which keeps it out of the shell history
  // and the process list.
  if (!ReadSecretLine("Enter Key: ", &key).ok()) return SyntaxError("Failed to read key");
  // A typed key is stored under range 0, the same range the file import uses.
  tvapi::SedKey sed_key;
  (*sed_key.mutable_range_key())[0] = key;
  (*sed->mutable_key_map())[args[1]] = sed_key;
  return Status();
}

Status RunEditConfig(Command& command, const Words& args) {
  tvapi::ConfigEditRequest request;
  Status status = PrepareSedRequest(args, &request);
  if (!status.ok()) return OutputFailure(command, status);
  tvapi::ConfigEditReply reply;
  status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().ConfigEdit(CallContext().get(), request, &reply);
  });
  if (!status.ok()) return status;
  OutputCommandResult(command, Status());
  return Status();
}

// An existing id first (from `ids`), then an attribute of `table` and one of its values.
Completion CompleteIdAttrValue(const std::vector<std::string>& ids, const AttrTable& table,
                               const Words& typed, const std::string& prefix) {
  Completion completion;
  // No finished word yet means the id itself is being completed, and the table is not consulted.
  if (typed.empty()) {
    completion.candidates = GetAllMatchedPrefix(ids, prefix);
    return completion;
  }
  // Drops the id so that the table lookup sees only the attribute and value words. The early
  // return above guarantees a first element, without which begin() + 1 would be invalid.
  completion.candidates = CompleteValidAttr(table, Words(typed.begin() + 1, typed.end()), prefix,
                                            &completion.directive);
  return completion;
}

std::unique_ptr<Command> NewEditDriveGroupCmd() {
  auto command =
      NewObjectCmd("drive_group <DG_ID> <Attribute> <Value>", "Edit drive group setting");
  command->example =
      "  # Adjust DG0 rebuild speed to high\n"
      "    tolvactl edit dg 0 rebuild_speed high\n" +
      GenerateValidAttrStr(kDriveGroupAttrs);
  command->run = RunEditDriveGroup;
  command->complete = [](Command&, const Words& typed, const std::string& prefix) {
    // The ids are fetched only while the first word is completed; later words do not use them, so
    // the lookup is skipped.
    return CompleteIdAttrValue(typed.empty() ? GetExistDGIDs() : Words{}, kDriveGroupAttrs, typed,
                               prefix);
  };
  return command;
}

std::unique_ptr<Command> NewEditPhysicalDriveCmd() {
  auto command =
      NewObjectCmd("physical_drive <PD_ID> <Attribute> <Value>", "Edit physical drive setting");
  command->example =
      "  # Manually mark PD0 state to offline\n"
      "    tolvactl edit pd 0 marker offline\n"
      "\n"
      "  # Manually mark PD0 a bad drive\n"
      "    tolvactl edit pd 0 marker bad\n"
      "\n"
      "  # Set PD0 as a global hostspare\n"
      "    tolvactl edit pd 0 hotspare global\n"
      "\n"
      "  # Set PD0 as the hotspare for DG0, DG1 and DG2\n"
      "    tolvactl edit pd 0 hotspare 0-1 2\n"
      "\n"
      "  # Start locating PD0\n"
      "    tolvactl edit pd 0 locating start\n" +
      GenerateValidAttrStr(kPhysicalDriveAttrs);
  command->run = RunEditPhysicalDrive;
  command->complete = [](Command&, const Words& typed, const std::string& prefix) {
    // An empty table is enough here, because with no finished words only the ids are matched. The
    // group ids are looked up from the second word on, where they can become hotspare values.
    if (typed.empty()) return CompleteIdAttrValue(GetExistPDIDs(), {}, typed, prefix);
    AttrTable table = kPhysicalDriveAttrs;
    ReplaceExistIDs(&table, GetExistDGIDs(), {});
    return CompleteIdAttrValue({}, table, typed, prefix);
  };
  return command;
}

std::unique_ptr<Command> NewEditConfigCmd() {
  auto command = NewObjectCmd("config <config_name> <value>", "Edit a global config");
  command->example =
      "  # Add single SED key for <NQN/WWID>\n"
      "    tolvactl edit config sed <NQN/WWID>\n"
      "\n"
      "  # Import batched SED NQN/WWID,KEY from file\n"
      "    tolvactl edit config sed file <filename>\n"
      "    file content format:\n"
      "    <NQN1/WWID1>, <KEY1>\n"
      "    <NQN1/WWID1>, <KEY2>\n"
      "    ...\n"
      "    <NQNn/WWIDn>, <KEYn>";
  command->run = RunEditConfig;
  return command;
}

}  // namespace

std::unique_ptr<Command> NewEditCmd() {
  auto command = std::make_unique<Command>("edit");
  command->aliases = {"e"};
  command->short_help = "Edit a TOLVA component settings";
  command->long_help = "Edit a TOLVA component setting.";
  command->example =
      "  # Adjust DG0 rebuild speed to high (value options: [low|normal|high])\n"
      "    tolvactl edit dg 0 rebuild_speed high\n"
      "\n"
      "  # Manually mark PD0 state to offline\n"
      "    tolvactl edit pd 0 marker offline\n"
      "\n"
      "  # Manually mark PD0 a bad drive\n"
      "    tolvactl edit pd 0 marker bad\n"
      "\n"
      "  # Set PD0 as a global hostspare\n"
      "    tolvactl edit pd 0 hotspare global\n"
      "\n"
      "  # Set PD0 as the hotspare for DG0 and DG1\n"
      "    tolvactl edit pd 0 hotspare 0,1";
  command->check = CommonCheck;
  command->Add(NewEditDriveGroupCmd());
  command->Add(NewEditPhysicalDriveCmd());
  command->Add(NewEditConfigCmd());
  return command;
}

}  // namespace tolvactl

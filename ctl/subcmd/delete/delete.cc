/*
 * Builds the delete verb with its five subcommands and runs them. Each handler checks its words,
 * fills a request, sends it through CallEngine and reports, all within the run step. Handlers that
 * take a list of ids get back the failed ones and derive the successful ones from the requested
 * list, and a single failure turns the outcome into a partial error. Drive group 4 leaves this
 * path: it is removed from the MD configuration file and not by the engine. The date parser and
 * the completion helpers at the end serve the event and id commands.
 */
#include "ctl/subcmd/delete/delete.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/mdutil/md_store.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// The text a user must repeat before all SED keys are deleted. The prompt, the comparison and the
// error message all use this constant, so they can't drift apart.
constexpr char kConfirmText[] = "ZRBBBUFGOGXNZKWG";
// A count that trims nothing: every event left after the date cut is kept.
constexpr int32_t kKeepAllEntries = INT32_MAX;

Json IdList(const std::vector<uint32_t>& ids) {
  // Starting from an array makes an empty list come out as [] instead of null.
  Json list = Json::array();
  for (uint32_t id : ids) list.push_back(id);
  return list;
}

Json FailedList(const std::vector<tvapi::FailedIDStatus>& failed) {
  Json list = Json::array();
  for (const auto& item : failed) {
    list.push_back(
        {{"Id", item.id()}, {"ErrorCode", item.code()}, {"ErrorMessage", item.error_message()}});
  }
  return list;
}

// One line per successful id, then one per failed entry.
void PrintPerId(const Command& command, const std::vector<uint32_t>& successful,
                const std::vector<tvapi::FailedIDStatus>& failed,
                const std::function<std::string(uint32_t)>& name_of) {
  for (uint32_t id : successful) PrintCommandResult(command, Status(), name_of(id));
  for (const auto& item : failed) {
    PrintCommandResult(command, Status(item.code(), item.error_message()), name_of(item.id()));
  }
}

// Gives the requested ids without the failed ones: ids 0, 1 and 4 with a failure for 1 leave 0 and
// 4. The failures come as a vector because drive groups mix engine and MD failures, so they are
// copied into the field type that FilterFailedIds takes.
std::vector<uint32_t> Successful(const std::vector<uint32_t>& ids,
                                 const std::vector<tvapi::FailedIDStatus>& failed) {
  google::protobuf::RepeatedPtrField<tvapi::FailedIDStatus> field(failed.begin(), failed.end());
  return FilterFailedIds(ids, field);
}

// --- drive_group ---

Status RunDeleteDriveGroup(Command& command, const Words& args) {
  std::string message = MinArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  std::vector<uint32_t> ids;
  // Ids 0 to 3 are the engine's groups and 4 is the imported one; both kinds may appear in one
  // command.
  Status status = ExpandRangeIdListArgs(args, 0, 4, &ids);
  if (!status.ok())
    return OutputFailure(command, SyntaxError("Specified DG ID incorrect: " + status.message()));
  std::vector<uint32_t> engine_ids, md_ids;
  // Splits the list by owner: "0-4" gives 0, 1, 2, 3 for the engine and 4 for the MD
  // configuration.
  for (uint32_t id : ids) (id <= 3 ? engine_ids : md_ids).push_back(id);
  std::vector<tvapi::FailedIDStatus> failed;
  // With only the imported group named, no engine call is made, and the group can be deleted
  // without the engine.
  if (!engine_ids.empty()) {
    tvapi::DriveGroupDeleteRequest request;
    for (uint32_t id : engine_ids) request.add_dg_ids(id);
    tvapi::DriveGroupDeleteReply reply;
    status = CallEngine(command, [&](TolvaAPIClient& client) {
      return client.Public().DriveGroupDelete(CallContext().get(), request, &reply);
    });
    // The engine part comes first, so when the call itself fails the MD configuration hasn't been
    // touched yet.
    if (!status.ok()) return status;
    failed.assign(reply.failed_dgs().begin(), reply.failed_dgs().end());
  }
  // A failed MD delete is recorded in the engine's own failure type and doesn't stop the loop, so
  // that both kinds are reported in one list.
  for (uint32_t id : md_ids) {
    Status md_status = mdutil::DeleteDG(id);
    if (md_status.ok()) continue;
    tvapi::FailedIDStatus item;
    item.set_id(id);
    item.set_code(md_status.code());
    item.set_error_message(md_status.message());
    failed.push_back(item);
  }
  Status outcome = failed.empty() ? Status() : CommandPartialError("Failed to delete some DGs.");
  // Taken from the full list, so engine and MD groups appear together in the order of ids.
  std::vector<uint32_t> successful = Successful(ids, failed);
  Json result = {{"SuccessfulDgIds", IdList(successful)}, {"FailedDgIds", FailedList(failed)}};
  OutputCommandResult(command, outcome, result, [&] {
    PrintPerId(command, successful, failed, [](uint32_t id) { return fmt::format("DG{}", id); });
  });
  return outcome;
}

// --- physical_drive ---

Status RunDeletePhysicalDrive(Command& command, const Words& args) {
  std::string message = MinArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  std::vector<uint32_t> ids;
  // The range reaches 33 so that the imported drives 32 and 33 get the explanation below instead
  // of a range error.
  Status status = ExpandRangeIdListArgs(args, 0, 33, &ids);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified PD ID in incorrect format: " + status.message()));
  }
  std::string imported;
  for (uint32_t id : ids) {
    // All imported ids are collected before refusing, so the message names each of them: "1 32 33"
    // gives "32,33".
    if (id >= 32) imported += (imported.empty() ? "" : ",") + std::to_string(id);
  }
  // One imported drive refuses the whole command before any call, so drive 1 in that example isn't
  // deleted either.
  if (!imported.empty()) {
    return OutputFailure(
        command,
        GeneralError(fmt::format(
            "Cannot delete imported bootable PD: {}, please delete the DG directly.", imported)));
  }
  tvapi::PhysicalDriveDeleteRequest request;
  for (uint32_t id : ids) request.add_pd_ids(id);
  request.set_replace(false);
  tvapi::PhysicalDriveDeleteReply reply;
  status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().PhysicalDriveDelete(CallContext().get(), request, &reply);
  });
  if (!status.ok()) return status;
  std::vector<tvapi::FailedIDStatus> failed(reply.failed_pds().begin(), reply.failed_pds().end());
  Status outcome = failed.empty() ? Status() : CommandPartialError("Failed to delete some PDs.");
  std::vector<uint32_t> successful = Successful(ids, failed);
  Json result = {{"SuccessfulPdIds", IdList(successful)}, {"FailedPdIds", FailedList(failed)}};
  OutputCommandResult(command, outcome, result, [&] {
    PrintPerId(command, successful, failed, [](uint32_t id) { return fmt::format("PD{}", id); });
  });
  return outcome;
}

// --- virtual_drive ---

Status RunDeleteVirtualDrive(Command& command, const Words& args) {
  std::string message = MinArgs(args, 2);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  // The drive-group word is a signed number of 4 bits (-8 to 7).
  errno = 0;
  // Setting errno to 0 first matters because strtoll sets it on overflow but doesn't clear it on
  // success.
  char* end = nullptr;
  long long dg = std::strtoll(args[0].c_str(), &end, 10);
  // The end check refuses trailing text such as "3x". The test for an empty word is needed because
  // strtoll reads "" as 0 with end at the terminator, which would pass as DG0.
  if (args[0].empty() || *end != '\0' || errno == ERANGE || dg < -8 || dg > 7) {
    return OutputFailure(
        command, SyntaxError(fmt::format(
                     "Specified DG ID incorrect format: \"{}\" is not a 4-bit number", args[0])));
  }
  // Groups 4 to 7 are refused here, before the VD words are even parsed.
  if (dg > 3) {
    return OutputFailure(
        command, GeneralError("Cannot delete imported VD(s). Please delete the DG directly."));
  }
  // The request field is unsigned, so a negative group is sent in two's complement: -1 becomes
  // 4294967295. The printed lines use the signed dg instead.
  uint32_t dg_id = static_cast<uint32_t>(static_cast<int32_t>(dg));
  std::vector<uint32_t> vd_ids;
  Status status = ParseRangedStr2Uint32(Words(args.begin() + 1, args.end()), &vd_ids);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified VD ID in incorrect format: " + status.message()));
  }
  // The engine deletes one after another and accepts only a group's last VD each time.
  std::sort(vd_ids.begin(), vd_ids.end(), std::greater<uint32_t>());
  tvapi::VirtualDriveDeleteRequest request;
  request.set_dg_id(dg_id);
  // The words "0-2 5" are sent as 5, 2, 1, 0.
  for (uint32_t id : vd_ids) request.add_vd_ids(id);
  request.set_force(command.BoolFlag("force"));
  tvapi::VirtualDriveDeleteReply reply;
  status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().VirtualDriveDelete(CallContext().get(), request, &reply);
  });
  if (!status.ok()) return status;
  std::vector<tvapi::FailedIDStatus> failed(reply.failed_vds().begin(), reply.failed_vds().end());
  Status outcome = failed.empty() ? Status() : CommandPartialError("Failed to delete some VDs.");
  // Follows the sorted list, so results are reported from the highest id down, not in the order
  // typed.
  std::vector<uint32_t> successful = Successful(vd_ids, failed);
  Json result = {{"DgId", dg_id},
                 {"SuccessfulVdIds", IdList(successful)},
                 {"FailedVdIds", FailedList(failed)}};
  OutputCommandResult(command, outcome, result, [&] {
    PrintPerId(command, successful, failed,
               [dg](uint32_t id) { return fmt::format("DG{}/VD{}", dg, id); });
  });
  return outcome;
}

// --- config ---

std::string TrimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // The loop above has removed the line ends at the back, so this drops those at the front:
  // "\r\nabc\r\n" becomes "abc". Text made only of line ends gives an empty string. Blanks are
  // kept.
  size_t start = text.find_first_not_of("\r\n");
  return start == std::string::npos ? "" : text.substr(start);
}

// The first word selects the kind of configuration, and each kind then checks its own word count,
// since led takes no further word and sed takes one. Each path that doesn't set the request fully
// returns before the engine call.
Status RunDeleteConfig(Command& command, const Words& args) {
  std::string message = MinArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  tvapi::ConfigDeleteRequest request;
  if (args[0] == "led") {
    message = ExactArgs(args, 1);
    if (!message.empty()) return OutputFailure(command, SyntaxError(message));
    request.set_type(tvapi::CT_LED);
  } else if (args[0] == "sed") {
    message = ExactArgs(args, 2);
    if (!message.empty()) return OutputFailure(command, SyntaxError(message));
    request.set_type(tvapi::CT_SED);
    tvapi::SedDeleteRequest* sed = request.mutable_sed_req();
    // Deleting every key can't be undone by a later command here, so this form alone asks for a
    // confirmation. A single GUID is deleted without one.
    if (args[1] == "all") {
      WriteStdout(std::string("Do you really want to delete all SED key?\nRepeat ") + kConfirmText +
                  " to continue: ");
      std::string line;
      // At end of input the line stays empty and doesn't match, so an unattended run with no input
      // deletes nothing.
      std::getline(std::cin, line);
      // getline strips the newline but leaves a carriage return, which would otherwise make a
      // correct answer fail.
      if (TrimLineEnds(line) != kConfirmText) {
        return OutputFailure(command,
                             SyntaxError(std::string("Input text does not match ") + kConfirmText));
      }
      // All keys are requested through the flags with no GUID set; the single-key branch sets the
      // GUID and leaves the flags alone.
      sed->set_flags(1);
    } else if (IsValidGUID(args[1])) {
      sed->set_guid(args[1]);
    } else {
      return OutputFailure(command, SyntaxError("Invalid GUID: " + args[1]));
    }
  } else {
    return OutputFailure(command, SyntaxError("Config not found: " + args[0]));
  }
  tvapi::ConfigDeleteReply reply;
  Status status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().ConfigDelete(CallContext().get(), request, &reply);
  });
  if (!status.ok()) return status;
  OutputCommandResult(command, Status());
  return Status();
}

// --- event ---

Status RunDeleteEvent(Command& command, const Words&) {
  int32_t entries = command.Int32Flag("entries");
  // -1 is the flag's default and means that no count was given, so only values from -2 down are
  // refused here.
  if (entries < -1)
    return OutputFailure(command, SyntaxError("Argument 'max_entries' cannot be negative"));
  std::string date = command.TextFlag("date");
  int64_t epoch = 0;
  // At least one of date and count is needed. A date that is present must parse even when a count
  // is given too.
  if (!date.empty()) {
    Status status = ReadDeleteDate(date, &epoch);
    if (!status.ok()) return OutputFailure(command, SyntaxError("Failed to parse date: " + date));
  } else if (entries == -1) {
    return OutputFailure(command, SyntaxError("Requires at least 1 argument(s)"));
  }
  tvapi::EventDeleteRequest request;
  // The epoch is 0 when only a count is given. So "-e 1000" sends 0 and 1000, "-d 2022/05/20"
  // sends that day and INT32_MAX, and both flags together send both values.
  request.set_epoch(epoch);
  // A date alone deletes by date only: the count trims nothing then. Without a date the count
  // is sent as given.
  request.set_entries(!date.empty() && !command.FindFlag("entries")->changed ? kKeepAllEntries
                                                                             : entries);
  tvapi::Void reply;
  Status status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().EventDelete(CallContext().get(), request, &reply);
  });
  if (!status.ok()) return status;
  OutputCommandResult(command, Status());
  return Status();
}

}  // namespace

// Turns "year/month/day" into the epoch second at which that day starts in the host's local time
// zone. The epoch is written only on success, and each failure gives the same plain status, as the
// caller words its own message.
Status ReadDeleteDate(const std::string& word, int64_t* epoch) {
  std::vector<int32_t> parts;
  size_t start = 0;
  while (true) {
    size_t slash = word.find('/', start);
    // For the last piece slash is npos, which makes the length larger than the rest of the word;
    // substr then stops at the end.
    std::string piece = word.substr(start, slash - start);
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(piece.c_str(), &end, 10);
    // The empty test catches "2022//20" and a slash at the end, which strtoll would read as 0. The
    // INT32 limits keep the narrowing cast below exact.
    if (piece.empty() || *end != '\0' || errno == ERANGE || value < INT32_MIN ||
        value > INT32_MAX) {
      return Status::Plain("bad date");
    }
    parts.push_back(static_cast<int32_t>(value));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Checked after the loop, so "2022/05" and "2022/05/20/1" both fail even though each piece is a
  // number.
  if (parts.size() != 3) return Status::Plain("bad date");
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 2022/05/20 becomes 122, 4 and 20.
  local.tm_year = parts[0] - 1900;
  local.tm_mon = parts[1] - 1;
  local.tm_mday = parts[2];
  // A negative value lets mktime work out whether daylight saving time applies on that day; 0
  // would put summer dates off by the shift.
  local.tm_isdst = -1;
  *epoch = static_cast<int64_t>(std::mktime(&local));
  return Status();
}

Completion CompleteExistingIds(const Words& ids, const Words& typed, const std::string& prefix) {
  Completion completion;
  completion.candidates = CompleteRemaining(ids, typed, prefix, &completion.directive);
  return completion;
}

// The DG first; once it names an existing DG, the VD ids of that DG not yet typed.
Completion CompleteDeleteVirtualDrive(Command&, const Words& typed, const std::string& prefix) {
  std::vector<std::string> dg_ids = GetExistDGIDs();
  if (typed.empty()) return {GetAllMatchedPrefix(dg_ids, prefix), CompletionDirective::kNoFileComp};
  // Besides giving no candidates for an unknown group, this guards the stoul below, which throws
  // on a word that isn't a number: only a listed id gets that far.
  if (std::find(dg_ids.begin(), dg_ids.end(), typed[0]) == dg_ids.end()) {
    return {{}, CompletionDirective::kNoSpace};
  }
  uint32_t dg_id = static_cast<uint32_t>(std::stoul(typed[0]));
  // The group word is left out of the typed ids, or typing group 0 would hide VD 0 from the
  // candidates.
  return CompleteExistingIds(GetExistVDIDs(dg_id), Words(typed.begin() + 1, typed.end()), prefix);
}

// Each subcommand is set up in full before it is moved into the verb, because the local pointer is
// null after the move.
std::unique_ptr<Command> NewDeleteCmd() {
  auto command = std::make_unique<Command>("delete");
  command->aliases = {"d", "del"};
  command->short_help = "Delete TOLVA component";
  command->long_help = "Delete RAID component.";
  command->example =
      "  tolvactl delete physical_drive <PD_ID>\n"
      "  tolvactl delete drive_group <DG_ID>\n"
      "  tolvactl delete virtual_drive <DG_ID> <VD_ID>...\n"
      "  tolvactl delete config led\n"
      "  tolvactl delete event [flags]";
  command->check = CommonCheck;

  auto dg = NewObjectCmd("drive_group <DG_ID>...", "Delete a drive group");
  dg->example = "  tolvactl delete drive_group 0\n  tolvactl delete drive_group 0-2 5";
  // The handlers check their words themselves, so unlike the create subcommands no validate step
  // is set here.
  dg->run = RunDeleteDriveGroup;
  dg->complete = [](Command&, const Words& typed, const std::string& prefix) {
    return CompleteExistingIds(GetExistDGIDs(), typed, prefix);
  };
  command->Add(std::move(dg));

  auto vd = NewObjectCmd("virtual_drive <DG_ID> <VD_ID>...", "Delete a virtual drive");
  vd->example = "  tolvactl delete virtual_drive 0 0\n  tolvactl delete virtual_drive 0 0-2 5";
  // RunDeleteVirtualDrive reads this flag back by name, so the two spellings have to stay the
  // same.
  vd->AddBool("force", 'f', "Delete VD forcibly");
  vd->run = RunDeleteVirtualDrive;
  vd->complete = CompleteDeleteVirtualDrive;
  command->Add(std::move(vd));

  auto pd = NewObjectCmd("physical_drive <PD_ID>...", "Delete a physical drive");
  pd->example = "  tolvactl delete physical_drive 0\n  tolvactl delete physical_drive 0-2 5";
  pd->run = RunDeletePhysicalDrive;
  pd->complete = [](Command&, const Words& typed, const std::string& prefix) {
    return CompleteExistingIds(GetExistPDIDs(), typed, prefix);
  };
  command->Add(std::move(pd));

  auto config = NewObjectCmd("config <config_name>", "Delete a global config");
  config->example = "  tolvactl delete config sed <GUID>\n  tolvactl delete config sed all";
  config->run = RunDeleteConfig;
  command->Add(std::move(config));

  auto event = NewObjectCmd("event", "Delete event entries");
  event->example =
      "  tolvactl delete event -e 1000\n  tolvactl delete event -d 2022/05/20\n"
      "  tolvactl delete event -e 0";
  event->AddText("date", 'd', "", "Delete event entries before the date.");
  // RunDeleteEvent takes the default of -1 as "no count given", so the default and its checks must
  // change together.
  event->AddInt32("entries", 'e', -1, "Keep the latest number of entries.");
  event->run = RunDeleteEvent;
  command->Add(std::move(event));
  return command;
}

}  // namespace tolvactl

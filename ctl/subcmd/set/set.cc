/*
 * Turns the words after "set consistency_check" into one of three engine requests: a schedule mode
 * with its start time, an error policy, or a list of excluded drive groups. RunSetConsistencyCheck
 * picks the branch by the first word, parses the rest completely and only then calls the engine
 * through Report, so a syntax error never reaches the engine. Parse errors are output with
 * OutputFailure, while the engine's answer is handled by Report. NewSetCmd builds the verb and
 * hangs the consistency_check object under it.
 */
#include "ctl/subcmd/set/set.h"

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// What a schedule word stands for. `needs_start_time` decides how many words ParseScheduledMode
// demands: four with a start time, two without.
struct ModeWord {
  tvapi::CCScheduleMode mode;
  bool needs_start_time;
};

// A new mode needs an entry here and also in the help text of NewSetConsistencyCheckCmd, which
// lists the words separately.
const std::map<std::string, ModeWord> kModeWords = {
    {"off", {tvapi::CCS_OFF, false}},      {"continuously", {tvapi::CCS_CONTINUOUSLY, false}},
    {"hourly", {tvapi::CCS_HOURLY, true}}, {"daily", {tvapi::CCS_DAILY, true}},
    {"weekly", {tvapi::CCS_WEEKLY, true}}, {"monthly", {tvapi::CCS_MONTHLY, true}},
};

// Keeps empty pieces, so the number of pieces is the number of separators plus one: "2022/05/01"
// gives three and "2022/05/01/" gives four, which the date check refuses. Empty text gives one
// empty piece.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    // For the last piece `at` is npos; the count is then larger than what is left, and substr
    // stops at the end of the text.
    pieces.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

// A 32-bit decimal number within [min, max]; `label` names it in the complaint.
Status ReadBounded(const std::string& word, int32_t min, int32_t max, const std::string& label,
                   int32_t* value) {
  // The bounds are compared only once the word has been read as a number, so the order of these
  // tests matters.
  if (!ReadInt32(word, value).ok() || *value < min || *value > max) {
    return SyntaxError(fmt::format("Invalid {}: {}", label, word));
  }
  return Status();
}

// Words: "schedule_mode", the mode and, for the modes with a start time, "yyyy/mm/dd" and the
// hour. The start time is local time.
Status ParseScheduledMode(const Words& args, tvapi::CCScheduleMode* mode, uint64_t* base_epoch) {
  // args[1] is touched only if it exists; a missing mode ends in the same complaint as an unknown
  // one, with empty text.
  auto found = args.size() > 1 ? kModeWords.find(args[1]) : kModeWords.end();
  if (found == kModeWords.end()) {
    return SyntaxError(
        fmt::format("Unknown schedule_mode value: {}", args.size() > 1 ? args[1] : ""));
  }
  *mode = found->second.mode;
  *base_epoch = 0;
  // Without a start time the base epoch stays 0, and a date given anyway is refused instead of
  // being ignored.
  if (!found->second.needs_start_time) {
    if (args.size() != 2) return SyntaxError("Need exactly 2 arguments");
    return Status();
  }
  if (args.size() != 4) return SyntaxError("Need exactly 4 arguments");
  std::vector<std::string> date = SplitAt(args[2], '/');
  if (date.size() != 3) return SyntaxError(fmt::format("Failed to parse date: {}", args[2]));
  int32_t year = 0, month = 0, day = 0, hour = 0;
  // Each read runs only while the ones before it succeeded, so the complaint names the first bad
  // field.
  Status status = ReadBounded(date[0], INT32_MIN, INT32_MAX, "year", &year);
  if (status.ok()) status = ReadBounded(date[1], 1, 12, "month", &month);
  if (status.ok()) status = ReadBounded(date[2], 1, 31, "day", &day);
  if (status.ok()) status = ReadBounded(args[3], 0, 23, "hour", &hour);
  if (!status.ok()) return status;
  std::tm local{};
  // std::tm counts years from 1900 and months from 0: 2022/05/01 with hour 13 becomes 122, 4, 1
  // and 13.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  // A negative value lets mktime find out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  // mktime writes the normalised date back into `local`: 2023/02/30 leaves tm_mday at 2, which
  // differs from 30 and is caught below.
  std::time_t start = std::mktime(&local);
  // A day the month lacks (2023/02/30) is carried into the next month by the calendar.
  if (start == static_cast<std::time_t>(-1) || local.tm_mday != day) {
    return SyntaxError(fmt::format("Invalid date: {}", args[2]));
  }
  *base_epoch = static_cast<uint64_t>(start);
  return Status();
}

// Takes only the two named policies. Unlike the start verb, there is no way to leave the policy
// open here.
Status ParsePolicy(const Words& args, tvapi::CCPolicy* policy) {
  if (args.size() != 2) return SyntaxError("Need exactly 2 arguments");
  if (args[1] == "auto_fix") {
    *policy = tvapi::CCP_AUTO_FIX;
  } else if (args[1] == "stop_on_error") {
    *policy = tvapi::CCP_STOP_ON_ERROR;
  } else {
    return SyntaxError("Unknown consistency check policy: " + args[1]);
  }
  return Status();
}

// The engine's answer to one call, as the command's result.
Status Report(Command& command, const std::function<grpc::Status(TolvaAPIClient&)>& call) {
  // A failed call is returned as it is; the success output below is reached only when the engine
  // accepted the request.
  Status status = CallEngine(command, call);
  if (!status.ok()) return status;
  OutputCommandResult(command, Status());
  return Status();
}

Status RunSetConsistencyCheck(Command& command, const Words& args) {
  std::string message = MinArgs(args, 2);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  // The lambdas below hold `reply` and their request by reference, so the call has to finish
  // before this function returns.
  tvapi::Void reply;
  if (args[0] == "schedule_mode") {
    tvapi::CCSetScheduleModeRequest request;
    tvapi::CCScheduleMode mode = tvapi::CCS_OFF;
    uint64_t base_epoch = 0;
    Status status = ParseScheduledMode(args, &mode, &base_epoch);
    if (!status.ok()) return OutputFailure(command, status);
    request.set_mode(mode);
    request.set_base_epoch(base_epoch);
    return Report(command, [&](TolvaAPIClient& client) {
      return client.Public().CCSetScheduleMode(CallContext().get(), request, &reply);
    });
  }
  if (args[0] == "policy") {
    tvapi::CCSetPolicyRequest request;
    tvapi::CCPolicy policy = tvapi::CCP_NONE;
    Status status = ParsePolicy(args, &policy);
    if (!status.ok()) return OutputFailure(command, status);
    request.set_policy(policy);
    return Report(command, [&](TolvaAPIClient& client) {
      return client.Public().CCSetPolicy(CallContext().get(), request, &reply);
    });
  }
  if (args[0] == "excluded_dgs") {
    tvapi::CCSetExcludedDGsRequest request;
    // A lone "none" sends the request with no IDs, which clears the exclusions. Next to other
    // words "none" gets no special treatment and goes through the ID parser like them.
    if (!(args.size() == 2 && args[1] == "none")) {
      std::vector<uint32_t> ids;
      Status status = ExpandRangeIdListArgs(Words(args.begin() + 1, args.end()), 0, 3, &ids);
      if (!status.ok()) return OutputFailure(command, status);
      for (uint32_t id : ids) request.add_dg_ids(id);
    }
    return Report(command, [&](TolvaAPIClient& client) {
      return client.Public().CCSetExcludedDGs(CallContext().get(), request, &reply);
    });
  }
  return OutputFailure(command,
                       SyntaxError(fmt::format("Unknown consistency check config: {}", args[0])));
}

std::unique_ptr<Command> NewSetConsistencyCheckCmd() {
  auto command = NewObjectCmd("consistency_check <schedule_mode|policy|excluded_dgs>",
                              "Set consistency check config value");
  command->example =
      "  # Set the schedule_mode of consistency check to daily starting from yyyy/mm/dd hh\n"
      "    tolvactl set consistency_check schedule_mode daily 2022/05/01 13\n"
      "\n"
      "  # Set the policy of consistency check\n"
      "    tolvactl set consistency_check policy stop_on_error\n"
      "\n"
      "  # Exclude DG0 and DG1 from consistency check\n"
      "    tolvactl set consistency_check excluded_dgs 0 1\n"
      "\n"
      "  schedule_mode: off, continuously, hourly, daily, weekly, monthly\n"
      "  policy: stop_on_error, auto_fix";
  command->run = RunSetConsistencyCheck;
  command->complete = [](Command&, const Words& typed, const std::string& prefix) {
    // Only the first word is completed; the values after it get no suggestions.
    if (!typed.empty()) return Completion{};
    return Completion{GetAllMatchedPrefix({"schedule_mode", "policy", "excluded_dgs"}, prefix),
                      CompletionDirective::kNoFileComp};
  };
  return command;
}

}  // namespace

// The verb itself has no run function; the work is done by the object added to it.
std::unique_ptr<Command> NewSetCmd() {
  auto command = std::make_unique<Command>("set");
  command->short_help = "Set the config value of a component";
  command->long_help = "Set the config value of a component.";
  command->example =
      "  # Set the schedule_mode of consistency check to daily starting from 2022/05/05 12:00\n"
      "    tolvactl set consistency_check schedule_mode daily 2022/05/05 12";
  command->check = CommonCheck;
  command->Add(NewSetConsistencyCheckCmd());
  return command;
}

}  // namespace tolvactl

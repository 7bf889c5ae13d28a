// list event: prints the events the engine recorded within a time window and above a severity,
// a line per event, its text taken from the event message catalogue.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "ctl/common/objects.h"
#include "ctl/subcmd/list/list.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"
#include "ctl/tvutils/event_catalogue.h"

namespace tolvactl {

namespace {

// Carries the parsed flags from the validate step to the run step. The zero times are placeholders
// that validation replaces, either with the given time or with a default.
struct EventListOptions {
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  tvapi::EventSeverity severity = tvapi::EVS_ALL;
};

// Takes the word by value so it can be lowered in place, which makes "WARN" and "warn" equal. An
// empty word means no filter, and an unknown one returns false with the target untouched.
bool ReadSeverity(std::string word, tvapi::EventSeverity* severity) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word.empty()) {
    *severity = tvapi::EVS_ALL;
  } else if (word == "info") {
    *severity = tvapi::EVS_INFO;
  } else if (word == "warn" || word == "warning") {
    *severity = tvapi::EVS_WARN;
  } else if (word == "critical") {
    *severity = tvapi::EVS_CRITICAL;
  } else if (word == "fatal") {
    *severity = tvapi::EVS_FATAL;
  } else {
    return false;
  }
  return true;
}

// "yyyy-MM-dd hh:mm:ss" in UTC.
bool ReadUtcTime(const std::string& text, uint64_t* epoch) {
  // The exact length is checked first, as the loop below indexes the layout and the later substr
  // calls use fixed positions.
  if (text.size() != 19) return false;
  static const char kLayout[] = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // A 'd' in the layout demands a digit; any other character must match exactly. This also
    // guarantees that the stoi calls below get digits and can't throw.
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return false;
  }
  std::tm time{};
  // The tm structure counts years from 1900 and months from 0, so "2023-11-01" becomes year 123,
  // month 10, day 1.
  time.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  time.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  time.tm_mday = std::stoi(text.substr(8, 2));
  time.tm_hour = std::stoi(text.substr(11, 2));
  time.tm_min = std::stoi(text.substr(14, 2));
  time.tm_sec = std::stoi(text.substr(17, 2));
  if (time.tm_mon > 11 || time.tm_mday < 1 || time.tm_mday > 31 || time.tm_hour > 23 ||
      time.tm_min > 59 || time.tm_sec > 59) {
    return false;
  }
  std::tm check = time;
  // timegm reads the fields as UTC whatever the local zone is, and normalises its argument, hence
  // the copy. For "2023-02-30" the copy becomes 2 March, and 2 differs from 30.
  std::time_t seconds = timegm(&check);
  if (check.tm_mday != time.tm_mday) return false;  // a day the month does not have
  *epoch = static_cast<uint64_t>(seconds);
  return true;
}

// Fills the options for the run step and, with --output, points stdout at the file for the rest of
// the process. That is why nothing in the run step deals with the file.
Status ValidateListEvent(Command& command, EventListOptions* options) {
  std::string output = command.TextFlag("output");
  if (!output.empty()) {
    // An existing file is emptied, and a new one can be read and written by its owner alone.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      return OutputFailure(command, Status::Plain("open " + output + ": " + std::strerror(errno)));
    // Text still buffered belongs to the old stdout, so it is flushed before the descriptor is
    // replaced. Afterwards the extra descriptor can be closed, because stdout keeps the file open.
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  std::string severity = command.TextFlag("severity");
  if (!ReadSeverity(severity, &options->severity)) {
    return OutputFailure(command, SyntaxError("Unknown severity: " + severity));
  }
  // Read once, so both default times start from the same moment.
  std::time_t now = std::time(nullptr);
  for (const char* flag : {"start-time", "end-time"}) {
    bool start = std::strcmp(flag, "start-time") == 0;
    uint64_t* target = start ? &options->start_time : &options->end_time;
    std::string text = command.TextFlag(flag);
    if (text.empty()) {
      std::tm utc{};
      gmtime_r(&now, &utc);
      // The default window is the past calendar year up to now. On 29 February 2024 the start
      // becomes 29 February 2023, which timegm turns into 1 March 2023.
      if (start) utc.tm_year -= 1;
      *target = static_cast<uint64_t>(timegm(&utc));
      continue;
    }
    if (!ReadUtcTime(text, target)) {
      return OutputFailure(
          command, SyntaxError(fmt::format(
                       "Parsing datetime \"{}\" as \"yyyy-MM-dd hh:mm:ss\" failed\n", text)));
    }
  }
  return Status();
}

// Takes a plain int, so a value outside the named levels, EVS_ALL included, still gets a text.
std::string SeverityText(int severity) {
  switch (severity) {
    case tvapi::EVS_INFO:
      return "INFO";
    case tvapi::EVS_WARN:
      return "WARNING";
    case tvapi::EVS_ERROR:
      return "ERROR";
    case tvapi::EVS_CRITICAL:
      return "CRITICAL";
    case tvapi::EVS_FATAL:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

// Uses the machine's zone, unlike the time flags, which are UTC. The offset and zone name are
// printed to make that visible, as in "2023-11-01 08:00:00 +0800 CST".
std::string LocalTimeText(uint64_t epoch) {
  std::time_t seconds = static_cast<std::time_t>(epoch);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return text;
}

}  // namespace

// The display line of one event.
std::string ProcessMessage(const std::string& severity, uint64_t epoch, uint64_t event_type,
                           const std::map<std::string, std::string>& keys, uint64_t message_version,
                           const TolvaEventMap& catalogue) {
  // Stays empty if no text is found, so the event still gets its line with time and severity.
  std::string text;
  if (event_type == 0) {
    auto detail = keys.find("detail");
    if (detail != keys.end()) text = detail->second;
  } else {
    // The catalogue is keyed by text at both levels: event type 7 with message version 2 looks up
    // "7" and then "2". The template found is filled in from the event's keys.
    auto entry = catalogue.find(std::to_string(event_type));
    if (entry != catalogue.end()) {
      auto message = entry->second.Messages.find(std::to_string(message_version));
      if (message != entry->second.Messages.end()) text = ParseAndReplace(message->second, keys);
    }
  }
  return fmt::format("[{}][{}] {}", LocalTimeText(epoch), severity, text);
}

namespace {

// Loads the catalogue before contacting the engine, so a failure there ends the command without a
// request.
Status RunListEvent(Command& command, const EventListOptions& options) {
  TolvaEventMap catalogue;
  Status status = GetEventL10nMap(&catalogue);
  if (!status.ok()) {
    WriteStderr("Get Event List failed: " + status.message() + "\n");
    return OutputFailure(command, status);
  }
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  tvapi::EventListRequest request;
  request.set_starttime(options.start_time);
  request.set_endtime(options.end_time);
  request.set_severity(options.severity);
  tvapi::EventListReply reply;
  status = FromGrpc(client->Public().EventList(CallContext().get(), request, &reply));
  if (!status.ok()) return OutputFailure(command, status);
  // Holds pointers into the reply to sort without copying events, so the reply must outlive this
  // vector.
  std::vector<const tvapi::EventInfo*> events;
  for (const auto& event : reply.event_list()) events.push_back(&event);
  // Oldest first; events with the same epoch are ordered by id, so the output doesn't depend on
  // the order of the reply.
  std::stable_sort(events.begin(), events.end(), [](const auto* a, const auto* b) {
    return a->epoch() != b->epoch() ? a->epoch() < b->epoch() : a->id() < b->id();
  });
  Json rows = Json::array();
  std::string lines;
  for (const auto* event : events) {
    std::string severity = SeverityText(event->severity());
    std::map<std::string, std::string> keys(event->event_keys().begin(), event->event_keys().end());
    std::string message = ProcessMessage(severity, event->epoch(), event->event_type(), keys,
                                         event->message_version(), catalogue);
    rows.push_back({{"Id", event->id()},
                    {"Epoch", event->epoch()},
                    {"Severity", severity},
                    {"MessageVersion", event->message_version()},
                    {"EventType", event->event_type()},
                    {"Message", message}});
    // The lines are gathered in the same pass as the rows, so the text output and the JSON
    // messages have the same wording and order.
    lines += message + "\n";
  }
  OutputCommandResult(command, Status(), rows, [&] {
    if (rows.empty()) {
      WriteStderr("No events can be listed\n");
      return;
    }
    WriteStdout(lines);
  });
  return Status();
}

}  // namespace

std::unique_ptr<Command> NewListEventCmd() {
  auto command = NewObjectCmd("event", "List events");
  command->example =
      "  tolvactl list event\n"
      "  # List events with UTC datetime\n"
      "  tolvactl list event --start-time=\"2023-11-01 00:00:00\" --end-time=\"2023-11-30 "
      "00:00:00\"\n"
      "  # List events of severity equal or greater than WARN\n"
      "  tolvactl list event -s WARN";
  command->AddText("severity", 's', "",
                   "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  command->AddText("start-time", 0, "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  command->AddText("end-time", 0, "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  command->AddText("output", 'o', "", "Output to a file");
  // Both closures share ownership, which keeps the options alive after this function returns.
  // Validation has to run first: without it the run step would request a window from 0 to 0.
  auto options = std::make_shared<EventListOptions>();
  command->validate = [options](Command& c, const Words&) {
    return ValidateListEvent(c, options.get());
  };
  command->run = [options](Command& c, const Words&) { return RunListEvent(c, *options); };
  return command;
}

}  // namespace tolvactl

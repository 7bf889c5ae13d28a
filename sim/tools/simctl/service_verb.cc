// simctl service list|status|start|stop|control: the machine's services, as
// the service control manager sees and drives them.

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <map>

#include <windows.h>

#include "sim/tools/simctl/verb.h"
#include "sim/win32/service_control.h"
#include "sim/win32/service_database.h"

namespace sim::simctl {
namespace {

using win32::ServiceDatabase;
using win32::ServiceRecord;

// The index is the Windows state number, from SERVICE_STOPPED (1) to SERVICE_PAUSED (7), so the
// order of the names matters; 4 gives "running". Slot 0 is a filler, and the bound check keeps a
// number of 8 or more from reading past the table.
const char* StateName(uint32_t state) {
  static const char* kNames[] = {"?",       "stopped",          "start pending", "stop pending",
                                 "running", "continue pending", "pause pending", "paused"};
  return state < 8 ? kNames[state] : "?";
}

// The number is kept beside the text so that an error without an entry can still be looked up:
// ERROR_SERVICE_NOT_ACTIVE gives "the service is not running (error 1062)", while an unlisted 87
// gives "failed (error 87)".
std::string ServiceErrorText(uint32_t error) {
  static const std::map<uint32_t, const char*> kTexts = {
      {ERROR_FILE_NOT_FOUND, "the program was not found"},
      {ERROR_ACCESS_DENIED, "access denied"},
      {ERROR_BAD_EXE_FORMAT, "the program cannot be run"},
      {ERROR_INVALID_SERVICE_CONTROL, "the service does not accept this control"},
      {ERROR_SERVICE_REQUEST_TIMEOUT, "the service did not answer in time"},
      {ERROR_SERVICE_ALREADY_RUNNING, "the service is already running"},
      {ERROR_SERVICE_DISABLED, "the service is disabled"},
      {ERROR_SERVICE_DOES_NOT_EXIST, "no such service"},
      {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "the service cannot take controls in its state"},
      {ERROR_SERVICE_NOT_ACTIVE, "the service is not running"},
      {ERROR_SERVICE_MARKED_FOR_DELETE, "the service is marked for deletion"},
      {ERROR_CALL_NOT_IMPLEMENTED, "the service's handler does not handle this control"},
  };
  auto it = kTexts.find(error);
  return std::string(it == kTexts.end() ? "failed" : it->second) + " (error " +
         std::to_string(error) + ")";
}

// The closing line of start, stop and control. A stopped service shows its exit code and no pid,
// even if the record still holds one; in any other state the pid appears once it is non-zero.
void PrintStatus(const ServiceRecord& r, std::ostream& out) {
  out << r.name << ": " << StateName(r.current_state);
  if (r.current_state != SERVICE_STOPPED && r.pid != 0) out << ", pid " << r.pid;
  if (r.current_state == SERVICE_STOPPED) out << ", exit code " << r.win32_exit_code;
  out << "\n";
}

// The one NAME of a verb that takes exactly one (plus, for some, more words).
bool OneName(const std::string& verb, const Args& args, size_t most, std::ostream& err) {
  // `most` counts the name itself: 1 allows nothing after it, 3 allows two more words. Once this
  // returns true, callers may read positional()[0] without a check of their own.
  size_t n = args.positional().size();
  if (n >= 1 && n <= most) return true;
  err << "simctl service " << verb << ": " << (n == 0 ? "NAME is missing" : "too many arguments")
      << "\n";
  return false;
}

int ListServices(const Args& args, std::ostream& out, std::ostream& err) {
  if (!args.positional().empty()) {
    err << "simctl service list: takes no arguments\n";
    return 2;
  }
  auto services = ServiceDatabase::Current().List();
  if (services.empty()) out << "no services\n";
  for (const auto& r : services) {
    // setw is a minimum width for the next item only, so it is given for each column, and a longer
    // name is not cut but pushes the rest of its row to the right.
    out << std::left << std::setw(24) << r.name << std::setw(16) << StateName(r.current_state)
        << (r.current_state != SERVICE_STOPPED && r.pid ? "pid " + std::to_string(r.pid) : "")
        << "\n";
  }
  return 0;
}

int Status(const Args& args, std::ostream& out, std::ostream& err) {
  if (!OneName("status", args, 1, err)) return 2;
  const std::string& name = args.positional()[0];
  auto r = ServiceDatabase::Current().Find(name);
  if (!r) {
    err << "simctl service status: " << name << ": "
        << ServiceErrorText(ERROR_SERVICE_DOES_NOT_EXIST) << "\n";
    return 1;
  }
  // Writes the padded label and hands back the stream, so each call goes on with its value. The
  // two spaces and the width of 22 put the values at the same column.
  auto row = [&](const char* label) -> std::ostream& {
    return out << "  " << std::left << std::setw(22) << label;
  };
  out << r->name << "\n";
  row("display name") << r->display_name << "\n";
  row("binary path") << r->binary_path << "\n";
  // std::hex stays in force on the stream until changed; without std::dec an exit code of 16
  // further down would print as 10.
  row("service type") << "0x" << std::hex << r->service_type << std::dec << "\n";
  row("start type") << r->start_type << "\n";
  row("state") << StateName(r->current_state) << (r->delete_pending ? " (marked for deletion)" : "")
               << "\n";
  row("controls accepted") << "0x" << std::hex << r->controls_accepted << std::dec << "\n";
  row("win32 exit code") << r->win32_exit_code << "\n";
  row("service exit code") << r->service_specific_exit_code << "\n";
  row("check point") << r->check_point << "\n";
  row("wait hint") << r->wait_hint << " ms\n";
  // A pid left in the record of a stopped service is shown as 0, as it no longer names a process
  // of the service.
  row("pid") << (r->current_state == SERVICE_STOPPED ? 0 : r->pid) << "\n";
  row("preshutdown time-out") << r->preshutdown_timeout_ms << " ms\n";
  if (!r->description.empty()) row("description") << r->description << "\n";
  row("status log") << ServiceDatabase::Current().StatusLogPath(r->name).string() << "\n";
  row("output log") << ServiceDatabase::Current().OutputLogPath(r->name).string() << "\n";
  return 0;
}

// SIZE_MAX lifts the upper limit because the words after NAME belong to the service: "start NAME a
// b" passes {"a", "b"}. Taking begin() + 1 relies on OneName having found at least one word.
int Start(const Args& args, std::ostream& out, std::ostream& err) {
  if (!OneName("start", args, SIZE_MAX, err)) return 2;
  const std::string& name = args.positional()[0];
  std::vector<std::string> start_args(args.positional().begin() + 1, args.positional().end());
  if (uint32_t e = win32::StartServiceProcess(name, start_args); e != 0) {
    err << "simctl service start: " << name << ": " << ServiceErrorText(e) << "\n";
    return 1;
  }
  // The record is read again after the start, so this shows the state reached by now, which may
  // still be "start pending". If the record has gone, nothing is printed and the result is still
  // 0.
  if (auto r = ServiceDatabase::Current().Find(name)) PrintStatus(*r, out);
  return 0;
}

// Gives 60 s when the option is absent. An empty result means that the value was bad and the
// message is already written, so the caller only has to return.
std::optional<std::chrono::milliseconds> Timeout(const Args& args, std::ostream& err) {
  auto text = args.Value("timeout");
  if (!text) return std::chrono::milliseconds(60000);
  auto seconds = ParseCount(*text, 1, 86400);
  if (!seconds) {
    err << "simctl service stop: --timeout wants seconds from 1 to 86400, not '" << *text << "'\n";
    return std::nullopt;
  }
  return std::chrono::milliseconds(int64_t{*seconds} * 1000);
}

int Stop(const Args& args, std::ostream& out, std::ostream& err) {
  if (!OneName("stop", args, 1, err)) return 2;
  // Checked before the control is sent, so a mistyped --timeout does not stop the service first
  // and complain afterwards. It is checked even when --no-wait makes it unused.
  auto timeout = Timeout(args, err);
  if (!timeout) return 2;
  const std::string& name = args.positional()[0];
  ServiceRecord latest;
  if (uint32_t e = win32::SendServiceControl(name, SERVICE_CONTROL_STOP, 0, {}, &latest); e != 0) {
    err << "simctl service stop: " << name << ": " << ServiceErrorText(e) << "\n";
    return 1;
  }
  // With --no-wait the && ends early and WaitServiceStopped is not called. A time-out is reported
  // as a failure, but the stop control has been sent by then and is not taken back.
  if (!args.Flag("no-wait") && !win32::WaitServiceStopped(name, *timeout)) {
    err << "simctl service stop: " << name << ": still not stopped after "
        << timeout->count() / 1000 << " s\n";
    return 1;
  }
  // `latest` belongs to the moment the control was sent and may still say "stop pending", so the
  // record is read again after the wait. It serves as the fallback when the service's record can
  // no longer be found.
  auto r = ServiceDatabase::Current().Find(name);
  PrintStatus(r ? *r : latest, out);
  return 0;
}

// Words are matched exactly, so "Stop" is unknown. Numbers are taken only from 128 to 255, the
// range Windows leaves to user-defined controls; "1" is refused although SERVICE_CONTROL_STOP has
// that value, and "stop" must be used instead.
std::optional<uint32_t> ControlCode(const std::string& word) {
  static const std::map<std::string, uint32_t> kCodes = {
      {"stop", SERVICE_CONTROL_STOP},         {"pause", SERVICE_CONTROL_PAUSE},
      {"continue", SERVICE_CONTROL_CONTINUE}, {"interrogate", SERVICE_CONTROL_INTERROGATE},
      {"shutdown", SERVICE_CONTROL_SHUTDOWN}, {"paramchange", SERVICE_CONTROL_PARAMCHANGE},
      {"power", SERVICE_CONTROL_POWEREVENT},  {"preshutdown", SERVICE_CONTROL_PRESHUTDOWN},
  };
  if (auto it = kCodes.find(word); it != kCodes.end()) return it->second;
  if (auto n = ParseCount(word, 128, 255)) return static_cast<uint32_t>(*n);
  return std::nullopt;
}

int Control(const Args& args, std::ostream& out, std::ostream& err) {
  if (!OneName("control", args, 3, err)) return 2;
  // OneName has already refused zero words and more than three, so only a lone NAME is left to
  // catch.
  if (args.positional().size() < 2) {
    err << "simctl service control: CONTROL is missing\n";
    return 2;
  }
  const std::string& name = args.positional()[0];
  auto control = ControlCode(args.positional()[1]);
  if (!control) {
    err << "simctl service control: unknown control '" << args.positional()[1] << "'\n";
    return 2;
  }
  // Stays 0 unless a third word is given; that word is accepted with any control, not only with
  // "power". For "NAME power 4" the service gets SERVICE_CONTROL_POWEREVENT with event type 4.
  uint32_t event_type = 0;
  if (args.positional().size() == 3) {
    auto n = ParseCount(args.positional()[2], 0, 0x7FFFFFFF);
    if (!n) {
      err << "simctl service control: EVENT_TYPE wants a number, not '" << args.positional()[2]
          << "'\n";
      return 2;
    }
    event_type = static_cast<uint32_t>(*n);
  }
  ServiceRecord latest;
  if (uint32_t e = win32::SendServiceControl(name, *control, event_type, {}, &latest); e != 0) {
    err << "simctl service control: " << name << ": " << ServiceErrorText(e) << "\n";
    return 1;
  }
  // Unlike Stop, this neither waits nor reads the record again: after "control NAME stop" the line
  // may show a service that is still stopping.
  PrintStatus(latest, out);
  return 0;
}

const Registration kListServices({"service list",
                                  "List the machine's services and their states",
                                  "simctl service list",
                                  {},
                                  ListServices});
const Registration kStatus({"service status",
                            "Show a service's configuration and last reported status",
                            "simctl service status NAME",
                            {},
                            Status});
const Registration kStart(
    {"service start",
     "Start a service as the service control manager does: its binary path runs as a "
     "detached process marked as the service; returns once its dispatcher has connected",
     "simctl service start NAME [ARG...]",
     {},
     Start});
const Registration kStop({"service stop",
                          "Send the stop control to a service and wait until it has stopped",
                          "simctl service stop [options] NAME",
                          {
                              {"no-wait", "", "return once the handler has taken the control"},
                              {"timeout", "SECONDS", "how long to wait for the stop (default 60)"},
                          },
                          Stop});
const Registration kControl(
    {"service control",
     "Send a control to a running service: stop, pause, continue, interrogate, shutdown, "
     "paramchange, preshutdown, power (with EVENT_TYPE, e.g. 4 for suspend) or 128-255",
     "simctl service control NAME CONTROL [EVENT_TYPE]",
     {},
     Control});

}  // namespace
}  // namespace sim::simctl

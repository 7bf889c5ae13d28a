/*
 * Starts services, sends them controls and waits for them to stop, playing the service manager's
 * part inside the calling process. The shared state is the record in ServiceDatabase: code here
 * changes it through Update callbacks and follows the service by polling Find. A start marks the
 * record START_PENDING with a fresh token, spawns the program, then waits until the record says
 * connected. The token ties later changes to that one start. Controls are checked against the
 * record first and then go through the service's control socket; drivers have no process and just
 * change state in the record.
 */
#include "sim/win32/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <thread>

#include <windows.h>

#include "sim/machine/machine.h"
#include "sim/machine/utf.h"
#include "sim/win32/command_line.h"
#include "sim/win32/error_map.h"
#include "sim/win32/process_spawn.h"
#include "sim/win32/program_path.h"
#include "sim/win32/service_channel.h"

namespace sim::win32 {
namespace {

constexpr std::chrono::milliseconds kControlTimeout{30000};

// 32 hexadecimal digits; the mask keeps the low four bits of a random number, an index from 0 to
// 15.
std::string NewToken() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token.push_back(kHex[random() & 15]);
  return token;
}

bool IsDriver(const ServiceRecord& r) {
  // SERVICE_DRIVER is a mask of several driver types, so one shared bit is enough.
  return (r.service_type & SERVICE_DRIVER) != 0;
}

// The start failed before the process connected: back to stopped.
void RecordStartFailure(std::string_view name, const std::string& token, uint32_t error) {
  // The token is compared inside the callback, on the record about to be changed. Clearing it at
  // the end marks this start as over, so a later call with the same token changes nothing.
  ServiceDatabase::Current().Update(name, "scm", [&](ServiceRecord& r) -> uint32_t {
    if (r.start_token != token) return ERROR_SERVICE_ALREADY_RUNNING;  // someone else's start
    r.current_state = SERVICE_STOPPED;
    r.controls_accepted = 0;
    r.win32_exit_code = error;
    r.check_point = 0;
    r.wait_hint = 0;
    r.pid = 0;
    r.process_start = 0;
    r.connected = false;
    r.start_token.clear();
    return 0;
  });
}

// There is no process to wait for, so the record goes straight from stopped to running, with stop
// as the one accepted control.
uint32_t StartDriver(std::string_view name) {
  return ServiceDatabase::Current().Update(name, "scm", [](ServiceRecord& r) -> uint32_t {
    if (r.current_state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    r.current_state = SERVICE_RUNNING;
    r.controls_accepted = SERVICE_ACCEPT_STOP;
    r.win32_exit_code = 0;
    return 0;
  });
}

uint32_t StopDriver(std::string_view name, ServiceRecord* latest) {
  uint32_t err = ServiceDatabase::Current().Update(name, "scm", [](ServiceRecord& r) -> uint32_t {
    if (r.current_state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    r.current_state = SERVICE_STOPPED;
    r.controls_accepted = 0;
    r.win32_exit_code = 0;
    return 0;
  });
  // Filled in whether or not the stop succeeded; a record that has vanished gives an empty one.
  if (latest) {
    auto r = ServiceDatabase::Current().Find(name);
    *latest = r ? *r : ServiceRecord{};
  }
  return err;
}

// Reaps the service process when it ends, so that no zombie stays behind
// in a long-lived starter.
void ReapLater(pid_t pid) {
  // Detached so that the starter need not wait, with pid copied because the function returns at
  // once. Only an interrupted wait is repeated; another failure ends the thread.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// These controls get past the pending-state check in SendServiceControl, but still need their
// accept bit where AcceptBitOf names one.
bool IsSystemControl(uint32_t control) {
  return control == SERVICE_CONTROL_SHUTDOWN || control == SERVICE_CONTROL_PRESHUTDOWN ||
         control == SERVICE_CONTROL_POWEREVENT || control == SERVICE_CONTROL_DEVICEEVENT;
}

// The accepted-controls bit a control needs; 0 when it needs none.
uint32_t AcceptBitOf(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
      return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
      return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_POWEREVENT:
      return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_PRESHUTDOWN:
      return SERVICE_ACCEPT_PRESHUTDOWN;
    // Interrogate, device events and user-defined controls end up here and are sent without an
    // accept check.
    default:
      return 0;
  }
}

}  // namespace

// Returns 0 once the service has connected, which can be before it reports itself running. From
// the START_PENDING update on, failures found here go through RecordStartFailure, or the record
// would stay pending and block later starts.
uint32_t StartServiceProcess(std::string_view name, const std::vector<std::string>& args,
                             std::chrono::milliseconds connect_timeout) {
  ServiceDatabase& db = ServiceDatabase::Current();
  auto found = db.Find(name);
  if (!found) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (found->delete_pending) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (found->start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (IsDriver(*found)) return StartDriver(name);

  const std::string token = NewToken();
  // The state is tested in the same callback that changes it, not on the earlier copy in `found`,
  // which may be out of date by now.
  uint32_t err = db.Update(name, "scm", [&](ServiceRecord& r) -> uint32_t {
    if (r.current_state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    r.current_state = SERVICE_START_PENDING;
    r.controls_accepted = 0;
    r.win32_exit_code = 0;
    r.service_specific_exit_code = 0;
    r.check_point = 0;
    r.wait_hint = 0;
    r.pid = 0;
    r.process_start = 0;
    r.connected = false;
    r.start_token = token;
    // The start arguments travel in the record; the program's argv is built from the binary path
    // alone.
    r.start_args = args;
    return 0;
  });
  if (err != 0) return err;

  // The binary path is read as the process loader reads a command line; the
  // program then sees the arguments its C runtime would split out of it.
  std::wstring command_line = Utf8ToWide(found->binary_path);
  // The lambda tells the splitter whether a candidate path leads to an existing program.
  ProgramSplit split =
      SplitProgram(command_line, [](const std::wstring& p) { return FindProgram(p).has_value(); });
  auto program = FindProgram(split.program);
  if (!program) {
    RecordStartFailure(name, token, ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
  }

  SpawnSpec spec;
  spec.program = program->string();
  for (const auto& a : SplitCommandLine(command_line)) spec.argv.push_back(WideToUtf8(a));
  const auto& machine_folder = Machine::Current().folder();
  // The folder is made absolute because the child gets another working directory, where a relative
  // path would point elsewhere.
  spec.env =
      EnvironmentWith({"TOLVA_SIM_MACHINE=" + std::filesystem::absolute(machine_folder).string(),
                       std::string(kServiceNameVariable) + "=" + found->name,
                       std::string(kServiceTokenVariable) + "=" + token});
  std::error_code ec;
  auto drive_c = Machine::Current().drive_c();
  // The error_code overload does not throw; if the C: folder cannot be checked, the machine folder
  // is used.
  spec.cwd =
      std::filesystem::is_directory(drive_c, ec) ? drive_c.string() : machine_folder.string();
  spec.new_session = true;
  // Opened for appending, so output of earlier runs is kept. A failed open leaves -1 and does not
  // stop the start.
  int out = ::open(db.OutputLogPath(found->name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0644);
  spec.std_fds[1] = out;
  spec.std_fds[2] = out;
  SpawnResult spawned = Spawn(spec);
  // The parent's copy is no longer needed after the spawn.
  if (out >= 0) ::close(out);
  if (spawned.error != 0) {
    uint32_t error = WinErrorFromSpawnErrno(spawned.error);
    RecordStartFailure(name, token, error);
    return error;
  }
  ReapLater(spawned.pid);
  // Kept with the pid so that a later process that reuses the number is not taken for this
  // service.
  uint64_t start_time = ProcessStartTime(spawned.pid);
  db.Update(name, "scm", [&](ServiceRecord& r) -> uint32_t {
    // Nothing is written if the record already has a pid or belongs to another start.
    if (r.start_token != token || r.pid != 0) return ERROR_SERVICE_ALREADY_RUNNING;
    r.pid = spawned.pid;
    r.process_start = start_time;
    return 0;
  });

  // Wait for the dispatcher to connect, the way the manager waits for a
  // service process's first call.
  auto deadline = std::chrono::steady_clock::now() + connect_timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = db.Find(name);
    // The record was deleted or the token replaced or cleared, so this start no longer owns it and
    // must not touch it.
    if (!r || r->start_token != token) return ERROR_SERVICE_REQUEST_TIMEOUT;
    // Tested before the process check, so a service that connected and then ended quickly still
    // counts as started.
    if (r->connected) return 0;
    if (!ProcessAlive(spawned.pid, start_time)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(spawned.pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(pause);
    // Waits 1, 2, 4, 8, 16 and then 20 ms: quick for fast starts, light on the database for slow
    // ones.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Reached when the process died early as well as when it was killed at the deadline; both give
  // the same error.
  RecordStartFailure(name, token, ERROR_SERVICE_REQUEST_TIMEOUT);
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

uint32_t SendServiceControl(std::string_view name, uint32_t control, uint32_t event_type,
                            const std::vector<uint8_t>& event_data, ServiceRecord* latest) {
  ServiceDatabase& db = ServiceDatabase::Current();
  auto found = db.Find(name);
  if (!found) return ERROR_SERVICE_DOES_NOT_EXIST;
  // Reads the record again, so `latest` shows what the handler changed while it ran. If the record
  // is gone, the first copy serves. An unknown service returns before this and leaves `latest`
  // alone.
  auto answer = [&](uint32_t error) {
    if (latest) {
      auto now = db.Find(name);
      *latest = now ? *now : *found;
    }
    return error;
  };
  if (IsDriver(*found)) {
    if (control == SERVICE_CONTROL_STOP) return StopDriver(name, latest);
    if (control == SERVICE_CONTROL_INTERROGATE) {
      return answer(found->current_state == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : 0);
    }
    return answer(ERROR_INVALID_SERVICE_CONTROL);
  }

  const uint32_t state = found->current_state;
  if (state == SERVICE_STOPPED) return answer(ERROR_SERVICE_NOT_ACTIVE);
  if (!found->connected) return answer(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  const bool system = IsSystemControl(control);
  // While a start or stop is pending, ordinary controls such as pause are refused; interrogate and
  // system controls go on.
  if (!system && control != SERVICE_CONTROL_INTERROGATE &&
      (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)) {
    return answer(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  uint32_t needed = AcceptBitOf(control);
  // With only SERVICE_ACCEPT_STOP (1) set, a pause needs bit 2, 1 & 2 is 0, and the control is
  // refused without contacting the service.
  if (needed != 0 && (found->controls_accepted & needed) == 0) {
    return answer(ERROR_INVALID_SERVICE_CONTROL);
  }

  ControlRequest request{control, event_type, event_data};
  auto timeout = kControlTimeout;
  if (control == SERVICE_CONTROL_PRESHUTDOWN) {
    // The service's own limit can lengthen the wait but not shorten it: 180000 ms is used as it
    // is, 10000 ms becomes 30000.
    timeout = std::max(timeout, std::chrono::milliseconds(found->preshutdown_timeout_ms));
  }
  uint32_t handler_result = 0;
  switch (
      SendControlRequest(db.ControlSocketPath(found->name), request, timeout, &handler_result)) {
    case ChannelResult::kAnswered:
      // The handler's result becomes the return value, so 0 means that it accepted the control.
      return answer(handler_result);
    case ChannelResult::kNotListening:
      // The service closed its socket between the check of the record and the request, or dropped
      // the request unanswered.
      return answer(ERROR_SERVICE_NOT_ACTIVE);
    case ChannelResult::kTimedOut:
      break;
  }
  return answer(ERROR_SERVICE_REQUEST_TIMEOUT);
}

// A missing record counts as stopped. The state is read before the clock, so a zero timeout still
// makes one check.
bool WaitServiceStopped(std::string_view name, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = ServiceDatabase::Current().Find(name);
    if (!r || r->current_state == SERVICE_STOPPED) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Takes a fault set up for this api and target, if there is one. On true the last error is already
// set, and the caller should fail without overwriting it; on false it is left unchanged.
bool InjectedServiceFault(std::string_view api, const std::string& target) {
  if (auto fault = Machine::Current().TakeFault(api, {target})) {
    SetLastError(fault->error);
    return true;
  }
  return false;
}

}  // namespace sim::win32

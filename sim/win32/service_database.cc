/*
 * Keeps a machine's service records as a list in a JSON file and answers lookups and edits from
 * it. Writers go through Change, which loads the list, lets a callback edit it and stores it only
 * when the callback returns 0; Create, Delete and Update supply such callbacks. Find, List and
 * Delete first run ReapDeadProcesses, so a service whose process has gone already shows as
 * stopped. Status lines are appended inside the same callbacks, which keeps the log in the order
 * of the changes.
 */
#include "sim/win32/service_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"

namespace sim::win32 {
namespace {

constexpr uint32_t kStopped = 1;
constexpr uint32_t kErrorProcessAborted = 1067;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorDuplicateServiceName = 1078;

// Covers the status fields that go into a log line and leaves out connected, start_token and
// process_start, so a change by the manager to those alone adds no line. A new pid does count as a
// change.
bool SameStatus(const ServiceRecord& a, const ServiceRecord& b) {
  return a.current_state == b.current_state && a.controls_accepted == b.controls_accepted &&
         a.win32_exit_code == b.win32_exit_code &&
         a.service_specific_exit_code == b.service_specific_exit_code &&
         a.check_point == b.check_point && a.wait_hint == b.wait_hint && a.pid == b.pid;
}

std::vector<ServiceRecord> RecordsOf(const nlohmann::json& doc) {
  std::vector<ServiceRecord> records;
  if (doc.contains("services")) records = doc.at("services").get<std::vector<ServiceRecord>>();
  return records;
}

ServiceRecord* FindIn(std::vector<ServiceRecord>& records, std::string_view name) {
  for (auto& r : records) {
    if (EqualsIgnoreCase(r.name, name)) return &r;
  }
  return nullptr;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Change rewrites the whole list, so a field left out here or in from_json falls back to its
// default once a service is written and read back. The keys must match those in from_json.
void to_json(nlohmann::json& j, const ServiceRecord& r) {
  j = nlohmann::json{
      {"name", r.name},
      {"display_name", r.display_name},
      {"binary_path", r.binary_path},
      {"service_type", r.service_type},
      {"start_type", r.start_type},
      {"error_control", r.error_control},
      {"load_order_group", r.load_order_group},
      {"dependencies", r.dependencies},
      {"start_name", r.start_name},
      {"description", r.description},
      {"preshutdown_timeout_ms", r.preshutdown_timeout_ms},
      {"delete_pending", r.delete_pending},
      {"current_state", r.current_state},
      {"controls_accepted", r.controls_accepted},
      {"win32_exit_code", r.win32_exit_code},
      {"service_specific_exit_code", r.service_specific_exit_code},
      {"check_point", r.check_point},
      {"wait_hint", r.wait_hint},
      {"pid", r.pid},
      {"process_start", r.process_start},
      {"connected", r.connected},
      {"start_token", r.start_token},
      {"start_args", r.start_args},
  };
}

void from_json(const nlohmann::json& j, ServiceRecord& r) {
  // A default record supplies the value for a missing key: a record with no win32_exit_code loads
  // as 1077 and one with no start_type as 3. A key that is present with the wrong type throws
  // instead.
  ServiceRecord d;
  r.name = j.value("name", d.name);
  r.display_name = j.value("display_name", d.display_name);
  r.binary_path = j.value("binary_path", d.binary_path);
  r.service_type = j.value("service_type", d.service_type);
  r.start_type = j.value("start_type", d.start_type);
  r.error_control = j.value("error_control", d.error_control);
  r.load_order_group = j.value("load_order_group", d.load_order_group);
  r.dependencies = j.value("dependencies", d.dependencies);
  r.start_name = j.value("start_name", d.start_name);
  r.description = j.value("description", d.description);
  r.preshutdown_timeout_ms = j.value("preshutdown_timeout_ms", d.preshutdown_timeout_ms);
  r.delete_pending = j.value("delete_pending", d.delete_pending);
  r.current_state = j.value("current_state", d.current_state);
  r.controls_accepted = j.value("controls_accepted", d.controls_accepted);
  r.win32_exit_code = j.value("win32_exit_code", d.win32_exit_code);
  r.service_specific_exit_code = j.value("service_specific_exit_code", d.service_specific_exit_code);
  r.check_point = j.value("check_point", d.check_point);
  r.wait_hint = j.value("wait_hint", d.wait_hint);
  r.pid = j.value("pid", d.pid);
  r.process_start = j.value("process_start", d.process_start);
  r.connected = j.value("connected", d.connected);
  r.start_token = j.value("start_token", d.start_token);
  r.start_args = j.value("start_args", d.start_args);
}

// Escapes byte by byte: a blank is 0x20, so "My Svc" becomes "my%20svc". '%' is escaped too, as
// %25, so two names share a key only when they differ in nothing but ASCII case. A '/' becomes
// %2F, which keeps a name from reaching into another folder.
std::string ServiceFileKey(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string key;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      key.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      key.push_back('%');
      key.push_back(kHex[c >> 4]);
      key.push_back(kHex[c & 15]);
    }
  }
  return key;
}

uint64_t ProcessStartTime(int64_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  // The command name may hold blanks and parentheses: fields resume after the
  // last ')'. Field 3 is the state, field 22 the start time.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  // An ended process keeps its entry as a zombie until its parent collects it; it can serve
  // nothing more and counts as gone.
  if (state == "Z" || state == "X") return 0;
  std::string skip;
  // The state was field 3, so this skips the 18 fields from 4 to 21 and leaves field 22 next. If
  // the line ends early, start stays 0.
  for (int field = 4; field < 22; ++field) fields >> skip;
  uint64_t start = 0;
  fields >> start;
  return start;
}

// A pid can be given to a new process after the old one ends, so the start times must agree as
// well. With start 0 there is nothing to compare, and a live process under that pid is enough.
bool ProcessAlive(int64_t pid, uint64_t start) {
  uint64_t now = ProcessStartTime(pid);
  return now != 0 && (start == 0 || now == start);
}

ServiceDatabase::ServiceDatabase(const std::filesystem::path& machine_folder)
    : folder_(machine_folder / "services"),
      file_(machine_folder / "services" / "services.json", machine_folder / "machine.lock") {
  std::filesystem::create_directories(folder_);
}

ServiceDatabase& ServiceDatabase::Current() {
  static std::mutex mu;
  // One object per machine folder, kept until the process ends, so a returned reference stays
  // valid after the current machine changes. The mutex guards this map only, not the databases in
  // it.
  static std::map<std::filesystem::path, std::unique_ptr<ServiceDatabase>> databases;
  std::filesystem::path folder = Machine::Current().folder();
  std::lock_guard<std::mutex> guard(mu);
  auto& db = databases[folder];
  if (!db) db = std::make_unique<ServiceDatabase>(folder);
  return *db;
}

std::filesystem::path ServiceDatabase::StatusLogPath(std::string_view name) const {
  return folder_ / (ServiceFileKey(name) + ".status.log");
}

std::filesystem::path ServiceDatabase::ControlSocketPath(std::string_view name) const {
  return folder_ / (ServiceFileKey(name) + ".ctl");
}

std::filesystem::path ServiceDatabase::OutputLogPath(std::string_view name) const {
  return folder_ / (ServiceFileKey(name) + ".out.log");
}

void ServiceDatabase::AppendStatusLog(const ServiceRecord& r, std::string_view by) const {
  nlohmann::json line{
      {"time_ms", NowMs()},
      {"state", r.current_state},
      {"controls_accepted", r.controls_accepted},
      {"win32_exit_code", r.win32_exit_code},
      {"service_specific_exit_code", r.service_specific_exit_code},
      {"check_point", r.check_point},
      {"wait_hint", r.wait_hint},
      {"pid", r.pid},
      {"by", by},
  };
  std::string text = line.dump() + "\n";
  int fd = ::open(StatusLogPath(r.name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of a short line under the machine lock: lines never interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// The callback may edit the list freely before it fails: a result other than 0 makes the update
// return false, and the edited copy is dropped.
uint32_t ServiceDatabase::Change(
    const std::function<uint32_t(std::vector<ServiceRecord>&)>& change) {
  uint32_t result = 0;
  file_.Update([&](nlohmann::json& doc) {
    std::vector<ServiceRecord> records = RecordsOf(doc);
    result = change(records);
    if (result != 0) return false;
    doc["services"] = records;
    return true;
  });
  return result;
}

void ServiceDatabase::ReapDeadProcesses() {
  // A running record with pid 0 has no process to look for and is left as it is.
  auto gone = [](const ServiceRecord& r) {
    return r.current_state != kStopped && r.pid != 0 && !ProcessAlive(r.pid, r.process_start);
  };
  bool any = false;
  // Looks before changing anything, so that a call that finds no dead process ends without
  // rewriting the file.
  for (const auto& r : RecordsOf(*file_.Read())) any = any || gone(r);
  if (!any) return;
  Change([&](std::vector<ServiceRecord>& records) {
    for (auto it = records.begin(); it != records.end();) {
      // Tested again on the list just loaded: the service may have reported its stop, or been
      // started anew, since the first look.
      if (!gone(*it)) {
        ++it;
        continue;
      }
      it->current_state = kStopped;
      it->controls_accepted = 0;
      it->win32_exit_code = kErrorProcessAborted;
      it->check_point = 0;
      it->wait_hint = 0;
      it->pid = 0;
      it->process_start = 0;
      it->connected = false;
      it->start_token.clear();
      // Logged before the erase below, which would destroy the record the line is made from.
      AppendStatusLog(*it, "scm");
      it = it->delete_pending ? records.erase(it) : it + 1;
    }
    return 0u;
  });
}

std::optional<ServiceRecord> ServiceDatabase::Find(std::string_view name) {
  ReapDeadProcesses();
  std::vector<ServiceRecord> records = RecordsOf(*file_.Read());
  if (ServiceRecord* r = FindIn(records, name)) return *r;
  return std::nullopt;
}

std::vector<ServiceRecord> ServiceDatabase::List() {
  ReapDeadProcesses();
  std::vector<ServiceRecord> records = RecordsOf(*file_.Read());
  std::sort(records.begin(), records.end(), [](const ServiceRecord& a, const ServiceRecord& b) {
    return ServiceFileKey(a.name) < ServiceFileKey(b.name);
  });
  return records;
}

uint32_t ServiceDatabase::Create(const ServiceRecord& record) {
  return Change([&](std::vector<ServiceRecord>& records) {
    if (ServiceRecord* old = FindIn(records, record.name)) {
      return old->delete_pending ? kErrorServiceMarkedForDelete : kErrorServiceExists;
    }
    for (const auto& r : records) {
      // Names and display names share one space: with a service "Spool" shown as "Print", a new
      // one named "print" or shown as "spool" is refused. A record's own name and display name may
      // be equal, as they are not compared with each other.
      if (EqualsIgnoreCase(r.display_name, record.display_name) ||
          EqualsIgnoreCase(r.name, record.display_name) ||
          EqualsIgnoreCase(r.display_name, record.name)) {
        return kErrorDuplicateServiceName;
      }
    }
    records.push_back(record);
    // A fresh service starts a fresh history.
    std::filesystem::remove(StatusLogPath(record.name));
    return 0u;
  });
}

uint32_t ServiceDatabase::Delete(std::string_view name) {
  // Without this, a service whose process died would still look running and would only be marked,
  // not removed.
  ReapDeadProcesses();
  return Change([&](std::vector<ServiceRecord>& records) {
    ServiceRecord* r = FindIn(records, name);
    if (!r) return kErrorServiceDoesNotExist;
    if (r->delete_pending) return kErrorServiceMarkedForDelete;
    if (r->current_state == kStopped) {
      records.erase(records.begin() + (r - records.data()));
    } else {
      r->delete_pending = true;
    }
    return 0u;
  });
}

uint32_t ServiceDatabase::Update(std::string_view name, std::string_view by,
                                 const std::function<uint32_t(ServiceRecord&)>& change) {
  return Change([&](std::vector<ServiceRecord>& records) {
    ServiceRecord* r = FindIn(records, name);
    if (!r) return kErrorServiceDoesNotExist;
    ServiceRecord before = *r;
    uint32_t result = change(*r);
    if (result != 0) return result;
    // Every report of the service counts (an interrogated service reports
    // its unchanged status again); the manager's own changes when they change.
    if (by == "service" || !SameStatus(before, *r)) AppendStatusLog(*r, by);
    // Comes after the log line, so the final stop is still recorded, and comes last because r is
    // invalid after the erase.
    if (r->current_state == kStopped && r->delete_pending) {
      records.erase(records.begin() + (r - records.data()));
    }
    return 0u;
  });
}

}  // namespace sim::win32

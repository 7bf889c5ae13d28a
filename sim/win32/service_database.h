// The service database of a simulated machine: every installed service with
// its configuration and its last reported status, kept in
// <machine>/services/services.json and changed under the machine lock, so the
// service control manager's view is the same in every process of the machine.
//
// Per service, beside the database:
//   services/<key>.status.log  one JSON line per status report, in order:
//                              "by": "service" for each SetServiceStatus,
//                              "scm" for changes the manager makes itself
//                              (start pending on a start, stopped when the
//                              process has gone); fields: time_ms, state,
//                              controls_accepted, win32_exit_code,
//                              service_specific_exit_code, check_point,
//                              wait_hint, pid
//   services/<key>.ctl         the control socket of the running service
//   services/<key>.out.log     standard output and error of the service process
// where <key> is the service name in lower case with characters other than
// letters, digits, '.', '-' and '_' written as %XX.

#ifndef TOLVA_SIM_WIN32_SERVICE_DATABASE_H_
#define TOLVA_SIM_WIN32_SERVICE_DATABASE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine/json_file.h"

namespace sim::win32 {

struct ServiceRecord {
  // Configuration.
  std::string name;
  std::string display_name;
  std::string binary_path;  // exactly as given, quotes and arguments included
  uint32_t service_type = 0x10;  // SERVICE_WIN32_OWN_PROCESS
  uint32_t start_type = 3;       // SERVICE_DEMAND_START
  uint32_t error_control = 1;    // SERVICE_ERROR_NORMAL
  std::string load_order_group;
  std::vector<std::string> dependencies;
  std::string start_name;  // the account
  std::string description;
  uint32_t preshutdown_timeout_ms = 180000;
  bool delete_pending = false;

  // Status, as last reported (SERVICE_STATUS_PROCESS).
  uint32_t current_state = 1;        // SERVICE_STOPPED
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 1077;   // ERROR_SERVICE_NEVER_STARTED
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  int64_t pid = 0;                   // the service process while it runs
  uint64_t process_start = 0;        // its start time, against pid reuse
  bool connected = false;            // its dispatcher has connected
  // The start in progress: the token that marks its process, and the
  // arguments StartServiceW passed for the service main function.
  std::string start_token;
  std::vector<std::string> start_args;
};

void to_json(nlohmann::json& j, const ServiceRecord& r);
void from_json(const nlohmann::json& j, ServiceRecord& r);

// The file-name key of a service name (see above).
std::string ServiceFileKey(std::string_view name);

class ServiceDatabase {
 public:
  // The database of the machine in `machine_folder`.
  explicit ServiceDatabase(const std::filesystem::path& machine_folder);
  // The database of this process's current machine.
  static ServiceDatabase& Current();

  // Services compare by name without regard to case. A service whose process
  // has gone without reporting SERVICE_STOPPED is recorded stopped with exit
  // code ERROR_PROCESS_ABORTED on the way.
  std::optional<ServiceRecord> Find(std::string_view name);
  std::vector<ServiceRecord> List();  // in name order

  // 0, ERROR_SERVICE_EXISTS (1073), ERROR_DUPLICATE_SERVICE_NAME (1078; the
  // display name is taken), or ERROR_SERVICE_MARKED_FOR_DELETE (1072).
  uint32_t Create(const ServiceRecord& record);

  // Deletes a stopped service at once and marks a running one for deletion
  // (it goes when it stops). 0, ERROR_SERVICE_DOES_NOT_EXIST (1060) or
  // ERROR_SERVICE_MARKED_FOR_DELETE (1072).
  uint32_t Delete(std::string_view name);

  // Read-modify-write of one service under the machine lock. `change` returns
  // a Windows error; on 0 the record is written back. Status changes (every
  // call when `by` is "service") are appended to the status log. Returns ERROR_SERVICE_DOES_NOT_EXIST
  // for an unknown name, else the result of `change`. A record that reaches
  // SERVICE_STOPPED while marked for deletion is removed.
  uint32_t Update(std::string_view name, std::string_view by,
                  const std::function<uint32_t(ServiceRecord&)>& change);

  std::filesystem::path folder() const { return folder_; }
  std::filesystem::path StatusLogPath(std::string_view name) const;
  std::filesystem::path ControlSocketPath(std::string_view name) const;
  std::filesystem::path OutputLogPath(std::string_view name) const;

 private:
  uint32_t Change(const std::function<uint32_t(std::vector<ServiceRecord>&)>& change);
  void AppendStatusLog(const ServiceRecord& record, std::string_view by) const;
  void ReapDeadProcesses();

  std::filesystem::path folder_;  // <machine>/services
  JsonFile file_;
};

// Whether the process `pid`, started at `start` (see ProcessStartTime), runs.
bool ProcessAlive(int64_t pid, uint64_t start);
// The start time of a process in clock ticks since boot; 0 when it is gone.
uint64_t ProcessStartTime(int64_t pid);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_SERVICE_DATABASE_H_

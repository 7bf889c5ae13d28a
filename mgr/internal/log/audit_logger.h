// The audit log: a task writes a line as it is queued and another as it finishes,
//   2024-05-02 14:03:11.042 [INFO ] <action name> {"task_state": "init", "params": {...}}
// with the failed end tagged "[FAILED]". The file rotates like the process log.
#ifndef TOLVA_MGR_INTERNAL_LOG_AUDIT_LOGGER_H_
#define TOLVA_MGR_INTERNAL_LOG_AUDIT_LOGGER_H_

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/rotated_file.h"

namespace tolvamgr::log {

// The audit tag of a level: error is "FAILED", any other level its upper-case name.
std::string customLevel(LogLevel level);

class AuditLogger {
 public:
  AuditLogger() = default;  // writes nothing
  explicit AuditLogger(std::shared_ptr<RotatedFile> file) : file_(std::move(file)) {}

  // `params` is written as compact JSON (null when the task has no action record).
  void Info(std::string_view action, std::string_view state, const nlohmann::ordered_json& params);
  void Failed(std::string_view action, std::string_view state,
              const nlohmann::ordered_json& params);
  // Flushes the audit file; the error text is empty when it worked.
  std::string Sync();

  // The text of one line (without time) as Info and Failed write it.
  static std::string Line(std::string_view time, LogLevel level, std::string_view action,
                          std::string_view state, const nlohmann::ordered_json& params);

 private:
  void Write(LogLevel level, std::string_view action, std::string_view state,
             const nlohmann::ordered_json& params);

  std::shared_ptr<RotatedFile> file_;
};

struct AuditLoggerResult {
  AuditLogger logger;
  std::string err;  // always empty: the file is opened on the first write
};

AuditLoggerResult NewAuditLogger(const std::string& path);
AuditLoggerResult NewAuditLoggerWithRotation(const std::string& path, RotationSettings rotation);

}  // namespace tolvamgr::log

#endif  // TOLVA_MGR_INTERNAL_LOG_AUDIT_LOGGER_H_

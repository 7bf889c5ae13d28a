/*
 * Writes audit entries of one line each: time, level, action and a JSON context with the task's
 * state and parameters. Info and Failed choose the level, and Write stamps the time and passes the
 * finished line to the rotated file. A failed write is reported on standard error and not to the
 * caller, and without a file an entry is dropped silently.
 */
#include "mgr/internal/log/audit_logger.h"

#include <cctype>

namespace tolvamgr::log {

std::string customLevel(LogLevel level) {
  if (level == ErrorLevel) return "FAILED";
  std::string name = String(level);
  // toupper is undefined for negative values, which a plain char may hold, hence the unsigned
  // cast.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string AuditLogger::Line(std::string_view time, LogLevel level, std::string_view action,
                              std::string_view state, const nlohmann::ordered_json& params) {
  // Invalid UTF-8 in a text is replaced, so the context stays valid JSON.
  auto encode = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::string line;
  line.append(time).append(" ").append(formatLevelString(customLevel(level))).append(" ");
  // State "ok" with a params object holding n = 1 gives {"task_state": "ok", "params": {"n":1}}.
  // The state goes through the encoder too, so quotes in it are escaped.
  line.append(action).append(" {\"task_state\": ");
  line.append(encode(nlohmann::ordered_json(std::string(state))));
  line.append(", \"params\": ").append(encode(params)).append("}\n");
  return line;
}

void AuditLogger::Write(LogLevel level, std::string_view action, std::string_view state,
                        const nlohmann::ordered_json& params) {
  if (!file_) return;
  std::string time = LocalTimeText();
  std::string error = file_->Write(Line(time, level, action, state, params));
  if (!error.empty()) WriteStderr(time + " write error: " + error + "\n");
}

void AuditLogger::Info(std::string_view action, std::string_view state,
                       const nlohmann::ordered_json& params) {
  Write(InfoLevel, action, state, params);
}

void AuditLogger::Failed(std::string_view action, std::string_view state,
                         const nlohmann::ordered_json& params) {
  Write(ErrorLevel, action, state, params);
}

std::string AuditLogger::Sync() {
  if (file_) file_->Sync();
  return "";
}

AuditLoggerResult NewAuditLoggerWithRotation(const std::string& path, RotationSettings rotation) {
  // The error text is empty here; a file that cannot be written shows up at Write.
  return AuditLoggerResult{AuditLogger(std::make_shared<RotatedFile>(path, rotation)), ""};
}

AuditLoggerResult NewAuditLogger(const std::string& path) {
  return NewAuditLoggerWithRotation(path, RotationSettings{});
}

}  // namespace tolvamgr::log

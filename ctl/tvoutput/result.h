// How every command reports: an outcome line on standard error, then the command's own output
// or, with --format json, one indented JSON document on standard output. Also the error
// constructors, which carry this tool's status codes.
#ifndef TOLVA_CTL_TVOUTPUT_RESULT_H_
#define TOLVA_CTL_TVOUTPUT_RESULT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ctl/common/command.h"
#include "ctl/common/status.h"

namespace tolvactl {

using Json = nlohmann::ordered_json;

inline constexpr uint32_t kOperationCanceledCode = 1;
inline constexpr uint32_t kSyntaxErrorCode = 3;
inline constexpr uint32_t kNonExistCode = 5;
inline constexpr uint32_t kGeneralErrorCode = 9;
inline constexpr uint32_t kZeroSizeCode = 14;
inline constexpr uint32_t kPartialErrorCode = 1001;

inline Status SyntaxError(std::string message) {
  return Status(kSyntaxErrorCode, std::move(message));
}
inline Status GeneralError(std::string message) {
  return Status(kGeneralErrorCode, std::move(message));
}
inline Status NonExistError(std::string message) {
  return Status(kNonExistCode, std::move(message));
}
inline Status CommandPartialError(std::string message) {
  return Status(kPartialErrorCode, std::move(message));
}

// The first letter of each blank-separated word in capitals, the rest unchanged.
std::string TitleCase(const std::string& text);
// "Create", "List"; for a verb directly under the root, the root's name ("Tolvactl").
std::string ResultCommandName(const Command& command);
// The command's own name with (at most three) underscores shown as blanks.
std::string ResultComponentType(const Command& command);

bool JsonOutput(const Command& command);

// Writes the outcome line and then the JSON document or, when a result and a printer are
// given, the printer's output.
void OutputCommandResult(const Command& command, const Status& error,
                         const std::optional<Json>& result = std::nullopt,
                         const std::function<void()>& printer = nullptr);

// The failure result of the command (outcome line, and the JSON document with --format json);
// returns `error`.
Status OutputFailure(const Command& command, const Status& error);

// One outcome line for one component ("Create physical drive PD3 (nqn...) successfully.") on
// standard error, whatever the format; returns `error`.
Status PrintCommandResult(const Command& command, const Status& error,
                          const std::string& component_name = "");

Status PrintSyntaxError(const Command& command, const std::string& message);
Status PrintOperationCanceled(const Command& command, const std::string& message);
Status PrintGeneralError(const Command& command, const std::string& message);

// Standard output and error, written through at once; write errors are ignored.
void WriteStdout(const std::string& text);
void WriteStderr(const std::string& text);

}  // namespace tolvactl

#endif  // TOLVA_CTL_TVOUTPUT_RESULT_H_

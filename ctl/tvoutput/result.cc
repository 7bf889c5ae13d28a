/*
 * Turns a command's status and result into what the user sees. The outcome line goes to standard
 * error, which leaves standard output to the JSON document or the printer's text, so that output
 * can be piped on its own. OutputCommandResult serves a whole command, while PrintCommandResult
 * reports one component and writes no JSON. The helpers that return a status hand back the error
 * they printed, so a caller can report and return in one statement.
 */
#include "ctl/tvoutput/result.h"

#include <cstdio>

namespace tolvactl {

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string TitleCase(const std::string& text) {
  std::string out = text;
  bool word_start = true;
  for (char& c : out) {
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Only a blank starts a new word, so a letter after a hyphen or underscore stays as it is.
    word_start = (c == ' ');
  }
  return out;
}

// The verb is the parent's name: for "physical_drive" under "create" the outcome line begins
// "Create physical drive".
std::string ResultCommandName(const Command& command) {
  const Command* parent = command.parent();
  return TitleCase(parent == nullptr ? command.Name() : parent->Name());
}

std::string ResultComponentType(const Command& command) {
  std::string name = command.Name();
  int replaced = 0;
  for (char& c : name) {
    // The fourth and later underscores stay: "a_b_c_d_e" becomes "a b c d_e".
    if (c == '_' && replaced < 3) {
      c = ' ';
      ++replaced;
    }
  }
  return name;
}

bool JsonOutput(const Command& command) {
  return command.TextFlag("format") == "json";
}

void OutputCommandResult(const Command& command, const Status& error,
                         const std::optional<Json>& result, const std::function<void()>& printer) {
  std::string line = ResultCommandName(command) + " " + ResultComponentType(command);
  line += error.ok() ? " successfully.\n" : " failed: " + error.message() + "\n";
  WriteStderr(line);
  if (JsonOutput(command)) {
    Json document;
    document["ErrorCode"] = error.code();
    document["ErrorMessage"] = error.message();
    // A missing result is written as null, so the document has the same three keys on success and
    // failure.
    document["Result"] = result ? *result : Json(nullptr);
    // Flag values, arguments and file names reach messages as the user typed
    // them; bytes that are not UTF-8 are replaced so the answer is still written.
    WriteStdout(document.dump(4, ' ', false, Json::error_handler_t::replace) + "\n");
    return;
  }
  // A call that passes no result, as on failure, ends with the outcome line alone.
  if (result && printer) printer();
}

Status OutputFailure(const Command& command, const Status& error) {
  OutputCommandResult(command, error);
  return error;
}

Status PrintCommandResult(const Command& command, const Status& error,
                          const std::string& component_name) {
  std::string line = ResultCommandName(command) + " " + ResultComponentType(command);
  if (!component_name.empty()) line += " " + component_name;
  // The conditional covers the whole concatenation, so the error message is added only on failure.
  line += error.ok() ? " successfully.\n" : " failed: " + error.message() + "\n";
  WriteStderr(line);
  return error;
}

Status PrintSyntaxError(const Command& command, const std::string& message) {
  return PrintCommandResult(command, SyntaxError(message));
}

Status PrintOperationCanceled(const Command& command, const std::string& message) {
  return PrintCommandResult(command, Status(kOperationCanceledCode, message));
}

Status PrintGeneralError(const Command& command, const std::string& message) {
  return PrintCommandResult(command, GeneralError(message));
}

}  // namespace tolvactl

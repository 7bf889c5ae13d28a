// The command tree of tolvactl and one run of it.
#ifndef TOLVA_CTL_CMD_ROOT_H_
#define TOLVA_CTL_CMD_ROOT_H_

#include <memory>
#include <string>
#include <vector>

#include "ctl/common/command.h"

namespace tolvactl {

// The exit status after an unrecognised first word: that of wrong arguments.
inline constexpr int kUnknownCommandStatus = static_cast<int>(kUnknownCommandCode);

// The build setting that raises the log file's threshold to debug when it is "debug".
inline constexpr char kBuildMode[] = "release";

// The hidden verb through which the completion scripts ask for the candidates of the word being
// completed: `tolvactl __candidates <words before it>... <its start>`. The answer is one
// candidate a line, then ":nofile" or ":nospace".
inline constexpr char kCompletionRequestWord[] = "__candidates";

// The root, its global flags and flag-error hook, and every verb with its objects.
std::unique_ptr<Command> NewRootCmd(const std::vector<std::string>& argv);

// True when there is no word after the program name or the first word is a verb or an alias of
// one (case-sensitive, whole word). Otherwise writes "Unknown command" and the root's usage.
bool CheckFirstArg(const Command& root, const std::vector<std::string>& argv);

// Parses and runs the command line and answers the exit status: the status of the command's
// error (0 when none); for status 3 the failed command's usage goes to standard error.
int Execute(Command& root, const std::vector<std::string>& argv);

// The completion script of the whole tree for "bash", "zsh" or "fish".
std::string CompletionScript(const Command& root, const std::string& shell);

}  // namespace tolvactl

#endif  // TOLVA_CTL_CMD_ROOT_H_

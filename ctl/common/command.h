// The command tree of the tool: nested commands with aliases, hidden commands, flags that a
// command's descendants inherit (persistent flags), per-command help and usage texts, and the
// parse-and-run step that one invocation makes.
#ifndef TOLVA_CTL_COMMON_COMMAND_H_
#define TOLVA_CTL_COMMON_COMMAND_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctl/common/completion_directive.h"
#include "ctl/common/status.h"

namespace tolvactl {

enum class FlagKind { kBool, kText, kInt32, kTextList };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagKind kind = FlagKind::kBool;
  std::string help;
  bool hidden = false;

  bool bool_value = false;
  std::string text_value;
  int32_t int_value = 0;
  std::vector<std::string> list_value;  // the comma-separated words of every occurrence
  bool changed = false;                 // typed on the command line

  std::string default_text;  // as help shows it; empty shows no default
};

class Command;
using Words = std::vector<std::string>;
using Hook = std::function<Status(Command&, const Words&)>;

// The answer to a completion request: the words the shell may offer and how it offers them.
struct Completion {
  Words candidates;
  CompletionDirective directive = CompletionDirective::kNoFileComp;
};
// Given the command, its positional words already typed and the start of the word being
// completed, the candidates for that word.
using CompleteHook = std::function<Completion(Command&, const Words&, const std::string&)>;

class Command {
 public:
  // `use` is the synopsis shown in help; its first word is the command's name.
  explicit Command(std::string use);

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  bool hidden = false;
  // Whether the usage line carries "[flags]".
  bool show_flags_in_usage = true;
  // Every word after the command is positional: its flags are not parsed (a request that carries
  // another command line, flags included).
  bool raw_words = false;

  // Run in this order when the command is the one named: `positional` (the parser's rule for
  // the words; an error ends the command and prints nothing), the nearest `check` up the tree,
  // `validate`, `run`; after success the root's `after_success`.
  Hook positional;
  Hook check;
  Hook validate;
  Hook run;
  std::function<void(Command&)> after_success;
  // Candidates of the shell's completion for the command's positional words; without it the
  // command offers the names of its visible children.
  CompleteHook complete;
  // The root's hook for flag errors: given the command and the parser's error, the error with
  // which the command ends.
  std::function<Status(Command&, const Status&)> flag_error;

  Command* Add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* parent() const { return parent_; }
  Command& Root();

  std::string Name() const;
  // The names from the root down, joined by blanks ("tolvactl list physical_drive").
  std::string Path() const;
  bool IsNamed(const std::string& word) const;  // the name or an alias
  Command* FindChild(const std::string& word) const;

  Flag& AddBool(const std::string& name, char shorthand, const std::string& help);
  Flag& AddText(const std::string& name, char shorthand, const std::string& value,
                const std::string& help);
  Flag& AddInt32(const std::string& name, char shorthand, int32_t value, const std::string& help);
  Flag& AddTextList(const std::string& name, char shorthand, const std::string& help);
  // Inherited by every descendant.
  Flag& AddPersistentBool(const std::string& name, const std::string& help);
  Flag& AddPersistentText(const std::string& name, const std::string& value,
                          const std::string& help);
  Flag& AddPersistentInt32(const std::string& name, int32_t value, const std::string& help);

  // This command's own flag or one it inherits; nullptr when none.
  Flag* FindFlag(const std::string& name);
  const Flag* FindFlag(const std::string& name) const;
  bool OwnsFlag(const std::string& name) const;  // defined by this command (not inherited)
  bool BoolFlag(const std::string& name) const;
  std::string TextFlag(const std::string& name) const;
  int32_t Int32Flag(const std::string& name) const;
  std::vector<std::string> TextListFlag(const std::string& name) const;

  std::string HelpText() const;
  std::string UsageText() const;

  // The flags this command accepts: its own, then those it inherits.
  std::vector<const Flag*> AllFlags() const;

 private:
  Flag& AddFlag(Flag flag, bool persistent);
  std::vector<const Flag*> InheritedFlags() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> local_flags_;
  std::vector<std::unique_ptr<Flag>> persistent_flags_;
};

// The status of a word that names no command: that of wrong arguments.
inline constexpr uint32_t kUnknownCommandCode = 3;

// Parses `args` (the words after the program name) against the tree under `root` and runs the
// command they name. `failed` is set to the command that the run ended in (for its usage).
Status ExecuteTree(Command& root, const Words& args, Command** failed);

// The command that `words` (a command line without the word being completed) name, with their
// flags parsed and its positional words in `typed`; nullptr when the flags do not parse.
Command* FindCompletionTarget(Command& root, const Words& words, Words* typed);

// What `command` offers for the word that starts with `prefix`: its complete hook's answer, or
// the names of its visible children.
Completion CompleteCommand(Command& command, const Words& typed, const std::string& prefix);

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_COMMAND_H_

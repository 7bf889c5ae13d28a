// The command-line grammar of tolvamgr: a tree of nested commands, each with its own flags.
// Only leaves do anything; a parent given alone is a parse error. Every command takes
// -h/--help, which shows the help of the command reached so far.
#ifndef TOLVA_MGR_CMD_COMMAND_LINE_H_
#define TOLVA_MGR_CMD_COMMAND_LINE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvamgr::cmd {

struct FlagSpec {
  enum class Kind { kText, kInt, kSwitch, kChoice };
  char short_name = 0;
  std::string long_name;
  Kind kind = Kind::kText;
  bool required = false;
  std::string help;
  std::vector<std::string> choices;  // kChoice: the accepted words, in order
};

struct CommandSpec {
  std::string name;
  std::string help;
  bool hidden = false;  // left out of the usage text, still accepted
  std::vector<FlagSpec> flags;
  std::vector<CommandSpec> subs;
};

// The leaf that was given and the values of the flags that were given.
struct ParsedCommand {
  std::string path;  // the command words joined by one blank: "set admin password"
  std::map<std::string, std::string> values;  // by long name; a switch holds "true"

  bool Has(const std::string& flag) const { return values.count(flag) != 0; }
  std::string Text(const std::string& flag) const;
  int64_t Int(const std::string& flag) const;  // a kInt flag, checked by the parser
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kError;
  ParsedCommand command;
  // kHelp: the help text (ends in a line feed). kError: the usage text with the parser's
  // message as its last line, without a final line end.
  std::string text;
};

// `args` are the words after the program name.
ParseOutcome Parse(const CommandSpec& app, const std::vector<std::string>& args);

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_COMMAND_LINE_H_

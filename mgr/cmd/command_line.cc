/*
 * Turns a list of arguments into an outcome to run, a help text or an error, by walking a tree of
 * command specs. The path walked so far is kept as a chain from the application to the command
 * reached last, and flag lookup, usage text and error text are all worked out from it. Flag values
 * are checked and stored as they are met, while required flags are checked after the last
 * argument. Nothing is executed here: the caller gets the command's words and its flag values as
 * text, converted when read.
 */
#include "mgr/cmd/command_line.h"

#include <charconv>
#include <optional>

namespace tolvamgr::cmd {
namespace {

using Chain = std::vector<const CommandSpec*>;

// Help is not a flag of the specs. Parse tests for it before looking flags up, and Usage puts it
// in as the first row.
constexpr char kHelpFlag[] = "-h, --help";
constexpr char kHelpText[] = "Show context-sensitive help.";

// Used both in the usage text and in the error for a missing value. A switch takes no value and
// gives an empty name.
std::string ValueName(const FlagSpec& flag) {
  switch (flag.kind) {
    case FlagSpec::Kind::kText:
      return "STRING";
    case FlagSpec::Kind::kInt:
      return "INT";
    case FlagSpec::Kind::kChoice:
      return "ENUM";
    case FlagSpec::Kind::kSwitch:
      break;
  }
  return "";
}

// "--email=STRING", or "--quiet" for a switch.
std::string LongForm(const FlagSpec& flag) {
  std::string text = "--" + flag.long_name;
  if (flag.kind != FlagSpec::Kind::kSwitch) text += "=" + ValueName(flag);
  return text;
}

// For help "Level", choices a and b, and required set, the result is "Level (one of a, b)
// (required)".
std::string FlagHelp(const FlagSpec& flag) {
  std::string text = flag.help;
  if (flag.kind == FlagSpec::Kind::kChoice) {
    if (!text.empty()) text += " ";
    text += "(one of";
    for (size_t i = 0; i < flag.choices.size(); ++i) text += (i ? ", " : " ") + flag.choices[i];
    text += ")";
  }
  if (flag.required) text += text.empty() ? "(required)" : " (required)";
  return text;
}

// Skips the application at index 0, so a chain holding just that gives an empty string. Parse
// stores the same words as the path of the command to run.
std::string CommandWords(const Chain& chain) {
  std::string words;
  for (size_t i = 1; i < chain.size(); ++i) words += (i > 1 ? " " : "") + chain[i]->name;
  return words;
}

// The leaves under `command`, each with the words that lead to it from there.
void CollectLeaves(const CommandSpec& command, const std::string& prefix,
                   std::vector<std::pair<std::string, const CommandSpec*>>& out) {
  for (const CommandSpec& sub : command.subs) {
    // Leaves out the hidden command and whatever lies under it. Parse does not look at this mark,
    // so a hidden command can still be run.
    if (sub.hidden) continue;
    std::string words = prefix.empty() ? sub.name : prefix + " " + sub.name;
    if (sub.subs.empty()) {
      // Points into the spec tree, so the list is valid only while that tree lives.
      out.emplace_back(words, &sub);
    } else {
      CollectLeaves(sub, words, out);
    }
  }
}

// Needs a chain with at least the application in it, and describes its last command.
std::string Usage(const Chain& chain) {
  const CommandSpec& app = *chain.front();
  const CommandSpec& current = *chain.back();
  std::string words = CommandWords(chain);
  std::string text = "Usage: " + app.name + (words.empty() ? "" : " " + words);
  if (!current.subs.empty()) {
    text += " <command>";
  } else {
    // Required flags are spelled out on a leaf's usage line, and the optional ones are summed up
    // by a single "[flags]".
    for (const FlagSpec& flag : current.flags) {
      if (flag.required) text += " " + LongForm(flag);
    }
    for (const FlagSpec& flag : current.flags) {
      if (!flag.required) {
        text += " [flags]";
        break;
      }
    }
  }
  text += "\n\n" + current.help + "\n\nFlags:\n";
  std::vector<std::pair<std::string, std::string>> rows = {{kHelpFlag, kHelpText}};
  for (const FlagSpec& flag : current.flags) {
    // The four spaces are as wide as "-x, ", which keeps the long names in one column.
    std::string left = flag.short_name ? std::string("-") + flag.short_name + ", " : "    ";
    rows.emplace_back(left + LongForm(flag), FlagHelp(flag));
  }
  // The widest left part sets the column, with four spaces after it. Beside "    --email=STRING"
  // (18 characters), "-h, --help" (10) is followed by 12 spaces.
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& row : rows) {
    text += "  " + row.first + std::string(width - row.first.size() + 4, ' ') + row.second + "\n";
  }
  if (!current.subs.empty()) {
    text += "\nCommands:\n";
    std::vector<std::pair<std::string, const CommandSpec*>> leaves;
    CollectLeaves(current, "", leaves);
    for (const auto& [leaf_words, leaf] : leaves) {
      text += "  " + leaf_words;
      for (const FlagSpec& flag : leaf->flags) {
        if (flag.required) text += " " + LongForm(flag);
      }
      text += "\n    " + leaf->help + "\n\n";
    }
    text += "Run \"" + app.name + (words.empty() ? "" : " " + words) +
            " <command> --help\" for more information on a command.\n";
  }
  return text;
}

// The usage shown is that of the command reached before the error, so the user sees the help
// nearest the mistake.
ParseOutcome Failure(const Chain& chain, const std::string& message) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kError;
  outcome.text = Usage(chain) + "\n" + chain.front()->name + ": error: " + message;
  return outcome;
}

// The flag named `name` (long, or a one-letter short name) of the command reached last, then
// of those above it.
const FlagSpec* FindFlag(const Chain& chain, const std::string& name, bool is_short) {
  // Walks from the innermost command outwards, so its flag wins over one of the same name higher
  // up.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const FlagSpec& flag : (*it)->flags) {
      if (is_short ? (name.size() == 1 && flag.short_name == name[0]) : flag.long_name == name) {
        return &flag;
      }
    }
  }
  return nullptr;
}

bool ParseInt64(const std::string& text, int64_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars does not accept a leading plus, so it is skipped here. The final test refuses empty
  // text, a number out of range and trailing characters such as "12x".
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  return begin != end && ec == std::errc() && ptr == end;
}

// Checks a flag's value; the error message, or none when it is good.
std::optional<std::string> CheckValue(const FlagSpec& flag, const std::string& value) {
  // Text and switch flags fall through both checks and accept what they are given.
  if (flag.kind == FlagSpec::Kind::kInt) {
    int64_t number = 0;
    if (!ParseInt64(value, number)) {
      return "--" + flag.long_name + ": expected a valid 64 bit int but got \"" + value + "\"";
    }
  }
  if (flag.kind == FlagSpec::Kind::kChoice) {
    for (const std::string& choice : flag.choices) {
      if (choice == value) return std::nullopt;
    }
    std::string list;
    for (size_t i = 0; i < flag.choices.size(); ++i) {
      list += (i ? "," : "") + ("\"" + flag.choices[i] + "\"");
    }
    return "--" + flag.long_name + " must be one of " + list + " but got \"" + value + "\"";
  }
  return std::nullopt;
}

}  // namespace

// A flag that was not given reads as empty, just like one given an empty value with "--email=".
std::string ParsedCommand::Text(const std::string& flag) const {
  auto it = values.find(flag);
  return it == values.end() ? std::string() : it->second;
}

int64_t ParsedCommand::Int(const std::string& flag) const {
  int64_t value = 0;
  // A flag that was not given has empty text, which fails to parse and leaves 0. For an integer
  // flag that was given, Parse has already checked the text.
  ParseInt64(Text(flag), value);
  return value;
}

ParseOutcome Parse(const CommandSpec& app, const std::vector<std::string>& args) {
  Chain chain = {&app};
  ParsedCommand parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Answers at once for the command reached so far, so missing subcommands or required flags
    // don't get in the way of help.
    if (arg == "-h" || arg == "--help") {
      ParseOutcome outcome;
      outcome.kind = ParseOutcome::Kind::kHelp;
      outcome.text = Usage(chain);
      return outcome;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      const bool is_long = arg[1] == '-';
      std::string name = is_long ? arg.substr(2) : arg.substr(1, 1);
      std::optional<std::string> attached;
      if (is_long) {
        // Splits at the first equals sign, so "--email=a=b" gives the value "a=b". The value is
        // copied before the name is cut short.
        if (size_t eq = name.find('='); eq != std::string::npos) {
          attached = name.substr(eq + 1);
          name.resize(eq);
        }
      } else if (arg.size() > 2) {
        attached = arg.substr(2);
      }
      const FlagSpec* flag = FindFlag(chain, name, !is_long);
      // Short switches can't be bundled: if -q is a switch, "-qx" is reported whole as an unknown
      // flag. The long form "--quiet=x" gets the "unexpected value" error instead.
      if (flag == nullptr || (flag->kind == FlagSpec::Kind::kSwitch && attached && !is_long)) {
        return Failure(chain, "unknown flag " + (is_long ? "--" + name : arg));
      }
      std::string value = "true";
      if (flag->kind == FlagSpec::Kind::kSwitch) {
        if (attached) return Failure(chain, "--" + flag->long_name + ": unexpected value");
      } else if (attached) {
        value = *attached;
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, which lets "-5" be a value. It also
        // means that a "-h" in this place is a value and not a call for help.
        value = args[++i];
      } else {
        return Failure(chain, "--" + flag->long_name + ": expected " + ValueName(*flag) +
                                  " value but got EOL");
      }
      if (auto error = CheckValue(*flag, value)) return Failure(chain, *error);
      // Stored under the long name, so the short and long forms share one entry and a repeated
      // flag keeps its last value.
      parsed.values[flag->long_name] = value;
      continue;
    }
    const CommandSpec* next = nullptr;
    for (const CommandSpec& sub : chain.back()->subs) {
      if (sub.name == arg) next = &sub;
    }
    // Also reached for an extra word after a leaf, which has no subcommands to match.
    if (next == nullptr) return Failure(chain, "unexpected argument " + arg);
    chain.push_back(next);
  }
  if (!chain.back()->subs.empty()) return Failure(chain, "[sub]Command required");
  std::string missing;
  // Looks at the leaf's own flags and gathers the missing ones first, so one error names them
  // together.
  for (const FlagSpec& flag : chain.back()->flags) {
    if (flag.required && !parsed.Has(flag.long_name)) {
      missing += (missing.empty() ? "" : ", ") + LongForm(flag);
    }
  }
  if (!missing.empty()) return Failure(chain, "missing flags: " + missing);
  parsed.path = CommandWords(chain);
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kRun;
  outcome.command = std::move(parsed);
  return outcome;
}

}  // namespace tolvamgr::cmd

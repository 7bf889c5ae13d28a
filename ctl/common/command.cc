/*
 * Resolves a command line against a tree of commands, runs the command it names, and builds the
 * help, usage and completion texts of that tree. Descend takes the command words out of a copy of
 * the arguments, ParseFlags then splits what is left into flags and positional words, and
 * ExecuteTree passes those words to the command's hooks. Parsed values are written into the Flag
 * objects of the tree, where hooks read them by name, and they stay there, so a second parse of
 * the same tree starts from the first one's values. Completion uses the same descent and flag
 * parsing but leaves the check, validate and run hooks alone.
 */
#include "ctl/common/command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tolvactl {

namespace {

// A boolean has no type word, and FlagColumn leaves out the blank before it as well, so its column
// ends with the flag's name.
const char* TypeName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool:
      return "";
    case FlagKind::kText:
      return "string";
    case FlagKind::kInt32:
      return "int32";
    case FlagKind::kTextList:
      return "strings";
  }
  return "";
}

// "  -d, --dg-id int32" or "      --format string": the left column of a flag's help line.
std::string FlagColumn(const Flag& flag) {
  // The six blanks are as wide as "  -d, ", so long names line up whether or not a flag has a
  // shorthand.
  std::string column = flag.shorthand ? fmt::format("  -{}, --{}", flag.shorthand, flag.name)
                                      : fmt::format("      --{}", flag.name);
  if (flag.kind != FlagKind::kBool) column += std::string(" ") + TypeName(flag.kind);
  return column;
}

// Works in two passes, since the widest column must be known before the first line is built. With
// "  -d, --dg-id int32" (19 characters) and "      --format string" (21), the width is 21: the
// first is followed by 5 blanks, the second by 3, and both help texts start at the same place.
std::string FlagLines(const std::vector<const Flag*>& flags) {
  size_t width = 0;
  for (const Flag* flag : flags) width = std::max(width, FlagColumn(*flag).size());
  std::string lines;
  for (const Flag* flag : flags) {
    std::string column = FlagColumn(*flag);
    lines += column + std::string(width - column.size() + 3, ' ') + flag->help;
    if (!flag->default_text.empty()) lines += " (default " + flag->default_text + ")";
    lines += "\n";
  }
  return lines;
}

// Writes `value` only on success, so a caller's variable keeps its old content when the text is
// refused.
bool ParseInt32(const std::string& text, int32_t* value) {
  // strtoll would leave `end` at the terminator for an empty text and give 0, which the test below
  // would accept.
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  // strtoll skips a leading blank and stops at the first character that is no digit, so both are
  // tested here: "12x" leaves `end` at the x. A number such as 2147483648 fits long long without
  // an error and is refused only by the range test.
  if (errno != 0 || *end != '\0' || text[0] == ' ' || parsed < INT32_MIN || parsed > INT32_MAX) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Splits a list flag's value at commas; an empty value adds nothing.
void AppendListWords(const std::string& value, std::vector<std::string>* words) {
  if (value.empty()) return;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    // At the last word `comma` is npos and the count is far too large, which substr cuts to the
    // end of the text. Blank entries are kept: "a,,b" gives "a", "" and "b", and "a," gives "a"
    // and "".
    words->push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

std::string FlagDisplayName(const Flag& flag) {
  return flag.shorthand ? fmt::format("-{}, --{}", flag.shorthand, flag.name)
                        : fmt::format("--{}", flag.name);
}

// Converts the text by the flag's kind. A refused value returns before `changed` is set and leaves
// the flag as it was.
Status SetFlagValue(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case FlagKind::kBool:
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" ||
          value == "True") {
        flag.bool_value = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" ||
                 value == "FALSE" || value == "False") {
        flag.bool_value = false;
      } else {
        return Status::Plain(fmt::format("invalid argument \"{}\" for \"{}\" flag: not a boolean",
                                         value, FlagDisplayName(flag)));
      }
      break;
    case FlagKind::kText:
      flag.text_value = value;
      break;
    case FlagKind::kInt32: {
      int32_t number = 0;
      if (!ParseInt32(value, &number)) {
        return Status::Plain(
            fmt::format("invalid argument \"{}\" for \"{}\" flag: \"{}\" is not a 32-bit integer",
                        value, FlagDisplayName(flag), value));
      }
      flag.int_value = number;
      break;
    }
    case FlagKind::kTextList:
      // The first occurrence replaces whatever the list held before parsing, and later ones add to
      // it: "--ids 1,2 --ids 3" ends as 1, 2, 3. This relies on `changed` being set only after the
      // switch.
      if (!flag.changed) flag.list_value.clear();
      AppendListWords(value, &flag.list_value);
      break;
  }
  flag.changed = true;
  return Status();
}

// AllFlags yields const pointers, so the match is looked up again by name to get one that can be
// written to.
Flag* FindByShorthand(Command& command, char shorthand) {
  for (const Flag* flag : command.AllFlags()) {
    if (flag->shorthand == shorthand) return command.FindFlag(flag->name);
  }
  return nullptr;
}

// A lone "-" is an ordinary word. A negative number such as "-5" counts as a flag word unless it
// is taken as the value of the flag before it.
bool IsFlagWord(const std::string& word) {
  return word.size() > 1 && word[0] == '-';
}

// Whether the flag word at `word` takes the next word as its value (used only to step over
// flags while the command words are sought).
bool TakesNextWord(Command& command, const std::string& word) {
  if (word.find('=') != std::string::npos) return false;
  if (word.rfind("--", 0) == 0) {
    // The lookup uses the command reached so far, so the value of a flag typed ahead of a command
    // word is stepped over only if that command knows the flag.
    Flag* flag = command.FindFlag(word.substr(2));
    return flag == nullptr ? false : flag->kind != FlagKind::kBool;
  }
  Flag* flag = FindByShorthand(command, word.back());
  // "-d" followed by "5" spans two words, while "-d5" holds its value itself and spans one.
  return flag != nullptr && flag->kind != FlagKind::kBool && word.size() == 2;
}

// Parses the flags of `command` out of `words`; the other words are returned in `positional`.
Status ParseFlags(Command& command, const Words& words, Words* positional, bool* help) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // Everything after "--" is positional, even words that start with a dash; the "--" itself is
      // dropped.
      positional->insert(positional->end(), words.begin() + i + 1, words.end());
      break;
    }
    if (!IsFlagWord(word)) {
      positional->push_back(word);
      continue;
    }
    if (word.rfind("--", 0) == 0) {
      std::string name = word.substr(2);
      std::string value;
      bool has_value = false;
      size_t equals = name.find('=');
      if (equals != std::string::npos) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
        has_value = true;
      }
      // Help is recognised before the lookup, so no command has to define it. Parsing goes on
      // afterwards, and a bad flag later in the line is still an error.
      if (name == "help") {
        *help = true;
        continue;
      }
      Flag* flag = command.FindFlag(name);
      if (flag == nullptr) return Status::Plain("unknown flag: --" + name);
      if (!has_value) {
        if (flag->kind == FlagKind::kBool) {
          // A boolean never takes the next word: "--name false" sets the flag and leaves "false"
          // as a positional word, so switching it off needs "--name=false".
          value = "true";
        } else if (i + 1 < words.size()) {
          // The next word is taken whatever it looks like, which lets "--id -5" pass a negative
          // number. Advancing `i` keeps it from being read again as a word of its own.
          value = words[++i];
        } else {
          return Status::Plain("flag needs an argument: --" + name);
        }
      }
      Status status = SetFlagValue(*flag, value);
      if (!status.ok()) return status;
      continue;
    }
    // One dash: a run of shorthands; the first that takes a value takes the rest of the word
    // (after an optional "=") or the next word.
    for (size_t j = 1; j < word.size(); ++j) {
      char shorthand = word[j];
      if (shorthand == 'h') {
        *help = true;
        continue;
      }
      Flag* flag = FindByShorthand(command, shorthand);
      if (flag == nullptr) {
        return Status::Plain(fmt::format("unknown shorthand flag: '{}' in {}", shorthand, word));
      }
      // A boolean followed by "=" falls through to the value code below, so that "-v=false" works.
      if (flag->kind == FlagKind::kBool && (j + 1 >= word.size() || word[j + 1] != '=')) {
        flag->bool_value = true;
        flag->changed = true;
        continue;
      }
      std::string value;
      if (j + 1 < word.size()) {
        // For "-vd5" with a boolean v, the first turn sets v and the second finds d at index 2 and
        // takes "5" from index 3. For "-d=5" the "=" at index 2 is skipped and the value again
        // starts at index 3.
        value = word.substr(word[j + 1] == '=' ? j + 2 : j + 1);
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return Status::Plain(
            fmt::format("flag needs an argument: '{}' in -{}", shorthand, shorthand));
      }
      Status status = SetFlagValue(*flag, value);
      if (!status.ok()) return status;
      // The value has used up the rest of the word, so no more shorthands are read from it; the
      // outer loop goes on with the next word.
      break;
    }
  }
  return Status();
}

Flag MakeFlag(const std::string& name, char shorthand, FlagKind kind, const std::string& help) {
  Flag flag;
  flag.name = name;
  flag.shorthand = shorthand;
  flag.kind = kind;
  flag.help = help;
  return flag;
}

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Command::Command(std::string use_text) : use(std::move(use_text)) {}

// The parent owns the child, and the child keeps a plain pointer back. The returned pointer stays
// valid as more children are added, because the vector moves its unique_ptrs and not the commands.
Command* Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command& Command::Root() {
  Command* command = this;
  while (command->parent_ != nullptr) command = command->parent_;
  return *command;
}

// With no blank in `use`, find gives npos and the whole text is the name.
std::string Command::Name() const {
  return use.substr(0, use.find(' '));
}

std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

bool Command::IsNamed(const std::string& word) const {
  return word == Name() || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// Hidden commands are found too; `hidden` only keeps them out of the help and the default
// completion. If two children share a name or alias, the one added first wins.
Command* Command::FindChild(const std::string& word) const {
  for (const auto& child : children_) {
    if (child->IsNamed(word)) return child.get();
  }
  return nullptr;
}

// Each flag has its own allocation, so the returned reference survives later additions. Duplicate
// names are not refused; lookups take the first in AllFlags order.
Flag& Command::AddFlag(Flag flag, bool persistent) {
  auto& list = persistent ? persistent_flags_ : local_flags_;
  list.push_back(std::make_unique<Flag>(std::move(flag)));
  return *list.back();
}

Flag& Command::AddBool(const std::string& name, char shorthand, const std::string& help) {
  return AddFlag(MakeFlag(name, shorthand, FlagKind::kBool, help), false);
}

Flag& Command::AddText(const std::string& name, char shorthand, const std::string& value,
                       const std::string& help) {
  Flag flag = MakeFlag(name, shorthand, FlagKind::kText, help);
  flag.text_value = value;
  if (!value.empty()) flag.default_text = "\"" + value + "\"";
  return AddFlag(std::move(flag), false);
}

Flag& Command::AddInt32(const std::string& name, char shorthand, int32_t value,
                        const std::string& help) {
  Flag flag = MakeFlag(name, shorthand, FlagKind::kInt32, help);
  flag.int_value = value;
  // A default of 0 is not shown in the help, just as an empty text default is not.
  if (value != 0) flag.default_text = std::to_string(value);
  return AddFlag(std::move(flag), false);
}

Flag& Command::AddTextList(const std::string& name, char shorthand, const std::string& help) {
  return AddFlag(MakeFlag(name, shorthand, FlagKind::kTextList, help), false);
}

Flag& Command::AddPersistentBool(const std::string& name, const std::string& help) {
  return AddFlag(MakeFlag(name, 0, FlagKind::kBool, help), true);
}

Flag& Command::AddPersistentText(const std::string& name, const std::string& value,
                                 const std::string& help) {
  Flag flag = MakeFlag(name, 0, FlagKind::kText, help);
  flag.text_value = value;
  if (!value.empty()) flag.default_text = "\"" + value + "\"";
  return AddFlag(std::move(flag), true);
}

Flag& Command::AddPersistentInt32(const std::string& name, int32_t value, const std::string& help) {
  Flag flag = MakeFlag(name, 0, FlagKind::kInt32, help);
  flag.int_value = value;
  if (value != 0) flag.default_text = std::to_string(value);
  return AddFlag(std::move(flag), true);
}

Flag* Command::FindFlag(const std::string& name) {
  // The flags are held as non-const objects, so removing const from the shared lookup's result is
  // well defined.
  return const_cast<Flag*>(static_cast<const Command*>(this)->FindFlag(name));
}

const Flag* Command::FindFlag(const std::string& name) const {
  for (const Flag* flag : AllFlags()) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

bool Command::OwnsFlag(const std::string& name) const {
  for (const auto& flag : local_flags_) {
    if (flag->name == name) return true;
  }
  for (const auto& flag : persistent_flags_) {
    if (flag->name == name) return true;
  }
  return false;
}

// This and the other typed getters give false, an empty value or 0 for an unknown name, and they
// do not check the flag's kind. A misspelt name therefore reads like a flag that was not given.
bool Command::BoolFlag(const std::string& name) const {
  const Flag* flag = FindFlag(name);
  return flag != nullptr && flag->bool_value;
}

std::string Command::TextFlag(const std::string& name) const {
  const Flag* flag = FindFlag(name);
  return flag == nullptr ? std::string() : flag->text_value;
}

int32_t Command::Int32Flag(const std::string& name) const {
  const Flag* flag = FindFlag(name);
  return flag == nullptr ? 0 : flag->int_value;
}

std::vector<std::string> Command::TextListFlag(const std::string& name) const {
  const Flag* flag = FindFlag(name);
  return flag == nullptr ? std::vector<std::string>() : flag->list_value;
}

// Walks from the parent up to the root, nearest first, and takes only persistent flags; an
// ancestor's local flags are not passed down.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> flags;
  for (const Command* up = parent_; up != nullptr; up = up->parent_) {
    for (const auto& flag : up->persistent_flags_) flags.push_back(flag.get());
  }
  return flags;
}

// The order decides which flag wins, because the lookups stop at the first match: a command's own
// flag hides an inherited one of the same name.
std::vector<const Flag*> Command::AllFlags() const {
  std::vector<const Flag*> flags;
  for (const auto& flag : local_flags_) flags.push_back(flag.get());
  for (const auto& flag : persistent_flags_) flags.push_back(flag.get());
  for (const Flag* flag : InheritedFlags()) flags.push_back(flag);
  return flags;
}

std::string Command::UsageText() const {
  std::string text = "Usage:\n";
  // A command without `run` only groups others, so it gets no synopsis line, just the "[command]"
  // line if it has visible children.
  if (run) {
    std::string line = parent_ == nullptr ? use : parent_->Path() + " " + use;
    if (show_flags_in_usage) line += " [flags]";
    text += "  " + line + "\n";
  }
  std::vector<const Command*> visible;
  for (const auto& child : children_) {
    if (!child->hidden) visible.push_back(child.get());
  }
  if (!visible.empty()) text += "  " + Path() + " [command]\n";
  if (!aliases.empty()) {
    text += "\nAliases:\n  " + Name();
    for (const auto& alias : aliases) text += ", " + alias;
    text += "\n";
  }
  if (!example.empty()) text += "\nExamples:\n" + example + "\n";
  if (!visible.empty()) {
    // Sorts a separate list of pointers, so the children themselves stay in the order they were
    // added.
    std::sort(visible.begin(), visible.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    size_t width = 0;
    for (const Command* child : visible) width = std::max(width, child->Name().size());
    text += "\nAvailable Commands:\n";
    for (const Command* child : visible) {
      text += "  " + child->Name() + std::string(width - child->Name().size() + 2, ' ') +
              child->short_help + "\n";
    }
  }
  std::vector<const Flag*> own;
  for (const auto& flag : local_flags_) {
    if (!flag->hidden) own.push_back(flag.get());
  }
  for (const auto& flag : persistent_flags_) {
    if (!flag->hidden) own.push_back(flag.get());
  }
  // The help flag exists only for this listing, since ParseFlags handles it without a Flag. `own`
  // points at this local, so the list must not outlive the function.
  Flag help = MakeFlag("help", 'h', FlagKind::kBool, "help for " + Name());
  own.push_back(&help);
  text += "\nFlags:\n" + FlagLines(own);
  std::vector<const Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) text += "\nGlobal Flags:\n" + FlagLines(inherited);
  if (!visible.empty()) {
    text += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
  }
  return text;
}

std::string Command::HelpText() const {
  std::string about = long_help.empty() ? short_help : long_help;
  std::string text;
  if (!about.empty()) text = about + "\n\n";
  return text + UsageText();
}

namespace {

// Descends from `root` while the first word that is no flag names a child; the words left
// after the command names stay in `rest`.
Command* Descend(Command& root, Words* rest) {
  Command* command = &root;
  while (true) {
    // Each level scans again from the first word, because the flags stepped over are still in
    // `rest` and the deeper command may know flags the last one did not.
    size_t i = 0;
    while (i < rest->size() && IsFlagWord((*rest)[i])) {
      i += TakesNextWord(*command, (*rest)[i]) ? 2 : 1;
    }
    // `i` can pass the end by one when the last flag wants a value that was not typed.
    if (i >= rest->size()) break;
    Command* child = command->FindChild((*rest)[i]);
    if (child == nullptr) break;
    // Only the command word goes; flags before it stay for ParseFlags. With a boolean --quiet at
    // the root, "--quiet list 5" loses "list", then stops at "5" if that names no child, leaving
    // "--quiet 5".
    rest->erase(rest->begin() + static_cast<long>(i));
    command = child;
  }
  return command;
}

}  // namespace

Status ExecuteTree(Command& root, const Words& args, Command** failed) {
  Words rest = args;
  Command* command = Descend(root, &rest);
  *failed = command;

  Words positional;
  bool help = false;
  Status status;
  if (command->raw_words) {
    // Nothing is parsed here, so even "--help" reaches the hooks as a plain word and the command's
    // flags keep their values.
    positional = rest;
  } else {
    // All flags are judged by the command finally reached. A group's local flag typed before a
    // child's name is unknown here unless the child has one of that name; persistent flags carry
    // down.
    status = ParseFlags(*command, rest, &positional, &help);
    if (!status.ok()) return root.flag_error ? root.flag_error(*command, status) : status;
  }
  if (!help && !command->run && !positional.empty()) {
    // A word under a group that names none of its commands is a typo, never a success.
    WriteOut("Unknown command " + positional[0] + "\n");
    return Status(kUnknownCommandCode, "Unknown command " + positional[0]);
  }
  // Help counts as success and comes before every hook, so it works even when the positional words
  // would be refused.
  if (help || !command->run) {
    WriteOut(command->HelpText());
    return Status();
  }
  if (command->positional) {
    status = command->positional(*command, positional);
    if (!status.ok()) return status;
  }
  // The search starts at the command itself and ends at the first `check` found, so a command's
  // own check replaces those above it. The hook is given the command being run, not the one that
  // defines the check.
  for (Command* up = command; up != nullptr; up = up->parent()) {
    if (up->check) {
      status = up->check(*command, positional);
      if (!status.ok()) return status;
      break;
    }
  }
  if (command->validate) {
    status = command->validate(*command, positional);
    if (!status.ok()) return status;
  }
  status = command->run(*command, positional);
  if (!status.ok()) return status;
  if (root.after_success) root.after_success(*command);
  return Status();
}

Command* FindCompletionTarget(Command& root, const Words& words, Words* typed) {
  Words rest = words;
  Command* command = Descend(root, &rest);
  bool help = false;
  // `typed` may already hold some words when this fails, so it is of use only with a non-null
  // result.
  if (!ParseFlags(*command, rest, typed, &help).ok()) return nullptr;
  return command;
}

Completion CompleteCommand(Command& command, const Words& typed, const std::string& prefix) {
  if (command.complete) return command.complete(command, typed, prefix);
  Completion completion;
  // Child names fit only the first positional word; once one is typed, nothing is offered.
  if (!typed.empty()) return completion;
  for (const auto& child : command.children()) {
    // rfind from position 0 tests only the start of the name, and an empty prefix matches every
    // visible child. Aliases are not offered.
    if (!child->hidden && child->Name().rfind(prefix, 0) == 0) {
      completion.candidates.push_back(child->Name());
    }
  }
  return completion;
}

}  // namespace tolvactl

/*
 * Turns a command line into a call of one registered verb and an exit code. Registration objects
 * fill the table during static initialization. Main then takes off the program name and --machine,
 * finds the verb whose words begin the rest, answers --help, parses what is left against that
 * verb's options and runs it. The --machine folder stays in a static that OpenMachine reads, so it
 * is not passed to the verb. Main returns 2 for a command line it refuses and 1 when the verb
 * throws; otherwise the verb's own code is returned.
 */
#include "sim/tools/simctl/verb.h"

#include <cstdlib>
#include <iomanip>
#include <stdexcept>

namespace sim::simctl {
namespace {

std::filesystem::path& MachineOption() {
  static auto* folder = new std::filesystem::path();
  return *folder;
}

// Registrations in other source files call this during static initialization, whose order between
// files is not fixed. Building the vector on the first call makes it ready for whichever comes
// first, and it is not deleted, so it stays valid during shutdown.
std::vector<Verb>& Table() {
  static auto* verbs = new std::vector<Verb>();
  return *verbs;
}

void PrintVerbHelp(const Verb& v, std::ostream& out) {
  out << "Usage: " << v.usage << "\n\n" << v.summary << "\n";
  if (v.options.empty()) return;
  out << "\nOptions:\n";
  for (const Option& o : v.options) {
    std::string left = "--" + o.name + (o.value_name.empty() ? "" : " " + o.value_name);
    out << "  " << std::left << std::setw(24) << left << o.help << "\n";
  }
}

void PrintHelp(std::ostream& out) {
  out << "Usage: simctl [--machine FOLDER] VERB [options]\n\n"
      << "Creates and inspects simulated machines. The machine is FOLDER, else\n"
      << "$TOLVA_SIM_MACHINE, else the default machine.\n\nVerbs:\n";
  for (const Verb& v : Table())
    out << "  " << std::left << std::setw(18) << v.name << v.summary << "\n";
  out << "\nRun 'simctl VERB --help' for the options of a verb.\n";
}

// The verb whose words begin `words`; `used` is how many words it takes.
const Verb* FindVerb(const std::vector<std::string>& words, size_t* used) {
  const Verb* best = nullptr;
  for (const Verb& v : Table()) {
    std::vector<std::string> parts;
    size_t i = 0;
    // Splits the name at its spaces. For "service start", 13 characters long, i runs 0, 8, 14: the
    // last word ends at the end of the name, which puts i past it and stops the loop.
    while (i <= v.name.size()) {
      size_t end = v.name.find(' ', i);
      if (end == std::string::npos) end = v.name.size();
      parts.push_back(v.name.substr(i, end - i));
      i = end + 1;
    }
    if (parts.size() > words.size()) continue;
    bool match = true;
    for (size_t k = 0; k < parts.size(); ++k) match = match && parts[k] == words[k];
    // The longest match wins, so "service start" would be preferred to a verb named "service".
    // Among equally long matches the first registered one stays.
    if (match && (!best || parts.size() > *used)) {
      best = &v;
      *used = parts.size();
    }
  }
  return best;
}

}  // namespace

// An option that was not given yields nullopt, which differs from the empty string that "--name="
// stores.
std::optional<std::string> Args::Value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<Args> Args::Parse(const std::vector<std::string>& words,
                                const std::vector<Option>& options, std::string* error) {
  Args args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words such as "-1" or a bare "--" count as positional, so a negative number reaches the
    // verb, which can refuse it in its own terms.
    if (w.size() < 3 || w.compare(0, 2, "--") != 0) {
      args.positional_.push_back(w);
      continue;
    }
    std::string name = w.substr(2), value;
    bool inline_value = false;
    // Only the first '=' separates, so "--answer=Set=1" gives the value "Set=1".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    const Option* option = nullptr;
    for (const Option& o : options) {
      if (o.name == name) option = &o;
    }
    if (!option) {
      *error = "unknown option --" + name;
      return std::nullopt;
    }
    if (option->value_name.empty()) {
      if (inline_value) {
        *error = "--" + name + " takes no value";
        return std::nullopt;
      }
      args.flags_[name] = true;
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= words.size()) {
        *error = "--" + name + " needs " + option->value_name;
        return std::nullopt;
      }
      // The next word is taken whatever it looks like, even if it begins with dashes.
      value = words[++i];
    }
    // When an option is repeated, the last value replaces the earlier ones.
    args.values_[name] = value;
  }
  return args;
}

std::filesystem::path NamedMachineFolder() {
  if (!MachineOption().empty()) return MachineOption();
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("TOLVA_SIM_MACHINE"); env && *env) return env;
  return {};
}

Machine& OpenMachine() {
  std::filesystem::path folder = NamedMachineFolder();
  if (folder.empty()) return Machine::UseFolder(Machine::DefaultFolder());
  // Checked before UseFolder so that a mistyped folder is reported. The exception ends in Main,
  // which prints it and returns 1.
  if (!std::filesystem::exists(folder / "machine.json")) {
    throw std::runtime_error("no machine in " + folder.string() + " (make one with simctl create)");
  }
  return Machine::UseFolder(folder);
}

Registration::Registration(Verb verb) {
  Table().push_back(std::move(verb));
}

const std::vector<Verb>& Verbs() {
  return Table();
}

std::optional<uint64_t> ParseSize(const std::string& text) {
  // strtoull alone would accept leading spaces and a sign, and would turn "-1" into a huge number,
  // so the text has to start with a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  std::string unit = end;
  int shift = 0;
  if (unit.empty() || unit == "B")
    shift = 0;
  else if (unit == "K" || unit == "KiB")
    shift = 10;
  else if (unit == "M" || unit == "MiB")
    shift = 20;
  else if (unit == "G" || unit == "GiB")
    shift = 30;
  else if (unit == "T" || unit == "TiB")
    shift = 40;
  else
    return std::nullopt;
  // Refuses a number whose shift would lose high bits. With T the shift is 40 and the limit
  // 16777215, as 16777216T would be 2^64 and wrap to 0.
  if (n == 0 || n > (~0ULL >> shift)) return std::nullopt;
  return uint64_t{n} << shift;
}

// The whole text has to be a number: for "4x" the parse stops at the x and the text is refused.
// The range is checked while the value is still a long, so the cast to int cannot cut it.
std::optional<int> ParseCount(const std::string& text, int min, int max) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || n < min || n > max) return std::nullopt;
  return static_cast<int>(n);
}

int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // Main can run many times in one process, as in the tests, so the folder of an earlier call must
  // not carry over.
  MachineOption().clear();
  if (words.size() >= 2 && words[0] == "--machine") {
    MachineOption() = words[1];
    words.erase(words.begin(), words.begin() + 2);
  } else if (!words.empty() && words[0].rfind("--machine=", 0) == 0) {
    // "--machine=" is 10 characters long.
    MachineOption() = words[0].substr(10);
    words.erase(words.begin());
  }
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    PrintHelp(words.empty() ? err : out);
    return words.empty() ? 2 : 0;
  }
  size_t used = 0;
  const Verb* verb = FindVerb(words, &used);
  if (!verb) {
    err << "simctl: unknown verb '" << words[0] << "' (see simctl --help)\n";
    return 2;
  }
  std::vector<std::string> rest(words.begin() + used, words.end());
  // Looked for before parsing, so help is printed even if other words on the line are wrong.
  for (const std::string& w : rest) {
    if (w == "--help" || w == "-h") {
      PrintVerbHelp(*verb, out);
      return 0;
    }
  }
  std::string error;
  auto args = Args::Parse(rest, verb->options, &error);
  if (!args) {
    err << "simctl " << verb->name << ": " << error << "\n";
    return 2;
  }
  try {
    return verb->run(*args, out, err);
  } catch (const std::exception& e) {
    err << "simctl " << verb->name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace sim::simctl

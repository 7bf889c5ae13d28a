// simctl's verbs and their command lines. A verb registers itself from its
// own source file (a static Registration), so adding a verb is adding a file.

#ifndef TOLVA_SIM_TOOLS_SIMCTL_VERB_H_
#define TOLVA_SIM_TOOLS_SIMCTL_VERB_H_

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::simctl {

struct Option {
  std::string name;        // without the dashes: "nvme"
  std::string value_name;  // empty for a flag: "COUNT"
  std::string help;
};

// The parsed command line of one verb.
class Args {
 public:
  bool Flag(const std::string& name) const { return flags_.count(name) > 0; }
  std::optional<std::string> Value(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // Parses `words` against `options`; on error returns nullopt and sets `error`.
  static std::optional<Args> Parse(const std::vector<std::string>& words,
                                   const std::vector<Option>& options, std::string* error);

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> flags_;
  std::vector<std::string> positional_;
};

struct Verb {
  std::string name;     // "create", or two words: "service start"
  std::string summary;  // one line for the verb list
  std::string usage;    // "simctl create [options] [FOLDER]"
  std::vector<Option> options;
  // Returns the exit code; writes results to `out` and problems to `err`.
  std::function<int(const Args& args, std::ostream& out, std::ostream& err)> run;
};

struct Registration {
  explicit Registration(Verb verb);
};

const std::vector<Verb>& Verbs();

// The machine folder named by --machine or $TOLVA_SIM_MACHINE; empty for the
// default machine.
std::filesystem::path NamedMachineFolder();
// The machine the verbs act on. A named folder must hold a machine; the
// default machine is created on first use.
Machine& OpenMachine();

// The whole program: global options, verb lookup, --help on every level.
int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// "32G", "512M", "1T", "4096" (bytes); nullopt when it is no size.
std::optional<uint64_t> ParseSize(const std::string& text);
std::optional<int> ParseCount(const std::string& text, int min, int max);

// The machine.json entry of an SSD named "nvme2" (as `simctl show` lists
// them), by its serial number or by its NQN.
std::optional<nlohmann::json> FindSsd(Machine& m, const std::string& name);

}  // namespace sim::simctl

#endif  // TOLVA_SIM_TOOLS_SIMCTL_VERB_H_

/*
 * Converts faults to and from JSON and decides whether one applies to a call. Matching only reads
 * the fault: it neither consults skip nor lowers count.
 */
#include "sim/machine/faults.h"

#include <cctype>

namespace sim {
namespace {

char Fold(char c) {
  if (c == '/') return '\\';
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool SameTarget(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

}  // namespace

void to_json(nlohmann::json& j, const Fault& f) {
  j = {{"api", f.api},         {"target", f.target}, {"error", f.error},
       {"pending", f.pending}, {"count", f.count},   {"skip", f.skip}};
  if (f.control_code) j["control_code"] = *f.control_code;
}

void from_json(const nlohmann::json& j, Fault& f) {
  f.api = j.at("api").get<std::string>();
  f.target = j.value("target", "");
  f.error = j.at("error").get<uint32_t>();
  f.pending = j.value("pending", false);
  f.count = j.value("count", -1);
  f.skip = j.value("skip", 0);
  // The caller's object may hold an earlier code, which would narrow a fault whose JSON names
  // none.
  f.control_code.reset();
  if (j.contains("control_code")) f.control_code = j.at("control_code").get<uint32_t>();
}

bool FaultMatches(const Fault& f, std::string_view api, const std::vector<std::string>& targets,
                  std::optional<uint32_t> control_code) {
  // Only zero means used up; the default of -1 passes.
  if (f.count == 0) return false;
  if (f.api != api) return false;
  if (!f.target.empty()) {
    bool named = false;
    for (const std::string& t : targets) named = named || SameTarget(f.target, t);
    if (!named) return false;
  }
  // An empty optional differs from any value, so a fault with a code never matches a call that has
  // none.
  if (f.control_code && f.control_code != control_code) return false;
  return true;
}

}  // namespace sim

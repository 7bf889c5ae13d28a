// simctl nvme opal: makes an SSD a TCG Opal drive, locked with a credential,
// or changes its Opal state. The state is the SSD's "opal" object in
// machine.json (see sim/nvme_ssd/opal_config.h); an SSD reads it when it is
// opened, so a change reaches a running engine at the SSD's next plug or the
// engine's next start. Only the PBKDF2 of the credential is kept.

#include <string>

#include "sim/nvme_ssd/opal_config.h"
#include "sim/tools/simctl/verb.h"

namespace sim::simctl {
namespace {

// "StartSession=1", "Set=hex:F0F1", "Discovery=cut:60", "Set=normal".
bool ApplyAnswer(const std::string& text, nlohmann::json* opal, std::ostream& err) {
  // The split is at the first '=', so "Set=hex:F0F1" gives the method "Set" and the value
  // "hex:F0F1", and a value may hold a further '='. The method name is not checked here.
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    err << "simctl nvme opal: --answer wants METHOD=STATUS, METHOD=hex:BYTES or "
           "Discovery=cut:OFFSET\n";
    return false;
  }
  const std::string method = text.substr(0, eq), value = text.substr(eq + 1);
  // A reference into the caller's object, so an answer set below is already part of what Opal
  // validates and saves. Answers for other methods stay as they are.
  nlohmann::json& answers = (*opal)["answers"];
  if (value == "normal") {
    answers.erase(method);
    return true;
  }
  // rfind with position 0 can match only at the start, so this is a prefix test. The digits are
  // stored as typed.
  if (value.rfind("hex:", 0) == 0) {
    answers[method] = {{"hex", value.substr(4)}};
  } else if (value.rfind("cut:", 0) == 0) {
    auto cut = ParseCount(value.substr(4), 0, 1 << 20);
    if (!cut) {
      err << "simctl nvme opal: '" << value << "' is no cut offset\n";
      return false;
    }
    // Assigning replaces the method's whole entry, so an earlier "status" or "hex" does not linger
    // beside the new "cut".
    answers[method] = {{"cut", *cut}};
  } else {
    // Whatever carries neither prefix has to be a status number: "StartSession=1" is stored as
    // {"status": 1}.
    auto status = ParseCount(value, 0, 255);
    if (!status) {
      err << "simctl nvme opal: '" << value << "' is no status\n";
      return false;
    }
    answers[method] = {{"status", *status}};
  }
  return true;
}

// Edits a copy of the SSD's Opal state, validates it and only then writes it back, so a rejected
// option leaves the machine's record as it was. Bad arguments return 2, an unknown SSD 1. Options
// apply in the order of the code, not of the command line: --lock with --unlock sets the new key
// and leaves the drive unlocked.
int Opal(const Args& args, std::ostream& out, std::ostream& err) {
  const auto& p = args.positional();
  if (p.size() != 1) {
    err << "simctl nvme opal: wants NAME\n";
    return 2;
  }
  Machine& m = OpenMachine();
  auto ssd = FindSsd(m, p[0]);
  if (!ssd) {
    err << "simctl nvme opal: the machine has no SSD '" << p[0] << "'\n";
    return 1;
  }
  // Starting from the stored state keeps every field that no option names; an SSD without one
  // starts from an empty object.
  nlohmann::json opal = ssd->value("opal", nlohmann::json::object());
  if (args.Flag("off")) {
    // Null stands for "remove" in the rest of the function, and --off wins over all other options,
    // which are then not even parsed.
    opal = nullptr;
  } else {
    if (auto credential = args.Value("lock")) {
      std::array<uint8_t, 32> key = DeriveOpalKey(*credential);
      opal["admin1_key"] = HexText(key.data(), key.size());
      opal["read_locked"] = opal["write_locked"] = true;
      opal["lock_on_reset"] = true;
      // Wrong tries counted against the old credential must not count against the new one.
      opal["tries"] = 0;
    }
    // An unlocked drive stays so when it is opened again.
    if (args.Flag("unlock")) {
      opal["read_locked"] = opal["write_locked"] = false;
      opal["lock_on_reset"] = false;
    }
    if (auto limit = args.Value("try-limit")) {
      auto n = ParseCount(*limit, 0, 1 << 20);
      if (!n) {
        err << "simctl nvme opal: '" << *limit << "' is no try limit\n";
        return 2;
      }
      opal["try_limit"] = *n;
      // Without the reset, 5 stored tries and a new limit of 3 would make `simctl show` report
      // Admin1 as locked out at once.
      opal["tries"] = 0;
    }
    if (auto comid = args.Value("base-comid")) {
      auto n = ParseCount(*comid, 2, 0xFFFF);
      if (!n) {
        err << "simctl nvme opal: '" << *comid << "' is no ComID\n";
        return 2;
      }
      opal["base_comid"] = *n;
    }
    if (auto features = args.Value("features")) {
      nlohmann::json list = nlohmann::json::array();
      // For "tper,opal2" (10 characters) the first pass takes 0 to 4 and moves to 5; the second
      // finds no comma, so min() ends it at 10, and 11 stops the loop. Because of <=, an empty
      // list or a trailing comma adds an empty name.
      for (size_t at = 0; at <= features->size();) {
        size_t comma = std::min(features->find(',', at), features->size());
        list.push_back(features->substr(at, comma - at));
        at = comma + 1;
      }
      opal["features"] = list;
    }
    if (auto answer = args.Value("answer"); answer && !ApplyAnswer(*answer, &opal, err)) return 2;
    try {
      // Called only for the exception it throws on a state it cannot accept; the result is
      // dropped. It has to come before Update.
      OpalConfigFromJson(opal);
    } catch (const std::exception& e) {
      err << "simctl nvme opal: " << e.what() << "\n";
      return 2;
    }
  }
  // `ssd` is a copy, so the entry to change is found again in the live state by its device id.
  const std::string device = ssd->value("device", "");
  m.Update([&](nlohmann::json& state) {
    for (auto& s : state["nvme"]) {
      if (!EqualsIgnoreCase(s.value("device", ""), device)) continue;
      if (opal.is_null()) {
        s.erase("opal");
      } else {
        s["opal"] = opal;
      }
      return true;
    }
    return false;
  });
  if (opal.is_null()) {
    out << p[0] << ": no Opal drive\n";
  } else {
    out << p[0] << ": Opal drive, global range "
        << (opal.value("read_locked", false) || opal.value("write_locked", false) ? "locked"
                                                                                  : "unlocked")
        << "\n";
  }
  return 0;
}

const Registration kOpal({"nvme opal",
                          "Make an SSD a TCG Opal drive or change its Opal state (NAME: nvmeN, "
                          "serial or NQN); the SSD takes it when it is next opened",
                          "simctl nvme opal NAME [options]",
                          {{"lock", "CREDENTIAL",
                            "Admin1's credential; locks the global range, and again at each open"},
                           {"unlock", "", "unlock the global range and keep it unlocked"},
                           {"off", "", "no Opal drive any more"},
                           {"try-limit", "COUNT", "wrong credentials before Admin1 is locked out"},
                           {"base-comid", "COMID", "Base ComID of the Opal V2 feature"},
                           {"features", "LIST",
                            "Level 0 descriptors in order: tper,locking,geometry,enterprise,opal1,"
                            "opal2"},
                           {"answer", "METHOD=VALUE",
                            "answer Discovery, StartSession, Set or EndSession with a status, "
                            "hex:BYTES, cut:OFFSET (Discovery) or normal"}},
                          Opal});

}  // namespace
}  // namespace sim::simctl

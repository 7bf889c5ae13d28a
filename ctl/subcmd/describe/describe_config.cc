// describe config (the LED configuration as YAML, the drives with stored SED keys) and
// describe consistency_check (schedule, policy and the running check's progress).

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/subcmd/describe/describe.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// The word for one LED state; a value that is neither on nor blink reads as "off", so an unknown
// state never stops the output.
std::string StateWord(int state) {
  return state == tvapi::LS_ON ? "on" : state == tvapi::LS_BLINK ? "blink" : "off";
}

// Looks up with find() because the map is const and a state the engine left out must read as 0,
// which ConvertLedConf then prints as 0x00.
uint32_t ValueAt(const google::protobuf::Map<int32_t, uint32_t>& map, int32_t key) {
  auto found = map.find(key);
  return found == map.end() ? 0 : found->second;
}

// A text YAML would read as another type (or as nothing) is quoted.
std::string YamlText(const std::string& text) {
  // Words that YAML 1.1 readers take as a boolean or null. The match is exact, so "on" is quoted
  // and "one" is not.
  static const std::set<std::string> kOtherTypes = {
      "y",  "Y",    "yes",  "Yes",  "YES",   "n",     "N",     "no", "No",
      "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
      "ON", "off",  "Off",  "OFF",  "null",  "Null",  "NULL",  "~"};
  // The cast matters: isalnum() on a negative char is undefined, and bytes of UTF-8 text can be
  // negative. Such bytes, and marks like ':' or '#', count as not plain and force quotes.
  auto plain = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' ||
           c == '-' || c == ' ' || c == '(' || c == ')';
  };
  // Skips at most one leading sign or dot to see whether a digit follows. "10.2" gives first = 0,
  // and "-5" and ".5" give first = 1, so all three are quoted; "normal" starts with a letter and
  // stays bare.
  size_t first = text.find_first_not_of("+-.");
  bool number_like = first != std::string::npos && first <= 1 &&
                     std::isdigit(static_cast<unsigned char>(text[first]));
  // text.empty() has to come first, since text[0] and text.back() below rely on at least one
  // character. An empty value is thus written as "" and not as nothing, which YAML would read as
  // null.
  bool quote = text.empty() || kOtherTypes.count(text) > 0 || number_like || text[0] == ' ' ||
               text.back() == ' ' || text[0] == '-' ||
               !std::all_of(text.begin(), text.end(), plain);
  if (!quote) return text;
  std::string quoted = "\"";
  // Inside double quotes only the quote and the backslash get a backslash here; for example a"b
  // becomes "a\"b". Other characters pass through unchanged.
  for (char c : text) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return quoted + "\"";
}

// Block-style YAML of a JSON value whose objects map YAML keys in order.
void EmitYaml(const Json& value, int indent, std::string* out) {
  // The indent counts spaces, not levels: a nested object adds 4, and the keys of an object in a
  // list add 6.
  std::string pad(static_cast<size_t>(indent), ' ');
  for (const auto& [key, item] : value.items()) {
    *out += pad + YamlText(key) + ":";
    // An empty object or list is written inline as {} or []. With a bare "key:" and no lines below
    // it, a reader would see null.
    if (item.is_object()) {
      if (item.empty()) {
        *out += " {}\n";
        continue;
      }
      *out += "\n";
      EmitYaml(item, indent + 4, out);
    } else if (item.is_array()) {
      if (item.empty()) {
        *out += " []\n";
        continue;
      }
      *out += "\n";
      for (const auto& element : item) {
        if (element.is_object()) {
          // The element is rendered at indent + 6, the column where text after "    - " begins,
          // and then the first line's padding is cut off because the dash takes its place. With
          // indent 4, the dash sits after 8 spaces and all keys start after 10. An object element
          // needs at least one key, because substr() throws when the nested text is shorter than
          // the cut.
          std::string nested;
          EmitYaml(element, indent + 6, &nested);
          *out += pad + "    - " + nested.substr(static_cast<size_t>(indent) + 6);
        } else {
          *out +=
              pad + "    - " + (element.is_string() ? YamlText(element) : element.dump()) + "\n";
        }
      }
    } else {
      *out += " " + (item.is_string() ? YamlText(item) : item.dump()) + "\n";
    }
  }
}

// The LED configuration in the shape of the engine's LED configuration files, with the YAML
// keys; the JSON form uses the record's field names.
struct LedRecord {
  // Both members hold the same values with the same nesting and differ only in key names, so a
  // field added to one must be added to the other.
  Json yaml;
  Json json;
};

// Builds the YAML form first and derives the JSON form from it, so formatting such as hex widths
// is decided once. Switched-off parts keep their keys with empty text, which leaves the shape the
// same for each configuration.
LedRecord ConvertLedConf(const tvapi::LedConfig& led) {
  Json bdfs = Json::array();
  for (int i = 0; i < led.led_bdf_size(); ++i) {
    // A domain list shorter than the slot list reads the missing domains as 0.
    uint64_t domain = i < led.led_domain_size() ? led.led_domain(i) : 0;
    // The domain goes above the low 24 bits and the sum is printed with ten hex digits. Domain 1
    // with slot value 0x10000 gives 0x1000000 + 0x10000, printed as 0x0001010000. The domain is
    // held in 64 bits so that the shift does not lose its upper bits.
    bdfs.push_back(fmt::format("0x{:010x}", (domain << 24) + led.led_bdf(i)));
  }
  // Without use_conf_addr the three states are empty text, which differs from 0x00: that one means
  // addresses are in use and the state is 0 or absent from the map.
  auto state_entry = [&](const google::protobuf::Map<int32_t, uint32_t>& map) {
    if (!led.use_conf_addr()) return Json{{"off", ""}, {"on", ""}, {"blink", ""}};
    return Json{{"off", fmt::format("0x{:02x}", ValueAt(map, tvapi::LS_OFF))},
                {"on", fmt::format("0x{:02x}", ValueAt(map, tvapi::LS_ON))},
                {"blink", fmt::format("0x{:02x}", ValueAt(map, tvapi::LS_BLINK))}};
  };
  // Two cases look alike but differ: empty text means the configured patterns are not in use,
  // while "off" for both LEDs means they are in use and this pattern has no entry.
  auto pair_entry = [&](int key) {
    if (!led.use_conf_pattern()) return Json{{"pwr", ""}, {"attn", ""}};
    auto found = led.pattern().find(key);
    if (found == led.pattern().end()) return Json{{"pwr", "off"}, {"attn", "off"}};
    return Json{{"pwr", StateWord(found->second.pwr())}, {"attn", StateWord(found->second.attn())}};
  };
  // Maps the keys of special_pattern to names. Key 5 has no name, so it is listed as "unknown",
  // like other keys outside the table.
  static const std::map<int, std::string> kPatternNames = {{0, "normal"},   {1, "failure"},
                                                           {2, "rebuild"},  {3, "locate"},
                                                           {4, "hotspare"}, {6, "missing"}};
  // A sorted map, because the iteration order of a protobuf map is unspecified; filling the output
  // from it gives the names in the same order on each run.
  std::map<std::string, Json> special;
  for (const auto& [key, steps] : led.special_pattern()) {
    auto name = kPatternNames.find(key);
    Json list = Json::array();
    for (const auto& step : steps.pattern_steps()) {
      std::string type = step.type() == tvapi::LT_PWR    ? "pwr"
                         : step.type() == tvapi::LT_ATTN ? "attn"
                                                         : "unknown";
      // The order of the steps is kept as received.
      list.push_back({{"led_type", type}, {"stat", StateWord(step.stat())}, {"ms", step.ms()}});
    }
    special[name == kPatternNames.end() ? "unknown" : name->second] = list;
  }
  Json special_yaml = Json::object();
  for (const auto& [name, list] : special) special_yaml[name] = list;
  // The register block is not filled from the reply: both forms carry its keys with empty text.
  Json empty_reg = {{"addr", ""}, {"mask", ""}};
  LedRecord record;
  record.yaml = {{"auto_import", led.auto_import()},
                 {"vendor", led.vendor()},
                 {"product", led.product()},
                 {"enabled_cmd", led.enabled_cmd()},
                 {"init_all_led", led.init_all_led()},
                 {"slot_id_offset", led.slot_id_offset()},
                 {"use_conf_addr", led.use_conf_addr()},
                 {"use_conf_pattern", led.use_conf_pattern()},
                 {"led_bdf", bdfs},
                 {"led_reg", {{"pwr", empty_reg}, {"attn", empty_reg}}},
                 {"led_state",
                  {{"pwr", state_entry(led.pwr_state())}, {"attn", state_entry(led.attn_state())}}},
                 {"led_pattern",
                  {{"normal", pair_entry(tvapi::LP_NORMAL)},
                   {"failure", pair_entry(tvapi::LP_FAILURE)},
                   {"rebuild", pair_entry(tvapi::LP_REBUILD)},
                   {"locate", pair_entry(tvapi::LP_LOCATE)}}},
                 {"special_pattern", special_yaml}};
  // The JSON form: the same values under the record's field names.
  auto upper_pair = [](const Json& pair) {
    // Reading a const Json with operator[] does not insert, and a missing key is undefined
    // behaviour. The keys read here and in upper_state must therefore match those written by
    // pair_entry and state_entry, in their empty forms too.
    return Json{{"Pwr", pair["pwr"]}, {"Attn", pair["attn"]}};
  };
  auto upper_state = [](const Json& entry) {
    return Json{{"Off", entry["off"]}, {"On", entry["on"]}, {"Blink", entry["blink"]}};
  };
  Json special_json = Json::object();
  for (const auto& [name, list] : special) {
    Json steps = Json::array();
    for (const auto& step : list)
      steps.push_back({{"LedType", step["led_type"]}, {"Stat", step["stat"]}, {"Ms", step["ms"]}});
    special_json[name] = steps;
  }
  // A reference into the record, not a copy, so record.yaml has to be complete before this point
  // and must keep its keys while record.json is built from it.
  const Json& y = record.yaml;
  Json empty_reg_json = {{"Addr", ""}, {"Mask", ""}};
  record.json = {{"AutoImport", y["auto_import"]},
                 {"Vendor", y["vendor"]},
                 {"Product", y["product"]},
                 {"EnabledCmd", y["enabled_cmd"]},
                 {"InitAllLed", y["init_all_led"]},
                 {"SlotIdOffset", y["slot_id_offset"]},
                 {"UseConfAddr", y["use_conf_addr"]},
                 {"UseConfPattern", y["use_conf_pattern"]},
                 {"LedBdf", bdfs},
                 {"Reg", {{"Pwr", empty_reg_json}, {"Attn", empty_reg_json}}},
                 {"State",
                  {{"Pwr", upper_state(y["led_state"]["pwr"])},
                   {"Attn", upper_state(y["led_state"]["attn"])}}},
                 {"Pattern",
                  {{"Normal", upper_pair(y["led_pattern"]["normal"])},
                   {"Failure", upper_pair(y["led_pattern"]["failure"])},
                   {"Rebuild", upper_pair(y["led_pattern"]["rebuild"])},
                   {"Locate", upper_pair(y["led_pattern"]["locate"])}}},
                 {"SpecialPattern", special_json}};
  return record;
}

// The config name is checked before the client is requested, so a mistyped name is reported
// without a call to the engine. Both names share one RPC, and the request type decides which part
// of the reply is read.
Status RunDescribeConfig(Command& command, const Words& args) {
  std::string message = MinArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  tvapi::ConfigDescribeRequest request;
  if (args[0] == "led") {
    request.set_type(tvapi::CT_LED);
  } else if (args[0] == "sed") {
    request.set_type(tvapi::CT_SED);
  } else {
    return OutputFailure(command, NonExistError("Unknown config: " + args[0]));
  }
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  tvapi::ConfigDescribeReply reply;
  // The object returned by CallContext() is a temporary that lives until the end of this full
  // statement, which covers the whole blocking call. Taking the pointer out in a statement of its
  // own would leave it dangling.
  status = FromGrpc(client->Public().ConfigDescribe(CallContext().get(), request, &reply));
  if (!status.ok()) return OutputFailure(command, status);
  if (request.type() == tvapi::CT_LED) {
    LedRecord record = ConvertLedConf(reply.led_conf());
    // The callback writes the text form, while record.json is the structured result. It captures
    // the local record by reference, so it must not be kept beyond this call.
    OutputCommandResult(command, Status(), record.json, [&] {
      std::string yaml;
      EmitYaml(record.yaml, 0, &yaml);
      WriteStderr(yaml + "\n");
    });
    return Status();
  }
  const auto& guids = reply.sed_reply().guids();
  Json result = Json::object();
  // With no stored keys the JSON result is an empty object without "guids", while the text form
  // still reports a total of 0. Only the GUIDs are listed, not key values.
  if (!guids.empty()) result["guids"] = std::vector<std::string>(guids.begin(), guids.end());
  OutputCommandResult(command, Status(), result, [&] {
    std::string text = fmt::format("Totally {} SED keys.\n", guids.size());
    if (!guids.empty()) text += "Device GUIDs:\n";
    for (const auto& guid : guids) text += "    " + guid + "\n";
    WriteStdout(text);
  });
  return Status();
}

// The array index is the engine's mode number, so the order of the words matters: 3 gives "daily".
// The range test keeps a mode outside 0 to 5 from reading past the array and returns empty text
// for it.
std::string ScheduleModeText(int mode) {
  static const char* kModes[] = {"off", "continuously", "hourly", "daily", "weekly", "monthly"};
  return mode >= 0 && mode <= 5 ? kModes[mode] : "";
}

// A policy other than these two gives empty text, not an error.
std::string PolicyText(int policy) {
  return policy == tvapi::CCP_STOP_ON_ERROR ? "stop_on_error"
         : policy == tvapi::CCP_AUTO_FIX    ? "auto_fix"
                                            : "";
}

// Seconds since the epoch as local time of the machine running the command. 0 stands for "not set"
// and gives empty text; in a UTC zone 86400 gives "1970-01-02 00:00:00 +0000 UTC".
std::string TimeText(int64_t epoch) {
  if (epoch == 0) return "";
  std::time_t seconds = static_cast<std::time_t>(epoch);
  std::tm local{};
  localtime_r(&seconds, &local);
  // Date, time and offset take 26 characters with their spaces for a four-digit year, leaving 37
  // for the zone name and one for the terminating null.
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return text;
}

// Derives the state from the flag and the two times, as the record carries no state of its own.
// The abort flag is tested first, since an aborted check may have either time set and would
// otherwise read as pending, checking or completed.
std::string SubTaskStatus(const Json& sub) {
  if (sub["Aborted"].get<bool>()) return "Aborted";
  int64_t started = sub["StartedEpoch"], ended = sub["EndEpoch"];
  if (started == 0 && ended == 0) return "Pending";
  if (started > 0 && ended == 0) {
    // The position is turned into a double before the multiplication, so nothing is cut off or
    // overflows as an integer: CurPos 50 of EndPos 200 gives 25.00%.
    double progress = static_cast<double>(sub["CurPos"].get<uint64_t>()) * 100 /
                      static_cast<double>(sub["EndPos"].get<uint64_t>());
    return fmt::format("Checking (progress: {:.2f}%)", progress);
  }
  return "Completed";
}

Status RunDescribeCC(Command& command, const Words&) {
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  tvapi::CCDescribeReply reply;
  status = FromGrpc(client->Public().CCDescribe(CallContext().get(), {}, &reply));
  if (!status.ok()) return OutputFailure(command, status);
  // Stays null when the engine reports no task, and CurrentTask is then null in the JSON form.
  Json task = nullptr;
  for (const auto& [controller, cur] : reply.cur_tasks()) {
    Json subs = Json::array();
    for (const auto& sub : cur.sub_tasks()) {
      subs.push_back({{"DgId", sub.dg_id()},
                      {"CurPos", sub.cur_pos()},
                      {"EndPos", sub.end_pos()},
                      {"StartedEpoch", sub.started_epoch()},
                      {"EndEpoch", sub.end_epoch()},
                      {"Aborted", sub.aborted()}});
    }
    task = {{"Running", cur.running()},
            {"StartedEpoch", cur.started_epoch()},
            {"EndEpoch", cur.end_epoch()},
            {"Policy", static_cast<int>(cur.policy())},
            {"CurIdx", static_cast<uint32_t>(cur.cur_idx())},
            {"SubTasks", subs}};
  }
  std::vector<uint32_t> excluded(reply.excluded_dgs().begin(), reply.excluded_dgs().end());
  // Times go into the JSON form as raw epoch seconds; only the text form below runs them through
  // TimeText.
  Json result = {{"ScheduleMode", ScheduleModeText(reply.schedule_mode())},
                 {"ScheduleBaseTime", reply.schedule_base_epoch()},
                 {"ExcludedDgs", excluded},
                 {"Policy", PolicyText(reply.cc_policy())},
                 {"NextScheduleTime", reply.next_schedule_epoch()},
                 {"CurrentTask", task}};
  OutputCommandResult(command, Status(), result, [&] {
    std::string ids;
    // Joins the ids with single spaces, so 0 and 2 are shown as [0 2] and an empty list as [].
    for (uint32_t id : excluded) ids += (ids.empty() ? "" : " ") + std::to_string(id);
    auto line = [](const std::string& label, const std::string& value) {
      // Labels are padded to 20 columns; the empty "{:<20}" fields further down produce the same
      // indent for the lines of each group.
      return fmt::format("{:<20}{}\n", label, value);
    };
    std::string text = line("Schedule Mode:", result["ScheduleMode"]) +
                       line("Schedule Base:", TimeText(reply.schedule_base_epoch())) +
                       line("Excluded DGs:", "[" + ids + "]") + line("Policy:", result["Policy"]) +
                       line("Next Schedule:", TimeText(reply.next_schedule_epoch()));
    // The null test must come first: operator[] on a null Json would turn it into an object, and
    // get<bool>() on the new null entry throws. A task that is no longer running appears in the
    // JSON form only.
    if (!task.is_null() && task["Running"].get<bool>()) {
      text += line("Current Task:", std::to_string(task["SubTasks"].size()) + " DG(s)");
      for (const auto& sub : task["SubTasks"]) {
        text +=
            fmt::format("{:<20}-DG{}: {}\n", "", sub["DgId"].get<uint32_t>(), SubTaskStatus(sub));
        text += fmt::format("{:<20}\tStart Time: {}\n", "", TimeText(sub["StartedEpoch"]));
        text += fmt::format("{:<20}\tEnd Time: {}\n", "", TimeText(sub["EndEpoch"]));
      }
    }
    WriteStdout(text);
  });
  return Status();
}

}  // namespace

std::unique_ptr<Command> NewDescribeConfigCmd() {
  auto command = NewObjectCmd("config <config_name>", "Describe config information");
  command->example =
      "  # Describe LED config\n    tolvactl describe config led\n"
      "  # Describe SED key\n    tolvactl describe config sed\n";
  command->run = RunDescribeConfig;
  return command;
}

std::unique_ptr<Command> NewDescribeCCCmd() {
  auto command = NewObjectCmd("consistency_check", "Describe consistency check information");
  command->example = "  # Describe consistency check information\n    tolvactl describe cc";
  command->run = RunDescribeCC;
  return command;
}

}  // namespace tolvactl

/*
 * Turns host records into other forms: report text into an architecture value, a GPU record into
 * log text, partition tables into JSON. The conversions share no mutable state; the architecture
 * table is built once, on first use. A partition table's JSON takes in its entries through
 * PartitionForm's own to_json.
 */
#include "mgr/internal/host/host_types.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tolvamgr::host {
namespace {

// An absent value stays unquoted even when with_type is set, which tells it apart from a present
// string of the same text.
std::string Optional(const std::optional<std::string>& v, bool with_type) {
  if (!v) return "<nil>";
  return with_type ? "\"" + *v + "\"" : *v;
}

}  // namespace

GPUArchT ArchFromText(const std::string& text) {
  static const std::map<std::string, GPUArchT> kArchs = {
      {"kepler", Kepler},       {"maxwell", Maxwell},
      {"pascal", Pascal},       {"volta", Volta},
      {"turing", Turing},       {"ampere", Ampere},
      {"hopper", Hopper},       {"ada lovelace", AdaLovelace},
      {"blackwell", Blackwell}, {"t23x", T23X},
      {"orin", Orin},
  };
  std::string lower = text;
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The whole text must match: "Ampere" becomes "ampere" and gives 7, but a trailing blank gives
  // UnknownArch.
  auto it = kArchs.find(lower);
  return it == kArchs.end() ? UnknownArch : it->second;
}

std::string GPUInfo::Format(bool with_names, bool with_type) const {
  auto field = [&](const char* name, const std::string& value) {
    return with_names ? std::string(name) + ":" + value : value;
  };
  auto text = [&](const std::string& v) { return with_type ? "\"" + v + "\"" : v; };
  std::string out = with_type ? "host.GPUInfo{" : "{";
  const char* sep = with_type ? ", " : " ";
  out += field("Model", text(Model)) + sep;
  out += field("Series", text(Series)) + sep;
  out += field("Uuid", Optional(Uuid, with_type)) + sep;
  out += field("Serial", Optional(Serial, with_type)) + sep;
  // Printed as a number: Hopper gives 9, UnknownArch 4294967295.
  out += field("Arch", std::to_string(static_cast<uint32_t>(Arch)));
  return out + "}";
}

void to_json(nlohmann::json& j, const PartitionForm& p) {
  j = {{"node", p.Node}, {"start", p.Start}, {"size", p.Size}, {"type", p.Type}, {"uuid", p.Uuid}};
}

void to_json(nlohmann::json& j, const PartitionTableForm& t) {
  j = {{"partitiontable",
        {{"label", t.Label},
         {"id", t.Id},
         {"device", t.Device},
         {"unit", t.Unit},
         {"firstlba", t.FirstLBA},
         {"lastlba", t.LastLBA},
         {"partitions", t.Partitions}}}};
}

}  // namespace tolvamgr::host

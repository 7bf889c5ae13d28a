// Built-in answers of the simulated management controller (see bmc.h).

#include "sim/win32/bmc.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::win32 {
namespace {

using nlohmann::json;

// A missing or non-integer field reads as 0, so a request without a network function is handled as
// netfn 0 and not rejected.
int Number(const json& in, const char* name) {
  auto it = in.find(name);
  return it != in.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// An element that is no integer becomes 0 and is not dropped, so the bytes after it keep the
// positions DriveRequest reads them from.
std::vector<int> Bytes(const json& in, const char* name) {
  std::vector<int> bytes;
  auto it = in.find(name);
  if (it == in.end() || !it->is_array()) return bytes;
  for (const json& b : *it) bytes.push_back(b.is_number_integer() ? b.get<int>() & 0xFF : 0);
  return bytes;
}

// Lower case and padded to two digits, so override keys must be spelled the same way: "30:d5"
// matches, "30:D5" does not.
std::string Hex2(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value & 0xFF);
  return text;
}

// The PCI function named by the bay/slot request's last two data bytes.
std::string FunctionText(int bus, int devfn) {
  // devfn holds the device number above its low three bits and the function in them: bus 0x41 with
  // devfn 0x0A gives "0000:41:01.2".
  char text[16];
  std::snprintf(text, sizeof text, "0000:%02x:%02x.%d", bus & 0xFF, (devfn >> 3) & 0x1F, devfn & 7);
  return text;
}

struct Answer {
  int ccode = 0;
  std::vector<int> data;
};

// Get System Info, parameter 0xDD selector 2: the generation at byte 10.
Answer SystemInfo(const json& bmc) {
  Answer a;
  a.data.assign(16, 0);
  // The default applies only when the key is absent; a generation that is present but no integer
  // answers 0.
  a.data[10] = bmc.contains("generation") ? Number(bmc, "generation") : 0x30;
  return a;
}

// The first data byte picks the action: 0x01 looks up a bay and slot, 0x00 stores a drive state
// and answers with no data.
Answer DriveRequest(const json& bmc, const std::vector<int>& data, json& states) {
  Answer a;
  if (!data.empty() && data[0] == 0x01 && data.size() >= 8) {
    a.data.assign(9, 0);
    // Both bytes stay 0xFF when the function is not listed or its entry is not a pair.
    a.data[7] = a.data[8] = 0xFF;
    auto bays = bmc.find("drive_bays");
    if (bays != bmc.end()) {
      auto bay = bays->find(FunctionText(data[6], data[7]));
      if (bay != bays->end() && bay->is_array() && bay->size() == 2) {
        a.data[7] = (*bay)[0].get<int>();
        a.data[8] = (*bay)[1].get<int>();
      }
    }
  } else if (!data.empty() && data[0] == 0x00 && data.size() >= 12) {
    // The state word comes low byte first: 0x34 then 0x12 stores 0x1234. The key is in decimal,
    // and a later request for the same bay and slot replaces the word.
    states[std::to_string(data[8]) + ":" + std::to_string(data[9])] = data[10] | (data[11] << 8);
  } else {
    a.ccode = 0xC7;  // request data length invalid
  }
  return a;
}

}  // namespace

json BmcRequestResponse(const json& in) {
  int netfn = Number(in, "NetworkFunction");
  int cmd = Number(in, "Command");
  std::vector<int> data = Bytes(in, "RequestData");
  json out;
  Machine::Current().Update([&](json& state) {
    json& bmc = state["bmc"];
    if (!bmc.is_object()) bmc = json::object();
    bmc["received"].push_back({{"netfn", netfn},
                               {"cmd", cmd},
                               {"lun", Number(in, "Lun")},
                               {"sa", Number(in, "ResponderAddress")},
                               {"data", data}});
    Answer a;
    if (netfn == 0x06 && cmd == 0x59) {
      a = SystemInfo(bmc);
    } else if (netfn == 0x30 && cmd == 0xD5) {
      // Indexing creates "drive_states" as null even for a lookup; the first store turns it into
      // an object.
      a = DriveRequest(bmc, data, bmc["drive_states"]);
    }
    int size = static_cast<int>(a.data.size()) + 1;
    // Overrides apply after the built-in handler has run, so a drive state is stored even when the
    // answer is overridden. A request with no built-in handler gets code 0 and no data unless one
    // is given here.
    auto answers = bmc.find("answers");
    if (answers != bmc.end()) {
      auto over = answers->find(Hex2(netfn) + ":" + Hex2(cmd));
      if (over != answers->end()) {
        if (over->contains("ccode")) a.ccode = Number(*over, "ccode");
        if (over->contains("data")) a.data = Bytes(*over, "data");
        // The extra one counts the completion code that leads the response, so four data bytes
        // report 5. An explicit size is reported as given and changes nothing in the data.
        size = over->contains("size") ? Number(*over, "size") : static_cast<int>(a.data.size()) + 1;
      }
    }
    std::vector<int> response{a.ccode};
    response.insert(response.end(), a.data.begin(), a.data.end());
    out = {{"CompletionCode", a.ccode}, {"ResponseDataSize", size}, {"ResponseData", response}};
    return true;
  });
  return out;
}

}  // namespace sim::win32

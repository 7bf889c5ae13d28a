// The GPU vendor's report program as the simulated machine answers it: the "-q" report of
// the machine's GPUs. In fixture mode, when machine.json has an "nvidia_smi" section,
//
//   "nvidia_smi": {"stdout": "<text>", "stderr": "<text>", "exit_code": n}
//
// it prints those texts as they stand and ends with that code, so tests can hand the
// system any report, malformed ones included. Install it where the system looks for the
// program (C:\Windows\System32 of the machine, or a folder of PATH).

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"

namespace {

using nlohmann::json;

void Line(const std::string& key, const std::string& value, int indent = 4) {
  std::printf("%*s%-*s: %s\n", indent, "", 38 - indent, key.c_str(), value.c_str());
}

// The report of the machine's GPUs, with the lines the system reads and a few around them.
void Report(const json& state) {
  const json gpus = state.value("gpus", json::array());
  std::printf("\n==============NVSMI LOG==============\n\n");
  std::printf("%-38s: %s\n", "Driver Version", "550.00");
  std::printf("%-38s: %s\n\n", "CUDA Version", "12.4");
  std::printf("%-38s: %zu\n", "Attached GPUs", gpus.size());
  for (const json& gpu : gpus) {
    std::string pci = gpu.value("pci", "0000:00:00.0");
    std::printf("GPU 0000%s\n", pci.c_str());
    Line("Product Name", gpu.value("name", "Simulated GPU"));
    Line("Product Brand", gpu.value("brand", "Simulated"));
    Line("Product Architecture", gpu.value("architecture", "Ampere"));
    Line("Display Mode", "Disabled");
    Line("Serial Number", gpu.value("serial", "N/A"));
    Line("GPU UUID", gpu.value("uuid", "N/A"));
    Line("Minor Number", std::to_string(gpu.value("index", 0)));
    std::printf("    PCI\n");
    Line("Bus Id", "0000" + pci, 8);
    std::printf("\n");
  }
}

}  // namespace

int main() {
  auto state = sim::Machine::Current().State();
  auto fixture = state->find("nvidia_smi");
  if (fixture != state->end() && fixture->is_object()) {
    std::fputs(fixture->value("stdout", "").c_str(), stdout);
    std::fputs(fixture->value("stderr", "").c_str(), stderr);
    return fixture->value("exit_code", 0);
  }
  Report(*state);
  return 0;
}

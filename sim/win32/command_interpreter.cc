// _wsystem: recorded, never run.

#include <process.h>
#include <windows.h>

#include "sim/machine/machine.h"
#include "sim/win32/text.h"

int _wsystem(const wchar_t* command) {
  sim::Machine& machine = sim::Machine::Current();
  if (!command) return 1;  // a command interpreter is "available"
  std::string line = sim::win32::Narrow(command);
  machine.Update([&](nlohmann::json& state) {
    state["command_lines"].push_back(line);
    return true;
  });
  // The command is recorded before faults are looked up, so one that is made to fail still shows
  // in "command_lines". The fault's error becomes the return value.
  if (auto fault = machine.TakeFault("_wsystem", {line})) return static_cast<int>(fault->error);
  return 0;
}

// tolvamgr: parses its command line and carries out the one command given.
#include <windows.h>

#include <string>
#include <vector>

#include "mgr/cmd/command_tree.h"
#include "mgr/cmd/command_wrapper.h"
#include "mgr/cmd/commands.h"
#include "mgr/cmd/console.h"

namespace {

std::string Utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The size counts the closing NUL because the length is passed as -1: 0 means failure, 1 an
  // empty argument, and "ab" gives 3, cut back to 2 below.
  if (size <= 1) return "";
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace tolvamgr::cmd;
  SetBinaryStdout();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i]));
  ParseOutcome outcome = Parse(TolvaMgrCommands(), args);
  // Exit does not return, so the help and error cases cannot fall into the next one. Exit(-1)
  // reaches the system as the unsigned code 4294967295.
  switch (outcome.kind) {
    case ParseOutcome::Kind::kHelp:
      Print(outcome.text);
      Exit(0);
    case ParseOutcome::Kind::kError:
      Print(outcome.text);
      Exit(-1);
    case ParseOutcome::Kind::kRun:
      break;
  }
  commandWrapper([&] { RunCommand(outcome.command); });
}

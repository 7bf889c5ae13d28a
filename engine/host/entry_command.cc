/*
 * Turns the argument words into an action, a port and, for a refusal, an error text. It only
 * parses: nothing is printed or started here, which lets tests call it directly. The result starts
 * as a dispatcher run on the default port, and each recognised word changes just what it needs.
 */
#include "engine/host/entry_command.h"

#include <cwctype>
#include <string_view>

#include "engine/host/run_state.h"

namespace tolva {
namespace {

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// A port word: decimal digits only, 1 to 65535.
bool ParsePort(std::wstring_view word, int* port) {
  // Five digits are enough for 65535 and keep the value at 99999 or less, so the sum below cannot
  // overflow. Leading zeros count towards the length: 00080 gives 80, 000080 is refused.
  if (word.empty() || word.size() > 5) return false;
  int value = 0;
  for (wchar_t c : word) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + (c - L'0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

std::string Narrow(std::wstring_view word) {
  std::string out;
  // Characters outside printable ASCII become question marks, so the error text stays plain ASCII.
  for (wchar_t c : word) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

EntryCommand ParseEntryCommand(int argc, const wchar_t* const* argv) {
  EntryCommand command;
  command.port = kDefaultGrpcPort;
  if (argc < 2) return command;
  std::wstring_view first = argv[1];
  if (EqualsNoCase(first, L"install")) {
    command.action = EntryCommand::Action::kInstall;
  } else if (EqualsNoCase(first, L"uninstall")) {
    command.action = EntryCommand::Action::kUninstall;
  } else if (EqualsNoCase(first, L"-v")) {
    command.action = EntryCommand::Action::kVersion;
  } else if (EqualsNoCase(first, L"debug")) {
    command.action = EntryCommand::Action::kConsole;
  } else if (EqualsNoCase(first, L"-p") && argc >= 3) {
    if (!ParsePort(argv[2], &command.port)) {
      command.action = EntryCommand::Action::kRefused;
      command.port = kDefaultGrpcPort;
      command.error = "Invalid port \"" + Narrow(argv[2]) + "\": expected a number from 1 to 65535";
      return command;
    }
    if (argc >= 4 && EqualsNoCase(argv[3], L"debug"))
      command.action = EntryCommand::Action::kConsole;
  }
  // A lone -p or an unknown word matches no branch and arrives here with the defaults intact.
  return command;
}

}  // namespace tolva

/*
 * Checks the command-line parser with a table of argument lists and the action and port each must
 * give, then checks the exact refusal text once. Refused rows expect port 50056, the same as rows
 * without a port word, so a bad word must not leave a partly parsed number behind.
 */
#include "engine/host/entry_command.h"

#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolva {
namespace {

using Action = EntryCommand::Action;

struct Case {
  std::vector<const wchar_t*> args;  // after the program name
  Action action;
  int port;
};

TEST(EntryCommandTest, DispatchOnTheFirstArgument) {
  const Case cases[] = {
      {{}, Action::kDispatcher, 50056},
      {{L"install"}, Action::kInstall, 50056},
      {{L"INSTALL"}, Action::kInstall, 50056},
      {{L"UnInstall"}, Action::kUninstall, 50056},
      {{L"-V"}, Action::kVersion, 50056},
      {{L"debug"}, Action::kConsole, 50056},
      {{L"debug", L"-p", L"50100"}, Action::kConsole, 50056},  // further words ignored
      {{L"-p", L"50100"}, Action::kDispatcher, 50100},
      {{L"-P", L"1"}, Action::kDispatcher, 1},
      {{L"-p", L"65535", L"DEBUG"}, Action::kConsole, 65535},
      {{L"-p", L"50100", L"other"}, Action::kDispatcher, 50100},
      {{L"-p"}, Action::kDispatcher, 50056},  // no port word: the default
      {{L"anything"}, Action::kDispatcher, 50056},
      {{L"-p", L"0"}, Action::kRefused, 50056},
      {{L"-p", L"65536"}, Action::kRefused, 50056},
      {{L"-p", L"port"}, Action::kRefused, 50056},
      {{L"-p", L"501x"}, Action::kRefused, 50056},
      {{L"-p", L"-5"}, Action::kRefused, 50056},
      {{L"-p", L""}, Action::kRefused, 50056},
      {{L"-p", L"9999999999"}, Action::kRefused, 50056},
  };
  for (const Case& c : cases) {
    // The program name fills argv[0], so a row's first word lands in argv[1]; the empty row gives
    // argc 1.
    std::vector<const wchar_t*> argv = {L"tolva_server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EntryCommand command = ParseEntryCommand(static_cast<int>(argv.size()), argv.data());
    std::string words;
    // The words only label a failed row. Copying wide characters to char loses nothing here
    // because the table is all ASCII.
    for (const wchar_t* a : c.args) words += " " + std::string(a, a + std::wcslen(a));
    EXPECT_EQ(command.action, c.action) << words;
    EXPECT_EQ(command.port, c.port) << words;
    // An error text must be present exactly when the action is a refusal.
    EXPECT_EQ(command.error.empty(), c.action != Action::kRefused) << words;
  }
}

// The table test sees only whether an error is present; this one pins its wording, with the
// offending word in quotes.
TEST(EntryCommandTest, RefusalNamesTheWord) {
  const wchar_t* argv[] = {L"tolva_server", L"-p", L"abc"};
  EXPECT_EQ(ParseEntryCommand(3, argv).error,
            "Invalid port \"abc\": expected a number from 1 to 65535");
}

}  // namespace
}  // namespace tolva

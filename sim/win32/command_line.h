// Splitting of Windows command lines, the way a process's C runtime and the
// process loader read them.

#ifndef TOLVA_SIM_WIN32_COMMAND_LINE_H_
#define TOLVA_SIM_WIN32_COMMAND_LINE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::win32 {

// Splits a command line into arguments by the C runtime's rules: blanks and
// tabs separate arguments; quotes group; 2n backslashes before a quote give n
// backslashes and the quote toggles grouping; 2n+1 give n and a literal quote;
// inside a group a doubled quote is a literal quote. The first argument (the
// program) is read plainly: up to the closing quote, or up to the first blank.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);

// Where the program of a command line ends and its arguments begin.
struct ProgramSplit {
  std::wstring program;  // without quotes
  std::wstring rest;     // the text after the program, leading blanks removed
};

// Finds the program of a command line as the process loader does: a quoted
// first token is the program; an unquoted one may contain blanks, so the
// prefixes ending at each blank are tried in turn and the first for which
// `exists` answers true is taken ("C:\Program Files\x.exe -p 1" first tries
// "C:\Program"). Without a match the first blank-delimited token is returned.
ProgramSplit SplitProgram(std::wstring_view command_line,
                          const std::function<bool(const std::wstring&)>& exists);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_COMMAND_LINE_H_

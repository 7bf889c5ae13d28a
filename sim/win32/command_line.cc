/*
 * Takes command lines apart in two independent ways. SplitCommandLine breaks a whole line into
 * arguments by quote and backslash rules, while SplitProgram only parts the program from the rest,
 * which it returns unparsed. For an unquoted program path with blanks, SplitProgram asks the
 * caller's callback which candidate exists. In both, a quote that is never closed runs to the end
 * of the text.
 */
#include "sim/win32/command_line.h"

namespace sim::win32 {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

size_t SkipBlanks(std::wstring_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view s) {
  std::vector<std::wstring> args;
  size_t i = SkipBlanks(s, 0);
  if (i == s.size()) return args;

  // The program name knows no escapes.
  std::wstring program;
  // Text right after the closing quote still belongs to the program: "a b"c gives a bc.
  if (s[i] == L'"') {
    size_t end = s.find(L'"', i + 1);
    if (end == std::wstring_view::npos) end = s.size();
    program.assign(s.substr(i + 1, end - i - 1));
    i = end < s.size() ? end + 1 : end;
  }
  while (i < s.size() && !IsBlank(s[i])) program.push_back(s[i++]);
  args.push_back(std::move(program));

  for (;;) {
    i = SkipBlanks(s, i);
    if (i == s.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < s.size() && (quoted || !IsBlank(s[i]))) {
      if (s[i] == L'\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == L'\\') ++n, ++i;
        // Backslashes are special only before a quote. Three and a quote give one backslash and a
        // literal quote; two and a quote give one backslash, and the quote then opens or closes
        // quoting.
        if (i < s.size() && s[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) {
            arg.push_back(L'"');
            ++i;
          }
          // An even count leaves the quote to the next round.
        } else {
          arg.append(n, L'\\');
        }
      } else if (s[i] == L'"') {
        // A doubled quote inside quotes adds one quote and quoting goes on: "a""b" gives a"b.
        if (quoted && i + 1 < s.size() && s[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(s[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

ProgramSplit SplitProgram(std::wstring_view s,
                          const std::function<bool(const std::wstring&)>& exists) {
  size_t start = SkipBlanks(s, 0);
  if (start < s.size() && s[start] == L'"') {
    size_t end = s.find(L'"', start + 1);
    if (end == std::wstring_view::npos) end = s.size();
    std::wstring program(s.substr(start + 1, end - start - 1));
    size_t rest = SkipBlanks(s, end < s.size() ? end + 1 : end);
    return {std::move(program), std::wstring(s.substr(rest))};
  }
  size_t first_end = start;
  while (first_end < s.size() && !IsBlank(s[first_end])) ++first_end;
  // Tries ever longer candidates, each ending at a blank or the end: C:\My App\run.exe -x tries
  // C:\My, then C:\My App\run.exe. The shortest that exists wins.
  for (size_t end = first_end;;) {
    std::wstring candidate(s.substr(start, end - start));
    if (exists(candidate)) {
      return {std::move(candidate), std::wstring(s.substr(SkipBlanks(s, end)))};
    }
    if (end == s.size()) break;
    end = SkipBlanks(s, end);
    while (end < s.size() && !IsBlank(s[end])) ++end;
  }
  // When no candidate exists, the first word is taken as the program.
  return {std::wstring(s.substr(start, first_end - start)),
          std::wstring(s.substr(SkipBlanks(s, first_end)))};
}

}  // namespace sim::win32

/*
 * Checks the two command line readers against fixed text. One test runs a table of lines through
 * SplitCommandLine and compares the whole argument list, so a missing or extra argument fails as
 * well as a wrong one. The other gives SplitProgram an `exists` that knows a single path, so the
 * result does not depend on files of the host.
 */
#include "sim/win32/command_line.h"

#include <gtest/gtest.h>

namespace sim::win32 {
namespace {

TEST(CommandLineTest, SplitsAsTheCRuntime) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  };
  const Case cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"  prog\t a  ", {L"prog", L"a"}},
      {L"\"C:\\Program Files\\x.exe\" -p 50100", {L"C:\\Program Files\\x.exe", L"-p", L"50100"}},
      {L"C:\\Program Files\\x.exe install", {L"C:\\Program", L"Files\\x.exe", L"install"}},
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},      // 3 backslashes + quote: \ and "
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},  // 2 backslashes + quote: \ and the group ends
      {L"p a\\b\\\\c", {L"p", L"a\\b\\\\c"}},    // backslashes without a quote stay
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},        // doubled quote inside a group
      {L"p \"\"", {L"p", L""}},
      {L"\"C:\\a\\\" b", {L"C:\\a\\", L"b"}},    // the program knows no escapes
  };
  for (const auto& c : cases) {
    // A failure also prints the line's length, which helps to find its row in the table.
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << std::wstring(c.line).size();
  }
}

TEST(CommandLineTest, UnquotedProgramWithBlanksIsFoundByPrefixes) {
  // Only the full path answers true, so the prefix "C:\Program" must be passed over before the one
  // ending at the blank before "-p" is taken.
  auto exists = [](const std::wstring& p) { return p == L"C:\\Program Files\\Q\\s.exe"; };
  ProgramSplit split = SplitProgram(L"C:\\Program Files\\Q\\s.exe -p 1", exists);
  EXPECT_EQ(split.program, L"C:\\Program Files\\Q\\s.exe");
  EXPECT_EQ(split.rest, L"-p 1");

  split = SplitProgram(L"\"C:\\Program Files\\Q\\s.exe\"  debug", exists);
  EXPECT_EQ(split.program, L"C:\\Program Files\\Q\\s.exe");
  EXPECT_EQ(split.rest, L"debug");

  // No prefix exists here, so the result comes from the fallback to the first token.
  split = SplitProgram(L"C:\\Nowhere\\x.exe arg", exists);
  EXPECT_EQ(split.program, L"C:\\Nowhere\\x.exe");
  EXPECT_EQ(split.rest, L"arg");
}

}  // namespace
}  // namespace sim::win32

// The command grammar over a small tree: flag forms, value checks, help and the errors.

#include "mgr/cmd/command_line.h"

#include <gtest/gtest.h>

#include "mgr/cmd/command_tree.h"

namespace tolvamgr::cmd {
namespace {

using Kind = FlagSpec::Kind;

// One leaf with a flag of each kind, of which just --text is required, so a case can leave out the
// rest. It sits under a group to give a path of two words, while the hidden command hangs directly
// on the root.
CommandSpec Tree() {
  CommandSpec hidden{"secret", "", true, {}, {}};
  CommandSpec leaf{"leaf",
                   "a leaf",
                   false,
                   {{'t', "text", Kind::kText, true, "", {}},
                    {'n', "number", Kind::kInt, false, "", {}},
                    {'q', "quiet", Kind::kSwitch, false, "", {}},
                    {'c', "choice", Kind::kChoice, false, "", {"one", "two"}}},
                   {}};
  return CommandSpec{"prog",
                     "the program",
                     false,
                     {},
                     {CommandSpec{"group", "a group", false, {}, {leaf}}, hidden}};
}

TEST(CommandLineTest, FlagFormsAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    int64_t number;
    bool quiet;
  };
  // --text=x=y is split at its first equals sign, so the rest of the word is the value. --text=
  // gives an empty value, which counts as given and satisfies the required flag. A repeated flag
  // keeps its last value.
  const Case cases[] = {
      {{"group", "leaf", "-t", "a b"}, "a b", 0, false},
      {{"group", "leaf", "-tvalue"}, "value", 0, false},
      {{"group", "leaf", "--text=x=y", "--number", "-12"}, "x=y", -12, false},
      // A value that looks like a flag is still the value of the flag before it.
      {{"group", "leaf", "--text", "-h", "-q", "-n", "+7"}, "-h", 7, true},
      {{"group", "leaf", "--text="}, "", 0, false},
      {{"group", "leaf", "-t", "first", "-t", "last"}, "last", 0, false},
  };
  for (const Case& c : cases) {
    ParseOutcome outcome = Parse(Tree(), c.args);
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::kRun) << outcome.text;
    EXPECT_EQ(outcome.command.path, "group leaf");
    EXPECT_EQ(outcome.command.Text("text"), c.text);
    // Rows without --number expect 0, so Int has to answer for an absent flag instead of failing.
    EXPECT_EQ(outcome.command.Int("number"), c.number);
    EXPECT_EQ(outcome.command.Has("quiet"), c.quiet);
  }
}

TEST(CommandLineTest, ErrorsEndTheUsageWithTheMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 9223372036854775808 is 2 to the power 63, one more than the largest int64_t. Value errors call
  // a flag by its long name even where the short one was typed. A flag is looked up on the command
  // reached so far: -t before group is tried on the root, which has no flags, and is unknown
  // there.
  const Case cases[] = {
      {{}, "[sub]Command required"},
      {{"group"}, "[sub]Command required"},
      {{"group", "leaf"}, "missing flags: --text=STRING"},
      {{"group", "leaf", "-t"}, "--text: expected STRING value but got EOL"},
      {{"group", "leaf", "-t", "x", "-n", "9223372036854775808"},
       "--number: expected a valid 64 bit int but got \"9223372036854775808\""},
      {{"group", "leaf", "-t", "x", "-n", "1.5"},
       "--number: expected a valid 64 bit int but got \"1.5\""},
      {{"group", "leaf", "-t", "x", "-c", "ONE"},
       "--choice must be one of \"one\",\"two\" but got \"ONE\""},
      {{"group", "leaf", "-t", "x", "--quiet=yes"}, "--quiet: unexpected value"},
      {{"group", "leaf", "-t", "x", "-qz"}, "unknown flag -qz"},
      {{"-t", "x", "group", "leaf"}, "unknown flag -t"},
      {{"group", "leaf", "-t", "x", "more"}, "unexpected argument more"},
  };
  for (const Case& c : cases) {
    ParseOutcome outcome = Parse(Tree(), c.args);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kError) << c.message;
    const std::string end = "prog: error: " + c.message;
    // Without this guard a text shorter than the message would make the subtraction below wrap
    // around, and substr would throw.
    ASSERT_GE(outcome.text.size(), end.size());
    EXPECT_EQ(outcome.text.substr(outcome.text.size() - end.size()), end);
    EXPECT_EQ(outcome.text.rfind("Usage: prog", 0), 0u);
  }
}

TEST(CommandLineTest, HelpShowsTheCommandReachedAndHiddenCommandsStillRun) {
  // Help ends the parse at once: the word group after it is not taken, so the root's help appears.
  ParseOutcome top = Parse(Tree(), {"--help", "group"});
  EXPECT_EQ(top.kind, ParseOutcome::Kind::kHelp);
  EXPECT_EQ(top.text.rfind("Usage: prog <command>\n", 0), 0u);
  EXPECT_NE(top.text.find("group leaf --text=STRING\n    a leaf\n"), std::string::npos);
  EXPECT_EQ(top.text.find("secret"), std::string::npos);
  ParseOutcome leaf = Parse(Tree(), {"group", "leaf", "-h"});
  EXPECT_EQ(leaf.kind, ParseOutcome::Kind::kHelp);
  EXPECT_EQ(leaf.text.rfind("Usage: prog group leaf --text=STRING [flags]\n", 0), 0u);
  EXPECT_NE(leaf.text.find("-c, --choice=ENUM"), std::string::npos);
  EXPECT_EQ(Parse(Tree(), {"secret"}).command.path, "secret");
}

TEST(CommandLineTest, TheSeverityChoicesAreTheLowerCaseNamesInOrder) {
  // The real tree is used here, since its choices are derived from the severity enum and not from
  // a list written in the grammar.
  CommandSpec app = TolvaMgrCommands();
  ParseOutcome outcome = Parse(app, {"set", "admin", "notification", "severity", "-h"});
  EXPECT_NE(outcome.text.find("(one of info, warning, error, critical, fatal)"), std::string::npos);
  EXPECT_EQ(Parse(app, {"set", "admin", "notification", "severity", "-s", "critical"}).kind,
            ParseOutcome::Kind::kRun);
}

}  // namespace
}  // namespace tolvamgr::cmd

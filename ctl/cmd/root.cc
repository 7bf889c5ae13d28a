/*
 * Assembles the command tree and carries one command line through it. The program's main builds
 * the root, lets CheckFirstArg turn away an unknown first word, and only then calls Execute, which
 * hands the remaining words to ExecuteTree and turns the resulting Status into the exit number.
 * The root supplies what its verbs share: the global flags, the start hook that applies them and
 * the flag error hook. Shell completion takes a side path: the hidden request verb resolves
 * another command's words and prints candidates without running that command.
 */
#include "ctl/cmd/root.h"

#include <cstdio>

#include <windows.h>

#include "ctl/common/args.h"
#include "ctl/subcmd/create/create.h"
#include "ctl/subcmd/delete/delete.h"
#include "ctl/subcmd/describe/describe.h"
#include "ctl/subcmd/edit/edit.h"
#include "ctl/subcmd/icreate/icreate.h"
#include "ctl/subcmd/list/list.h"
#include "ctl/subcmd/replace/replace.h"
#include "ctl/subcmd/restore/restore.h"
#include "ctl/subcmd/set/set.h"
#include "ctl/subcmd/start/start.h"
#include "ctl/subcmd/stop/stop.h"
#include "ctl/subcmd/update/update.h"
#include "ctl/subcmd/version/version.h"
#include "ctl/tvlog/logger.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

constexpr char kRootLongHelp[] =
    "Welcome to Quorvex Management Tool\n"
    "Example of creating a RAID5 virtual drive from 3 NVMe drive:\n"
    "\n"
    "  # Create physical drives from each NVMe drive:\n"
    "    tolvactl icreate pd\n"
    "\n"
    "  # Create a RAID5 drive group:\n"
    "    tolvactl create dg RAID5 0-2\n"
    "\n"
    "  # Create virtual drive on drive group:\n"
    "    tolvactl create vd 0\n"
    "\n"
    "  # List virtual drive information to find the corresponding device path:\n"
    "    tolvactl list vd";

constexpr char kCompletionLongHelp[] =
    "Generate the completion script of tolvactl for the given shell.\n"
    "\n"
    "Bash:\n"
    "  # Load into the running shell:\n"
    "  $ source <(tolvactl completion bash)\n"
    "  # Load for every new shell:\n"
    "  $ tolvactl completion bash > /etc/bash_completion.d/tolvactl\n"
    "\n"
    "Zsh:\n"
    "  # Load into the running shell:\n"
    "  $ source <(tolvactl completion zsh)\n"
    "  # Load for every new shell (a folder of $fpath):\n"
    "  $ tolvactl completion zsh > \"${fpath[1]}/_tolvactl\"\n"
    "\n"
    "Fish:\n"
    "  # Load into the running shell:\n"
    "  $ tolvactl completion fish | source\n"
    "  # Load for every new shell:\n"
    "  $ tolvactl completion fish > ~/.config/fish/completions/tolvactl.fish";

// The first word gets no space before it: {tolvactl, list, pd} gives "tolvactl list pd". Quoting
// is not restored, so an argument that held a space reads as two words in the log.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

// Runs before every command's work: log thresholds, the command line in the log file, the port.
Status RootStartHook(const std::vector<std::string>& argv, Command& command) {
  // Thresholds come first so that the line logged next is already judged by them.
  tvlog::SetThresholds(command.BoolFlag("verbosity"), kBuildMode);
  tvlog::FileInfof(JoinWords(argv));
  // A bad port ends the process here instead of returning a Status, so Execute never sees it and
  // the exit status is 1. ExitProcess skips the normal C++ exit path, hence the flushes before it.
  if (!SetPort(command.Int32Flag("daemon-port")).ok()) {
    PrintGeneralError(command, "Invalid TOLVA daemon port");
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(1);
  }
  return Status();
}

// The integer reader's complaint about a flag the command defines is cut before its first
// colon; every other message passes whole. The command ends with status 3 and its usage.
Status FlagParseError(Command& command, const Status& error) {
  std::string message = error.message();
  const std::string kInvalid = "invalid argument \"";
  // Searching backwards from position 0 tests only for a prefix. In a message such as: invalid
  // argument "x" for "--size" flag: bad number, the name is taken from after the dashes to the
  // next quote, giving size. If that is an int32 flag the command owns, the text ends at the word
  // flag.
  if (message.rfind(kInvalid, 0) == 0) {
    size_t name_start = message.find("--");
    size_t name_end = message.find('"', name_start);
    std::string name = name_start == std::string::npos
                           ? ""
                           : message.substr(name_start + 2, name_end - name_start - 2);
    const Flag* flag = command.FindFlag(name);
    if (flag != nullptr && flag->kind == FlagKind::kInt32 && command.OwnsFlag(name)) {
      message = message.substr(0, message.find(':'));
    }
  }
  OutputCommandResult(command, Status::Plain(message));
  return SyntaxError(message);
}

std::unique_ptr<Command> NewCompletionCmd() {
  auto command = std::make_unique<Command>("completion [bash|zsh|fish]");
  command->short_help = "Generate completion script";
  command->long_help = kCompletionLongHelp;
  command->show_flags_in_usage = false;
  command->positional = [](Command&, const Words& args) {
    if (args.size() != 1) {
      return Status::Plain("accepts 1 arg(s), received " + std::to_string(args.size()));
    }
    // The accepted shells also stand in the use text, the long help and the candidates below; a
    // new one has to go into all of them and into CompletionScript.
    if (args[0] != "bash" && args[0] != "zsh" && args[0] != "fish") {
      return Status::Plain("invalid argument \"" + args[0] + "\" for \"tolvactl completion\"");
    }
    return Status();
  };
  command->run = [](Command& command, const Words& args) {
    WriteStdout(CompletionScript(command.Root(), args[0]));
    return Status();
  };
  command->complete = [](Command&, const Words& typed, const std::string& prefix) {
    if (!typed.empty()) return Completion{};
    return Completion{GetAllMatchedPrefix({"bash", "zsh", "fish"}, prefix),
                      CompletionDirective::kNoFileComp};
  };
  return command;
}

// Answers for the command line in `args` (the word being completed last, possibly empty). It
// writes nothing but the answer: a line the shell cannot use, or no engine, gives no candidates.
Status RunCompletionRequest(Command& request, const Words& args) {
  Words words = args;
  std::string prefix;
  // The last word is the unfinished one, so it is split off: "delete", "pd", "0", "" leaves three
  // typed words and an empty prefix.
  if (!words.empty()) {
    prefix = words.back();
    words.pop_back();
  }
  Completion completion;
  Words typed;
  Command* target = FindCompletionTarget(request.Root(), words, &typed);
  // An unresolved line, or one that leads back to this verb, keeps the empty completion, so the
  // script still gets its closing directive line.
  if (target != nullptr && target != &request) {
    tvlog::SetThresholds(false, kBuildMode);
    // The port is read from the target, the command the flags were typed for. A refused port only
    // leaves the list empty, whereas RootStartHook would end the process.
    if (SetPort(target->Int32Flag("daemon-port")).ok()) {
      completion = CompleteCommand(*target, typed, prefix);
    }
  }
  std::string answer;
  for (const auto& candidate : completion.candidates) answer += candidate + "\n";
  answer += completion.directive == CompletionDirective::kNoSpace ? ":nospace\n" : ":nofile\n";
  WriteStdout(answer);
  return Status();
}

std::unique_ptr<Command> NewCompletionRequestCmd() {
  auto command = std::make_unique<Command>(kCompletionRequestWord);
  command->hidden = true;
  command->raw_words = true;
  // Neither the command-line log line nor the port check of the root: a TAB must not end in a
  // failure line on the user's terminal.
  command->check = [](Command&, const Words&) { return Status(); };
  command->run = RunCompletionRequest;
  return command;
}

}  // namespace

std::unique_ptr<Command> NewRootCmd(const std::vector<std::string>& argv) {
  auto root = std::make_unique<Command>("tolvactl");
  root->long_help = kRootLongHelp;
  root->AddPersistentBool("verbosity", "output verbosity");
  root->AddPersistentText("format", "default", "output format <default|json>");
  root->AddPersistentInt32("daemon-port", kDefaultDaemonPort, "TOLVA Daemon Port");
  root->flag_error = FlagParseError;
  // The words are captured by value because the hook is stored in the tree and runs after this
  // function has returned.
  root->check = [argv](Command& command, const Words&) { return RootStartHook(argv, command); };
  root->run = [](Command& command, const Words&) {
    WriteStdout(command.HelpText());
    return Status();
  };
  root->after_success = [](Command&) { CloseAPIClient(); };

  root->Add(NewCreateCmd());
  root->Add(NewICreateCmd());
  root->Add(NewListCmd());
  root->Add(NewVersionCmd());
  root->Add(NewDescribeCmd());
  root->Add(NewDeleteCmd());
  root->Add(NewEditCmd());
  root->Add(NewReplaceCmd());
  root->Add(NewCompletionCmd());
  root->Add(NewUpdateCmd());
  root->Add(NewRestoreCmd());
  root->Add(NewSetCmd());
  root->Add(NewStartCmd());
  root->Add(NewStopCmd());
  root->Add(NewTestCmd());
  // CheckFirstArg looks through these children too, so without this entry the scripts' requests
  // would be refused as an unknown command.
  root->Add(NewCompletionRequestCmd());
  return root;
}

bool CheckFirstArg(const Command& root, const std::vector<std::string>& argv) {
  if (argv.size() < 2) return true;
  const std::string& word = argv[1];
  for (const auto& verb : root.children()) {
    if (verb->IsNamed(word)) return true;
  }
  WriteStdout("Unknown command " + word + "\n");
  WriteStderr(root.UsageText());
  return false;
}

int Execute(Command& root, const std::vector<std::string>& argv) {
  Command* failed = &root;
  // An empty argv has no program name to skip, and stepping past its end would be undefined.
  Words args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  Status status = ExecuteTree(root, args, &failed);
  if (status.code() == kSyntaxErrorCode) WriteStderr(failed->UsageText());
  // The code is not cut to a byte here: 1001 is returned whole, though the engine test sees 1001 &
  // 0xFF = 233, the low byte.
  return static_cast<int>(status.code());
}

}  // namespace tolvactl

// The built tolvactl against a stand-in engine: the first-word check, the global flags, the
// liveness and format checks, exit statuses, and each verb's requests and output.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctl/cmd/fake_engine.h"
#include "ctl/cmd/fake_engine_fixture.h"
#include "ctl/cmd/tool_run.h"
#include "sim/machine/machine.h"

namespace tolvactl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives the built tool against a fake engine and judges it from outside: exit status, both output
// streams, and the requests the engine recorded in protobuf text form. A test usually scripts the
// engine's replies first, then runs the tool, then compares. Replies and recorded requests last
// for the whole test, so later counts include the earlier runs, and GoogleTest builds a fresh
// fixture for each test. Proto3 text omits scalar fields equal to zero, so a request for drive 0
// or group 0 shows no id and can even be an empty string.
class TolvactlTest : public FakeEngineTest {
 protected:
  // The words, then the fake engine's port.
  ToolRun Run(std::vector<std::string> args, const std::string& input = "") {
    // The port flag goes last, after the caller's words. Words containing "--" can't go through
    // here, because the flag would then be read as two more positional words; the replace test
    // that sends id -1 builds its own list for this reason.
    args.push_back("--daemon-port");
    args.push_back(std::to_string(engine_->port()));
    return RunTool(machine_, args, {}, input);
  }
  // Passes no engine port, so it suits command lines that end without needing the engine: root
  // help, a refused first word and the completion scripts.
  ToolRun RunBare(const std::vector<std::string>& args) { return RunTool(machine_, args); }

  // Maps a path relative to the C: drive onto the test machine's folder. For example, the tool
  // reports C:\Program Files\Quorvex\bin while the test places the file under drive_c/Program
  // Files/Quorvex/bin.
  fs::path C(const std::string& relative) { return machine_ / "drive_c" / relative; }

  // The calls other than the liveness check.
  std::vector<std::string> WorkCalls() {
    // A command that is refused may already have pinged the engine. Dropping "Ping" lets a test
    // claim that no real work was requested without fixing whether the refusal comes before or
    // after the liveness check.
    std::vector<std::string> calls;
    for (const auto& call : engine_->Calls()) {
      if (call != "Ping") calls.push_back(call);
    }
    return calls;
  }
};

// With no words the tool succeeds and writes its log, unlike a refused first word, which leaves no
// log behind.
TEST_F(TolvactlTest, NoWordsPrintsRootHelpAndLogsTheCommandLine) {
  ToolRun run = RunBare({});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, StartsWith("Welcome to Quorvex Management Tool\n"));
  EXPECT_THAT(run.out, HasSubstr("  list        List RAID component\n"));
  // The verb "test" exists and runs, but it is hidden, so the help must not mention it. The check
  // covers the whole text: a help sentence containing "test" for another reason would fail here
  // too.
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("test")));
  std::string log = ReadWhole(C("Program Files/Quorvex/logs/tolvactl.log"));
  EXPECT_THAT(log, HasSubstr("] [INFO] tolvactl["));
  // The logged command line is the program path followed by its words. There are none here, so the
  // newline comes directly after the path.
  EXPECT_THAT(log, HasSubstr(std::string("] ") + TOLVACTL_PATH + "\n"));
}

// The first word must be a verb spelled in lower case. Flags don't count as one: "-h" is refused,
// and so is "--format json list pd", where the message names "--format" and not the later words.
// Global flags therefore belong after the verb.
TEST_F(TolvactlTest, UnknownFirstWordIsRefusedWithStatus3) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"LIST", "pd"}, {"help"}, {"-h"}, {"--format", "json", "list", "pd"}}) {
    ToolRun run = RunBare(args);
    EXPECT_EQ(run.status, 3) << args[0];
    EXPECT_EQ(run.out, "Unknown command " + args[0] + "\n");
    EXPECT_THAT(run.err, StartsWith("Usage:\n  tolvactl [flags]\n"));
  }
  // None of the four runs may create the log, so the first word is refused before the tool starts
  // logging.
  EXPECT_FALSE(fs::exists(C("Program Files/Quorvex/logs/tolvactl.log")));
}

// The same check one level down, on the word after the verb. It is case sensitive ("PD") and takes
// no longer spelling of a known word ("pds", "cc1"). In the create case "json" is the value of
// --format, so the object word named is "pds". The usage shown is the verb's, not the root's.
TEST_F(TolvactlTest, UnknownObjectWordIsRefusedWithStatus3) {
  const struct {
    std::vector<std::string> args;
    std::string word, usage;
  } cases[] = {
      {{"delete", "foo", "1"}, "foo", "Usage:\n  tolvactl delete [command]\n"},
      {{"list", "PD"}, "PD", "Usage:\n  tolvactl list [command]\n"},
      {{"create", "--format", "json", "pds", "nqn.a"},
       "pds",
       "Usage:\n  tolvactl create [command]\n"},
      {{"start", "cc1"}, "cc1", "Usage:\n  tolvactl start [command]\n"},
  };
  for (const auto& c : cases) {
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 3) << c.word;
    EXPECT_EQ(run.out, "Unknown command " + c.word + "\n");
    EXPECT_THAT(run.err, HasSubstr(c.usage));
  }
  // These runs were given a live engine, so an empty list proves that the unknown word stopped
  // them before any request.
  EXPECT_THAT(WorkCalls(), IsEmpty());
}

// All three spellings must give the same text, so messages come from the command and not from the
// word typed. No reply is scripted, so the engine returns an empty drive list, which counts as
// success.
TEST_F(TolvactlTest, AliasesRunTheSameObject) {
  for (const auto& verb : {"list", "ls", "l"}) {
    ToolRun run = Run({verb, "pd"});
    EXPECT_EQ(run.status, 0) << verb << run.err;
    EXPECT_EQ(run.err, "List physical drive successfully.\nNo PDs can be listed\n");
  }
}

// Two kinds of bad port end differently. 0 and 65536 lie just outside 1 to 65535 but are valid
// integers, so they pass flag parsing and fail a later range check with status 1. "abc" fails the
// parsing itself, which gives status 3 and the usage text.
TEST_F(TolvactlTest, DaemonPortOutsideItsRangeEndsWithStatus1) {
  for (const auto& port : {"0", "65536"}) {
    // Built without Run, which would append a second --daemon-port after the one being tested.
    ToolRun run = RunTool(machine_, {"list", "pd", "--daemon-port", port});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "List physical drive failed: Invalid TOLVA daemon port\n");
  }
  ToolRun run = RunTool(machine_, {"list", "pd", "--daemon-port", "abc"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, StartsWith("List physical drive failed: invalid argument \"abc\" for "
                                  "\"--daemon-port\" flag: "));
  EXPECT_THAT(run.err, HasSubstr("Usage:\n  tolvactl list physical_drive [flags]\n"));
}

// For -n the message ends right after the word "flag"; the newline in the expected prefix proves
// it. The --daemon-port message in the test above continues with a colon and the parser's detail,
// so the two flags can't share one expectation.
TEST_F(TolvactlTest, OwnIntegerFlagErrorIsCutAtItsColon) {
  ToolRun run = Run({"list", "pd", "--format", "json", "-n", "x"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, StartsWith("List physical drive failed: invalid argument \"x\" for \"-n, "
                                  "--numa-node\" flag\n"));
  auto document = nlohmann::ordered_json::parse(run.out);
  // The code in the document isn't the exit status here: a usage error gives 2 in the JSON and 3
  // from the process. For a failed engine call the two agree.
  EXPECT_EQ(document["ErrorCode"], 2);
  EXPECT_TRUE(document["Result"].is_null());
}

// The byte 0xff can't occur in valid UTF-8, and JSON text must be UTF-8. The tool has to replace
// such bytes before printing, or the caller would get no parsable answer. The four cases put the
// byte in a flag value, a positional word, a flag name and a device name, each with its usual
// status.
TEST_F(TolvactlTest, BytesThatAreNotUtf8StillGiveTheCommandsOwnJsonAnswer) {
  const std::string bad = "\xff";
  const std::string shown = "\xef\xbf\xbd";  // the replacement character
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;  // the JSON error message
  } cases[] = {
      {{"list", "pd", "--format", "json", "-n", bad},
       3,
       "invalid argument \"" + shown + "\" for \"-n, --numa-node\" flag"},
      {{"describe", "config", "--format", "json", bad}, 5, "Unknown config: " + shown},
      {{"list", "pd", "--format", "json", "--" + bad}, 3, "unknown flag: --" + shown},
      {{"create", "pd", "--format", "json", "nqn." + bad},
       3,
       "Invalid argument: nqn." + shown + " is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    ToolRun run = Run(c.args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run.status, c.status) << run.err;
    nlohmann::ordered_json document;
    // An assertion, since the checks below would have no document to look at after a parse
    // failure. It ends the whole test, not just this case.
    ASSERT_NO_THROW(document = nlohmann::ordered_json::parse(run.out)) << run.out;
    EXPECT_THAT(document["ErrorMessage"].get<std::string>(), StartsWith(c.message));
    EXPECT_TRUE(document["Result"].is_null());
  }
  // The device name with the bad byte has a valid "nqn." prefix, yet it must not reach the engine:
  // protobuf string fields have to hold UTF-8.
  EXPECT_THAT(WorkCalls(), IsEmpty());
}

// The engine answers, but with the very seed it was sent, and that counts as not running. The
// liveness check therefore looks at the content of the reply and not just at whether the call
// succeeded.
TEST_F(TolvactlTest, EngineThatEchoesTheSeedIsNotRunning) {
  engine_->set_echo_ping(true);
  ToolRun run = Run({"list", "pd"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err, "List physical drive failed: TOLVA service is not running\n");
  // The ping is the last thing sent: the drive list must not be requested once the liveness check
  // has failed.
  EXPECT_THAT(WorkCalls(), IsEmpty());
}

// The value "xml" is accepted while flags are parsed and refused afterwards, so the run ends with
// status 9 and not with the 3 of a flag error.
TEST_F(TolvactlTest, OnlyJsonAndDefaultFormatsPassTheCheck) {
  ToolRun run = Run({"list", "pd", "--format", "xml"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err, "List physical drive failed: output format 'xml' not supported\n");
  EXPECT_THAT(WorkCalls(), IsEmpty());
}

// A verb alone is a request for help: the text goes to standard output with status 0, whereas an
// unknown object word gives status 3.
TEST_F(TolvactlTest, VerbWithoutObjectPrintsItsHelpAndCallsNothing) {
  ToolRun run = Run({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, StartsWith("List RAID components.\n\nUsage:\n  tolvactl list [command]\n"));
  // This looks at the unfiltered calls on purpose: help must not even ping, so it also works with
  // no engine running.
  EXPECT_THAT(engine_->Calls(), IsEmpty());
}

// A missing shell word and an unsupported shell both end with status 2 and print nothing at all. A
// shell that evaluates the output thus never receives an error text as script.
TEST_F(TolvactlTest, CompletionTakesExactlyOneShellWord) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"completion"}, {"completion", "powershell"}}) {
    ToolRun run = RunBare(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_THAT(RunBare({"completion", "bash"}).out, HasSubstr("complete -F _tolvactl tolvactl"));
  EXPECT_THAT(RunBare({"completion", "zsh"}).out, StartsWith("#compdef tolvactl\n"));
  EXPECT_THAT(RunBare({"completion", "fish"}).out,
              HasSubstr("-a physical_drive -d 'Create a physical drive'"));
}

// The hidden verb isn't in the root help but still works. The reply sets two of the four counters;
// the others print as 0, the proto3 default. Labels are padded so that the values line up: "total
// gpu request:" is 18 characters plus 12 spaces, "inflight gpu request:" 21 plus 9.
TEST_F(TolvactlTest, HiddenTestVerbRuns) {
  engine_->Answer("Test", "total_gpu_request: 7 inflight_cpu_request: 2");
  ToolRun run = Run({"test"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "total gpu request:            7\n"
            "total cpu request:            0\n"
            "inflight gpu request:         0\n"
            "inflight cpu request:         2\n");
}

// Two calls feed one answer: Version supplies the product line and server version, which are
// joined by a space, and ExtendedVersion supplies the driver version. The tool's own version is
// left open after the product name, so a new build doesn't break the test.
TEST_F(TolvactlTest, VersionAsksTheEngine) {
  engine_->Answer("Version", "server_version: '1.2.6-185.gabc' product_line: 'Quorvex'");
  engine_->Answer("ExtendedVersion", "kmod_version: '1.2.6.185'");
  ToolRun run = Run({"version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, StartsWith("tolvactl version:             Quorvex "));
  EXPECT_THAT(run.out, HasSubstr("\ntolva_server version:         Quorvex 1.2.6-185.gabc\n"
                                 "tolva kernel driver version:  1.2.6.185\n"));
  // The JSON run reuses the replies scripted above and must show the same joined server version as
  // the text output.
  run = Run({"version", "--format", "json"});
  EXPECT_EQ(run.err, "Tolvactl version successfully.\n");
  auto document = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(document["Result"]["TolvaServerVersion"], "Quorvex 1.2.6-185.gabc");
  EXPECT_EQ(document["Result"]["TolvaKernelDriverVersion"], "1.2.6.185");
}

// With no engine to ask, the tool learns the server version by running the server executable with
// -v. The path contains a space, so passing it through a shell unquoted would break it apart.
TEST_F(TolvactlTest, VersionWithoutEngineRunsTheExecutableWithoutAShell) {
  // A stand-in executable that prints its arguments: a shell would have split them.
  fs::create_directories(C("Program Files/Quorvex/bin"));
  fs::path program = C("Program Files/Quorvex/bin/tolva_server");
  // The shell's printf repeats its format for each argument, so the output shows how many there
  // were. One "-v" gives "9.9.9-1 -v|"; a second argument would add another "9.9.9-1 ...|" group.
  std::ofstream(program) << "#!/bin/sh\nprintf '9.9.9-1 %s|' \"$@\"; echo\n";
  fs::permissions(program, fs::perms::owner_all);
  // From here engine_ is null, so Run, which reads the port from it, can't be used. The runs below
  // name port 1 themselves.
  engine_.reset();
  ToolRun run = RunTool(machine_, {"version", "--daemon-port", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The blank line comes from two newlines, the script's own and the one ending the row, so the
  // program's output is kept untrimmed. The driver version has no source other than the engine and
  // stays empty.
  EXPECT_THAT(run.out, HasSubstr("tolva_server version:         9.9.9-1 -v|\n\n"
                                 "tolva kernel driver version:  \n"));
  // With the executable gone as well, there is no version left to report. The run must fail with
  // status 2 and leave standard output empty instead of printing a partial table.
  fs::remove(program);
  run = RunTool(machine_, {"version", "--daemon-port", "1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "Tolvactl version failed: start C:\\Program Files\\Quorvex\\bin\\tolva_server.exe: "
            "the file does not exist (error 2)\n");
  EXPECT_EQ(run.out, "");
}

// Both names travel in one request and the reply carries a result for each, so one drive can be
// created while the other is refused. Mixed results make the whole command fail, with the summary
// first, then the successes, then the failures.
TEST_F(TolvactlTest, CreatePhysicalDrivesReportsEachAndFailsWhenAnyIsRefused) {
  engine_->Answer("PhysicalDriveCreate",
                  "pds { reqname: 'nqn.a' guid: 'nqn.2014-08.org.nvmexpress:uuid:a-1' pd_id: 0 }"
                  "pds { reqname: 'nqn.b' pd_id: -1 code: 5 error_message: 'PDCreate: Invalid "
                  "GUID nqn.b' }");
  ToolRun run = Run({"create", "pd", "nqn.a", "nqn.b", "-q"});
  // The tool's code for a partial failure is 1001, but a process exit status keeps only the low
  // eight bits: 1001 - 3 * 256 = 233.
  EXPECT_EQ(run.status, 1001 & 0xFF);
  EXPECT_EQ(run.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (nqn.a: nqn.2014-08.org.nvmexpress:uuid:a-1) successfully.\n"
            "Create physical drive nqn.b failed: PDCreate: Invalid GUID nqn.b\n");
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(engine_->Requests("PhysicalDriveCreate"),
              ElementsAre("nvme_devs: \"nqn.a\"\nnvme_devs: \"nqn.b\"\n"));
}

// Argument errors are found by the tool itself, with status 3 and the usage text. The later parts
// check a missing device, which is well-formed but fails with status 9, and finally a request that
// is accepted.
TEST_F(TolvactlTest, CreatePhysicalDriveValidatesBeforeCalling) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // M is a decimal unit and Mi a binary one. "100M" is 100,000,000 bytes and too small, while
  // "100Mi", used further down, is 104,857,600 and accepted, so the smallest valid size lies
  // between the two. "eui." is refused here although replace accepts it: the two commands have
  // different prefix lists.
  for (const auto& c : std::vector<Case>{
           {{"create", "pd"}, "Requires at least 1 argument(s)"},
           {{"create", "pd", "eui.1"},
            "Invalid prefix: eui.1 (Expects: [/dev/nvme /dev/sd nqn. uuid. "
            "\\\\?\\scsi#disk&ven_nvme])"},
           {{"create", "pd", "nqn.a", "--size", "50M"}, "Size is not valid"},
           {{"create", "pd", "nqn.a", "--size", "100M"}, "Size is not valid"},
           {{"create", "pd", "/dev/nvme0-200"}, "Invalid ID range: Min=0, Max=127, Input=0-200"}}) {
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 3) << c.message;
    EXPECT_THAT(run.err, StartsWith("Create physical drive failed: " + c.message + "\n"));
    EXPECT_THAT(run.err, HasSubstr("Usage:\n  tolvactl create physical_drive <nqn or devpath>..."));
  }
  // "/dev/nvme0-2" is a range that stands for nvme0, nvme1 and nvme2. The error names a single
  // expanded device, the first, so the text as typed is never looked up as a path.
  ToolRun run = Run({"create", "pd", "/dev/nvme0-2"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err, "Create physical drive failed: Device does not exist: /dev/nvme0\n");
  // This covers all the runs so far, and so it must stay ahead of the accepted request below.
  EXPECT_THAT(WorkCalls(), IsEmpty());

  // An NQN isn't looked up among local devices, so this one reaches the engine. -f becomes
  // door_bell_forward, and the size arrives in bytes.
  run = Run({"create", "pd", "nqn.a", "--size", "100Mi", "-f", "-q"});
  EXPECT_THAT(engine_->Requests("PhysicalDriveCreate"),
              ElementsAre("nvme_devs: \"nqn.a\"\ndoor_bell_forward: true\n"
                          "restricted_size: 104857600\n"));
}

// Ids may mix ranges and single numbers: "0-2" and "5" become 0, 1, 2 and 5 in the order given. Id
// 0 does appear in the request, because elements of a repeated field are printed even when zero.
TEST_F(TolvactlTest, CreateDriveGroup) {
  engine_->Answer("DriveGroupCreate", "dg_id: 1");
  ToolRun run = Run({"create", "dg", "raid5", "0-2", "5", "-q", "-b"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Create drive group successfully.\nCreate drive group DG1 successfully.\n");
  EXPECT_THAT(engine_->Requests("DriveGroupCreate"),
              ElementsAre("pd_ids: 0\npd_ids: 1\npd_ids: 2\npd_ids: 5\nmode: DGM_RAID5\n"
                          "init_type: DGIT_BACKGROUND\n"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The mode is accepted as "raid5" or "RAID5" but not as "Raid5". A drive named twice is an error
  // however it is written: as two words, inside a range ("0-3" already contains 2) or in a comma
  // list. Deleting groups is different and drops repeated ids.
  for (const auto& c :
       std::vector<Case>{{{"create", "dg", "RAID5"}, "Requires at least 2 argument(s)"},
                         {{"create", "dg", "Raid5", "0", "1"}, "Unsupported DG mode Raid5"},
                         {{"create", "dg", "RAID1", "0", "1", "-b", "-z"},
                          "Invalid init flag: -b -z -f are mutually exclusive"},
                         {{"create", "dg", "RAID1", "0", "32"},
                          "Specified PD ID incorrect: Out of range: Min=0, Max=31, Input=32"},
                         {{"create", "dg", "RAID1", "1", "1"},
                          "Specified PD ID incorrect: PD1 is given more than once"},
                         {{"create", "dg", "raid5", "0-3", "2"},
                          "Specified PD ID incorrect: PD2 is given more than once"},
                         {{"create", "dg", "RAID6", "4,5,6,4"},
                          "Specified PD ID incorrect: PD4 is given more than once"}}) {
    run = Run(c.args);
    EXPECT_EQ(run.status, 3) << c.message;
    EXPECT_THAT(run.err, StartsWith("Create drive group failed: " + c.message + "\n"));
  }
  // The single request is the successful creation at the top, so none of the refused cases added
  // one.
  EXPECT_EQ(engine_->Requests("DriveGroupCreate").size(), 1u) << "refusals ask the engine nothing";
}

// The dots go to standard output, the same stream as the JSON. A caller that parses a slow
// creation's output must pass -q or skip the leading dots, and the cases cover both.
TEST_F(TolvactlTest, SlowCreateCallsPrintADotASecondUntilTheyReturn) {
  // Each call takes a second and a half: one dot while it waits, none after it returned.
  engine_->Delay("PhysicalDriveCreate", std::chrono::milliseconds(1500));
  // 1500 ms sits midway between the first dot at one second and a second dot at two, which leaves
  // half a second of slack on either side. A shorter or longer delay would make the expected count
  // unreliable.
  engine_->Delay("DriveGroupCreate", std::chrono::milliseconds(1500));
  engine_->Answer("PhysicalDriveCreate", "pds { pd_id: 0 guid: 'nqn.a' reqname: 'nqn.a' }");
  // Fails just the requests whose text contains "pd_ids: 7". The raid1 cases on drives 0 and 1
  // succeed, and the last case shows that a call ending in an error prints its dot too.
  engine_->FailWhen("DriveGroupCreate", "pd_ids: 7", grpc::StatusCode::FAILED_PRECONDITION,
                    "PD7 is in use");
  const struct {
    std::vector<std::string> args;
    std::string dots, after;  // standard output: the dots, then what follows them
  } cases[] = {
      {{"create", "pd", "nqn.a"}, ".", ""},
      {{"create", "pd", "nqn.a", "-q"}, "", ""},
      {{"create", "dg", "raid1", "0", "1", "--format", "json"}, ".", "{"},
      {{"create", "dg", "raid1", "0", "1", "--quiet", "--format", "json"}, "", "{"},
      {{"create", "dg", "raid1", "0", "7"}, ".", ""},
  };
  for (const auto& c : cases) {
    ToolRun run = Run(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The position is npos when the output is empty or consists of dots alone. substr(0, npos)
    // then returns everything, and the next line must avoid substr(npos), which would throw.
    size_t dots = run.out.find_first_not_of('.');
    std::string leading = run.out.substr(0, dots);
    std::string rest = dots == std::string::npos ? "" : run.out.substr(dots);
    EXPECT_EQ(leading, c.dots);
    EXPECT_EQ(rest.substr(0, c.after.size()), c.after);
    // No dot may follow once the call has returned. This also requires that the JSON printed in
    // these cases contains no period of its own.
    EXPECT_EQ(rest.find('.'), std::string::npos) << run.out;
  }
}

// Imported MD drive groups, read from the MD configuration under a fixture root.
class TolvactlMdTest : public TolvactlTest {
 protected:
  // Lays out a host root whose MD configuration holds one raid1 group with id 4, its two drives
  // and one volume. The base runs first because root_ is built from its machine_. Entries repeat
  // their map key as an id field, so both have to be changed together.
  void SetUp() override {
    TolvactlTest::SetUp();
    root_ = machine_ / "host";
    fs::create_directories(root_ / "etc/tolva");
    fs::create_directories(root_ / "var/lock");
    tvapi::MDConfig config;
    tvapi::MDDriveGroup& dg = (*config.mutable_dg_map())[4];
    dg.set_id(4);
    dg.set_mode("raid1");
    // The capacities here are plain byte counts and come out unchanged in the listings. Engine
    // replies count blocks or sectors instead, which the tool multiplies.
    dg.set_capacity(2048);
    (*dg.mutable_pds())[0] = "nqn.md0";
    (*dg.mutable_pds())[1] = "nqn.md1";
    tvapi::MDVirtualDrive& vd = (*dg.mutable_vds())[0];
    vd.set_id(0);
    vd.set_md_uuid("u1");
    vd.set_dg_id(4);
    vd.set_capacity(1024);
    for (int32_t id : {0, 1}) {
      tvapi::MDPhysicalDrive& pd = (*config.mutable_pd_map())[id];
      pd.set_id(id);
      // The spaces around the GUID and after the model are deliberate: the listing must trim them,
      // so " nqn.md1 " is expected as "nqn.md1" and "MD SSD   " as "MD SSD".
      pd.set_guid(" nqn.md" + std::to_string(id) + " ");
      pd.set_dg_id(4);
      pd.set_model("MD SSD   ");
      pd.set_slot_id("7");
      pd.set_capacity(1000);
    }
    std::string bytes;
    config.SerializeToString(&bytes);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before a test starts the tool. The other one-line file writes in these tests depend on the
    // same thing.
    std::ofstream(root_ / "etc/tolva/tolva_md.conf", std::ios::binary) << bytes;
  }
  // Does what Run does and also points the tool at the fixture's MD configuration through
  // TOLVA_MD_ROOT. A plain Run in this class would not see group 4.
  ToolRun RunMd(std::vector<std::string> args) {
    args.push_back("--daemon-port");
    args.push_back(std::to_string(engine_->port()));
    return RunTool(machine_, args, {"TOLVA_MD_ROOT=" + root_.string()});
  }
  // Parses the file afresh at each call, so it shows what the tool last wrote and not the
  // configuration built in SetUp.
  tvapi::MDConfig Stored() {
    tvapi::MDConfig config;
    EXPECT_TRUE(config.ParseFromString(ReadWhole(root_ / "etc/tolva/tolva_md.conf")));
    return config;
  }

  fs::path root_;
};

// The imported group must be reachable through the same commands as the engine's groups. Each row
// runs the tool once and looks at one value. DgId is the number 4 for groups and volumes but the
// string "4" for drives, where it can also be "N/A". "Used" is the full 2048, although the volume
// takes 1024.
TEST_F(TolvactlMdTest, ListAndDescribeShowTheImportedGroupItsDrivesAndVolumes) {
  const struct {
    std::vector<std::string> args;
    std::string pointer;  // in the JSON result
    nlohmann::ordered_json value;
  } cases[] = {
      {{"list", "dg", "--dg-id", "4"}, "/0/DgId", 4},
      {{"list", "dg", "--dg-id", "4"}, "/0/Mode", "raid1"},
      {{"list", "dg", "--dg-id", "4"}, "/0/VdNum", 1},
      {{"list", "dg", "--dg-id", "4"}, "/0/Capacity", 2048},
      {{"list", "pd", "--dg-id", "4"}, "/1/Guid", "nqn.md1"},
      {{"list", "pd", "--dg-id", "4"}, "/0/DgId", "4"},
      {{"list", "pd", "--dg-id", "4"}, "/0/Model", "MD SSD"},
      {{"list", "vd", "--dg-id", "4"}, "/0/DgId", 4},
      {{"list", "vd", "--dg-id", "4"}, "/0/Size", 1024},
      {{"list", "vd", "--dg-id", "4"}, "/0/State", "OFFLINE"},
      {{"describe", "dg", "4"}, "/PdIds", nlohmann::ordered_json::array({0, 1})},
      {{"describe", "dg", "4"}, "/NumOfVds", 1},
      {{"describe", "dg", "4"}, "/Used", 2048},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    ToolRun run = RunMd(args);
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.pointer);
    ASSERT_EQ(run.status, 0) << run.err;
    auto document = nlohmann::ordered_json::parse(run.out);
    const nlohmann::ordered_json::json_pointer pointer(c.pointer);
    const nlohmann::ordered_json& result = document["Result"];
    // Checked before at(), which would throw on a missing path and hide the result that this
    // failure message prints.
    ASSERT_TRUE(result.contains(pointer)) << result.dump();
    nlohmann::ordered_json found = result.at(pointer);
    if (found.is_array()) std::sort(found.begin(), found.end());  // a map's keys, unordered
    EXPECT_EQ(found, c.value) << result.dump();
  }
  // A group the MD configuration lacks.
  ToolRun run = RunMd({"list", "pd", "--dg-id", "7"});
  // A group that isn't in the MD configuration gives "not found" with status 5, the same code as a
  // NOT_FOUND from the engine.
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "List physical drive failed: DG7 not found\n");
  run = RunMd({"describe", "dg", "5"});
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("DG5 does not exist"));
  // Drives of an imported group come from the file alone, also when the group turns out to be
  // missing.
  EXPECT_THAT(engine_->Requests("PhysicalDriveList"), IsEmpty());
}

// The imported group lives in the MD configuration and nowhere else, so deleting it means
// rewriting that file. Its two drives have to go with it, or the file would hold drives whose
// group no longer exists.
TEST_F(TolvactlMdTest, DeletingTheImportedGroupTakesItsDrivesAndAsksTheEngineNothing) {
  ToolRun run = RunMd({"delete", "dg", "4", "--format", "json"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto document = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(document["Result"]["SuccessfulDgIds"], nlohmann::ordered_json::array({4}));
  EXPECT_EQ(Stored().dg_map_size(), 0);
  EXPECT_EQ(Stored().pd_map_size(), 0);
  EXPECT_THAT(engine_->Requests("DriveGroupDelete"), IsEmpty());
  // Gone now: the second deletion fails for that id alone.
  run = RunMd({"delete", "dg", "4"});
  // 1001 % 256 is 233, the partial-failure status. It is used even when the one id given has
  // failed.
  EXPECT_EQ(run.status, 1001 % 256);
  EXPECT_THAT(run.err, HasSubstr("DG4 not found"));
}

// Without a size the volume takes the whole group, sent as all_size and no size field. The reply
// carries just the new volume's id, so the DgId in the answer comes from the command line.
TEST_F(TolvactlTest, CreateVirtualDrive) {
  engine_->Answer("ExtendedVirtualDriveCreate", "vd_id: 2");
  ToolRun run = Run({"create", "vd", "0", "--format", "json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
            "        \"DgId\": 0,\n        \"VdId\": 2\n    }\n}\n");
  EXPECT_EQ(run.err, "Create virtual drive successfully.\n");
  run = Run({"create", "vd", "1", "1.5G"});
  EXPECT_EQ(run.err,
            "Create virtual drive successfully.\nCreate virtual drive DG1/VD2 successfully.\n");
  // "1.5G" is decimal, 1,500,000,000 bytes. The first request shows no dg_id because group 0 is
  // the default value.
  EXPECT_THAT(engine_->Requests("ExtendedVirtualDriveCreate"),
              ElementsAre("all_size: true\n", "dg_id: 1\nsize: 1500000000\n"));
  // A size of zero is refused with status 14, unlike the unreadable group id on the next line,
  // which is a usage error with status 3.
  EXPECT_EQ(Run({"create", "vd", "0", "0"}).status, 14);
  EXPECT_EQ(Run({"create", "vd", "x"}).status, 3);
}

// A gRPC error code becomes both the exit status and the ErrorCode: NOT_FOUND is 5. The engine's
// message follows the command's own prefix unchanged, and Result is null, so a script can tell a
// failure from an empty list.
TEST_F(TolvactlTest, FailedCallEndsWithTheEngineStatus) {
  engine_->Fail("PhysicalDriveList", grpc::StatusCode::NOT_FOUND, "DG2 not found");
  ToolRun run = Run({"list", "pd", "--dg-id", "2", "--format", "json"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "List physical drive failed: DG2 not found\n");
  auto document = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(document["ErrorCode"], 5);
  EXPECT_TRUE(document["Result"].is_null());
}

// The reply lists drive 1 before drive 0 and pads some names, so the output proves sorting by id
// and trimming. Capacities are sectors of 512 bytes: 1000 gives 512,000 or "512 kB", and
// 7501476528 gives about 3.84 * 10^12 or "3.8 TB". An id, slot or node of -1 prints as N/A, and
// 4567 of 10000 as 45.67%.
TEST_F(TolvactlTest, ListPhysicalDrivesAsTableAndJson) {
  engine_->Answer("PhysicalDriveList",
                  "physical_drives { pd_id: 1 dg_id: 0 guid: 'nqn.2014-08.org.nvmexpress:uuid:b-2  "
                  "' model: 'M2 ' "
                  "sector_num: 7501476528 slot_id: -1 state: PDS_REBUILD dg_state: DGS_RECOVERY "
                  "rebuild_cur_pos: 4567 rebuild_end_pos: 10000 rebuilding_dg_id: 0 "
                  "numa_node: -1 devpath: 'D1' }"
                  "physical_drives { pd_id: 0 dg_id: -1 guid: "
                  "'nqn.2014-08.org.nvmexpress:uuid:a-1' model: 'M1' "
                  "sector_num: 1000 slot_id: 3 state: PDS_UNCONFIGURED_GOOD numa_node: 0 "
                  "hotspare: 'global' devpath: 'D0' }");
  ToolRun run = Run({"list", "pd"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string rule =
      "│───────│───────│─────────────│─────────────────────────────────────│───────│──────────│"
      "─────────│───────────│──────────────────────────────│\n";
  // The cells wrap at the longest NQN.
  EXPECT_EQ(run.out,
            rule +
                "│ PD ID │ DG ID │ DEVICE PATH │ NQN/WWID                            │ MODEL │ "
                "CAPACITY │ SLOT ID │ NUMA NODE │ STATE                        │\n" +
                rule +
                "│     0 │ N/A   │ D0          │ nqn.2014-08.org.nvmexpress:uuid:a-1 │ M1    │ "
                "512 kB   │ 3       │ 0         │ UNCONFIGURED_GOOD (HOTSPARE: │\n"
                "│       │       │             │                                     │       │ "
                "         │         │           │ global)                      │\n"
                "│     1 │ 0     │ D1          │ nqn.2014-08.org.nvmexpress:uuid:b-2 │ M2    │ "
                "3.8 TB   │ N/A     │ N/A       │ REBUILD (45.67% in-progress) │\n" +
                rule);
  EXPECT_THAT(engine_->Requests("PhysicalDriveList"), ElementsAre("dg_id: -1\nall: true\n"));

  // The engine still returns both drives, so the single result shows that the tool applies the
  // NUMA filter itself. Drive 1, with node -1, drops out.
  run = Run({"list", "pd", "-n", "0", "--format", "json"});
  auto document = nlohmann::ordered_json::parse(run.out);
  ASSERT_EQ(document["Result"].size(), 1u);
  // Comparing the dumped text fixes the order of the keys as well as the values. Capacity is a
  // number here, while DgId, SlotId and Numa are strings because they can be "N/A".
  EXPECT_EQ(
      document["Result"][0].dump(),
      "{\"PdId\":0,\"DgId\":\"N/"
      "A\",\"Devpath\":\"D0\",\"Guid\":\"nqn.2014-08.org.nvmexpress:uuid:a-1\",\"Model\":\"M1\","
      "\"Serial\":\"\",\"Capacity\":512000,\"SlotId\":\"3\","
      "\"State\":\"UNCONFIGURED_GOOD (HOTSPARE: global)\",\"Progress\":\"\",\"Status\":\"\","
      "\"Numa\":\"0\"}");
}

// --free and --dg-id exclude each other. Group 7 can't belong to the engine, so its absence is
// reported without a request.
TEST_F(TolvactlTest, ListPhysicalDriveFilters) {
  ToolRun run = Run({"list", "pd", "--free", "--dg-id", "0"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, StartsWith("List physical drive failed: Cannot specify DG when listing "
                                  "free PDs\n"));
  run = Run({"list", "pd", "--dg-id", "7"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "List physical drive failed: DG7 not found\n");
  EXPECT_EQ(Run({"list", "pd", "extra"}).status, 3);
  // Has to stand before the accepted listing below, since it covers the three refused runs.
  EXPECT_THAT(WorkCalls(), IsEmpty());
  Run({"list", "pd", "--free"});
  // --free replaces the "all" field of a plain listing, and dg_id stays at -1, meaning no
  // particular group.
  EXPECT_THAT(engine_->Requests("PhysicalDriveList"), ElementsAre("dg_id: -1\nfree: true\n"));
}

// Group and volume sizes count blocks of 4096 bytes, not the 512-byte sectors used for drives.
// 1000 blocks are 4,096,000 bytes or "4.1 MB", and 250 free blocks 1,024,000 or "1.0 MB". Progress
// is 1 of 8, so 12.50%.
TEST_F(TolvactlTest, ListDriveGroupsAndVirtualDrives) {
  engine_->Answer("DriveGroupList",
                  "drive_groups { dg_id: 0 mode: DGM_RAID5 vd_num: 1 block_num: 1000 "
                  "free_block_num: 250 used_block_num: 750 state: DGS_INIT sync_cur_pos: 1 "
                  "sync_end_pos: 8 rebuilding_dg_id: 0 }");
  ToolRun run = Run({"list", "dg"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("│     0 │ RAID5 │      1 │ 4.1 MB   │ 1.0 MB │ 3.1 MB │"
                                 " INIT (12.50% in-progress) │\n"));
  run = Run({"list", "dg", "--format", "json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"][0]["Capacity"], 4096000);

  // A range that runs backwards is not an error. It selects nothing, so the listing succeeds and
  // is empty.
  run = Run({"list", "dg", "--dg-id", "3-1"});
  EXPECT_EQ(run.err, "List drive group successfully.\nNo DGs can be listed\n");
  run = Run({"list", "dg", "--dg-id", "x"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err,
              StartsWith("List drive group failed: Specified DG ID in incorrect format: x\n"));
  Run({"list", "dg", "--dg-id", "0,5"});
  // Five runs left three requests: the backwards range and the unreadable id sent none. Of "0,5"
  // just group 0 was asked for, as group 5 is outside the engine's ids 0 to 3.
  EXPECT_THAT(engine_->Requests("DriveGroupList"),
              ElementsAre("all: true\n", "all: true\n", "dg_ids: 0\n"));

  // The path is escaped twice, once for C++ and once for protobuf text. Eight backslashes in the
  // source are four in the text and two in the value, so the engine sends \\.\PhysicalDrive2.
  engine_->Answer("VirtualDriveList",
                  "virtual_drives { vd_id: 1 dg_id: 0 block_num: 256 dev_path: '\\\\\\\\.\\\\"
                  "PhysicalDrive2' state: DGS_OPTIMAL exported: true }");
  run = Run({"list", "vd", "--vd-id", "1"});
  EXPECT_THAT(run.out, HasSubstr("│     1 │     0 │ 1.0 MB │ \\\\.\\PhysicalDrive2 │ OPTIMAL │"
                                 " true     │\n"));
  EXPECT_THAT(engine_->Requests("VirtualDriveList"), ElementsAre("vd_ids: 1\n"));
}

// Repeated ids are dropped and the first mention keeps its place: "1", "1", "0-2" is sent as 1, 0,
// 2. The reply names just the groups that failed, and the tool counts each other requested id as
// deleted.
TEST_F(TolvactlTest, DeleteDriveGroupsReportsEachId) {
  engine_->Answer("DriveGroupDelete",
                  "failed_dgs { id: 1 code: 9 error_message: 'DG1 still has 2VD(s)' }");
  ToolRun run = Run({"delete", "dg", "1", "1", "0-2"});
  EXPECT_EQ(run.status, 1001 & 0xFF);
  EXPECT_EQ(run.err,
            "Delete drive group failed: Failed to delete some DGs.\n"
            "Delete drive group DG0 successfully.\n"
            "Delete drive group DG2 successfully.\n"
            "Delete drive group DG1 failed: DG1 still has 2VD(s)\n");
  EXPECT_THAT(engine_->Requests("DriveGroupDelete"),
              ElementsAre("dg_ids: 1\ndg_ids: 0\ndg_ids: 2\n"));
  run = Run({"delete", "dg", "0-2", "--format", "json"});
  auto result = nlohmann::ordered_json::parse(run.out)["Result"];
  // The JSON form splits the same outcome into two lists. The code 9 belongs to group 1 alone and
  // doesn't become the exit status, which tells a partial failure by 233.
  EXPECT_EQ(result["SuccessfulDgIds"].dump(), "[0,2]");
  EXPECT_EQ(result["FailedDgIds"].dump(),
            "[{\"Id\":1,\"ErrorCode\":9,\"ErrorMessage\":\"DG1 still has 2VD(s)\"}]");

  run = Run({"delete", "dg", "5"});
  // Id 5 is refused as a bad argument, while 4, the one imported id this command accepts, gets as
  // far as the MD configuration and fails as a per-id result.
  EXPECT_EQ(run.status, 3);
  // An MD drive group the store lacks: the engine is not asked.
  run = Run({"delete", "dg", "4"});
  EXPECT_EQ(run.status, 1001 & 0xFF);
  EXPECT_THAT(run.err, HasSubstr("Delete drive group DG4 failed: DG4 not found\n"));
  // Both requests come from the first two runs; ids 4 and 5 added none.
  EXPECT_EQ(engine_->Requests("DriveGroupDelete").size(), 2u);
}

// Drives 0 to 31 belong to the engine, and higher ids are treated as imported ones. One such id
// stops the whole command: "31-33" deletes nothing, not even drive 31, and the message lists 32
// and 33.
TEST_F(TolvactlTest, DeletePhysicalAndVirtualDrives) {
  ToolRun run = Run({"delete", "pd", "31-33"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err,
            "Delete physical drive failed: Cannot delete imported bootable PD: 32,33, please "
            "delete the DG directly.\n");
  run = Run({"delete", "pd", "0", "--format", "json"});
  EXPECT_EQ(run.status, 0);
  // With no failures FailedPdIds is an empty list here. The edit commands give null in the same
  // place, so a reader of the JSON must accept both.
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"].dump(),
            "{\"SuccessfulPdIds\":[0],\"FailedPdIds\":[]}");

  // The first word is the group and the rest are volume ids. Each volume gets its own request,
  // starting with the highest id, and the results are reported in that same order.
  run = Run({"delete", "vd", "0", "0-2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(engine_->Requests("VirtualDriveDelete"),
              ElementsAre("vd_ids: 2\nvd_ids: 1\nvd_ids: 0\n"));
  EXPECT_EQ(run.err,
            "Delete virtual drive successfully.\n"
            "Delete virtual drive DG0/VD2 successfully.\n"
            "Delete virtual drive DG0/VD1 successfully.\n"
            "Delete virtual drive DG0/VD0 successfully.\n");
  // Group 8 is a bad argument and gives 3. Group 4 is a valid id for an imported group, but its
  // volume can't be deleted here, which gives 9.
  EXPECT_EQ(Run({"delete", "vd", "8", "0"}).status, 3);
  EXPECT_EQ(Run({"delete", "vd", "4", "0"}).status, 9);
}

// -d and -e can be given alone or together, and at least one is required. The date accepts a month
// or day of one digit but needs all three parts.
TEST_F(TolvactlTest, DeleteEventsByDateKeepsEveryLaterEvent) {
  ToolRun run = Run({"delete", "ev", "-d", "2022/5/20"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(engine_->Requests("EventDelete").size(), 1u);
  // With a date and no -e the tool sends INT_MAX for entries. Leaving the field unset would look
  // exactly like an explicit "-e 0", whose request is empty.
  EXPECT_THAT(engine_->Requests("EventDelete")[0],
              HasSubstr("entries: " + std::to_string(INT_MAX) + "\n"));
  Run({"delete", "ev", "-e", "0"});
  EXPECT_EQ(engine_->Requests("EventDelete")[1], "");
  // An explicit -e replaces the INT_MAX. -1 is the lowest count accepted; -2 is refused below.
  Run({"delete", "ev", "-d", "2022/5/20", "-e", "-1"});
  EXPECT_THAT(engine_->Requests("EventDelete")[2], HasSubstr("entries: -1\n"));
  EXPECT_EQ(Run({"delete", "ev"}).status, 3);
  EXPECT_EQ(Run({"delete", "ev", "-e", "-2"}).status, 3);
  run = Run({"delete", "ev", "-d", "2022/05"});
  EXPECT_THAT(run.err, StartsWith("Delete event failed: Failed to parse date: 2022/05\n"));
}

// Deleting every key needs a typed confirmation, read from standard input after the prompt. A
// Windows line ending after the phrase is accepted, but a leading space isn't: the line end is
// stripped and the rest must match exactly.
TEST_F(TolvactlTest, DeleteAllSedKeysAsksForTheConfirmation) {
  ToolRun run = Run({"delete", "conf", "sed", "all"}, "ZRBBBUFGOGXNZKWG\r\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Do you really want to delete all SED key?\nRepeat ZRBBBUFGOGXNZKWG to continue: ");
  EXPECT_THAT(engine_->Requests("ConfigDelete"),
              ElementsAre("type: CT_SED\nsed_req {\n  flags: 1\n}\n"));
  run = Run({"delete", "conf", "sed", "all"}, " ZRBBBUFGOGXNZKWG\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(Run({"delete", "conf", "sed", "abc"}).status, 3);
  EXPECT_EQ(Run({"delete", "conf", "led", "x"}).status, 3);
  // The one request is the confirmed deletion. The wrong confirmation, the malformed GUID and the
  // other config type all stop before the engine.
  EXPECT_EQ(engine_->Requests("ConfigDelete").size(), 1u);
}

// Event texts come from a catalogue on the machine. Without it the command fails with status 2,
// under its own heading "Get Event List failed", before the engine is asked for anything.
TEST_F(TolvactlTest, ListEventsRendersTheCatalogue) {
  ToolRun run = Run({"list", "ev"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, StartsWith("Get Event List failed: "));
  EXPECT_THAT(WorkCalls(), IsEmpty());

  fs::create_directories(C("Program Files/Quorvex/l10n"));
  // The catalogue entry is found by its code, so 7 here has to match event_type 7 in the reply
  // below. An event without an entry shows the value of its "detail" key instead.
  std::ofstream(C("Program Files/Quorvex/l10n/en-us.json"))
      << R"({"qx.raid.pd.removed": {"code": 7, "severity": "WARN",
             "messages": {"0": "PD${pd_id} removed from ${dg}"}}})";
  engine_->Answer("EventList",
                  "event_list { id: 5 epoch: 100 severity: EVS_WARN event_type: 7 "
                  "event_keys { key: 'pd_id' value: '3' } }"
                  "event_list { id: 2 epoch: 100 severity: EVS_INFO event_type: 0 "
                  "event_keys { key: 'detail' value: 'legacy text' } }");
  // Called directly because Run can't set the environment. Without TZ=UTC both the printed times
  // and the epoch computed from --start-time would depend on the host.
  run = RunTool(machine_,
                {"list", "ev", "-s", "Warning", "--start-time", "2023-11-01 00:00:00",
                 "--daemon-port", std::to_string(engine_->port())},
                {"TZ=UTC"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The reply gives event 5 first and the output shows 2 first. ${pd_id} is filled from the
  // event's keys, while ${dg} has no key and stays as written. The INFO event appears despite "-s
  // Warning", so the severity filter is left to the engine.
  EXPECT_EQ(run.out,
            "[1970-01-01 00:01:40 +0000 UTC][INFO] legacy text\n"
            "[1970-01-01 00:01:40 +0000 UTC][WARNING] PD3 removed from ${dg}\n");
  // Midnight on 1 November 2023 in UTC is 1698796800. The end time isn't fixed by the command
  // line, so its value is left open here.
  EXPECT_THAT(engine_->Requests("EventList")[0], StartsWith("starttime: 1698796800\nendtime: "));
  EXPECT_THAT(engine_->Requests("EventList")[0], HasSubstr("severity: EVS_WARN\n"));

  // With -o the JSON goes into the file (owner-only), the result line to standard error.
  fs::path output = machine_ / "events.json";
  run = Run({"list", "ev", "-o", output.string(), "--format", "json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "List event successfully.\n");
  EXPECT_EQ(nlohmann::ordered_json::parse(ReadWhole(output))["Result"].size(), 2u);
  // The mask drops special bits such as setgid, which a parent folder can pass on, so the
  // comparison is with exactly 0600.
  EXPECT_EQ(fs::status(output).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The output file from the run before still exists. It is emptied before the severity is
  // checked, so even a refused command loses the earlier content.
  run = Run({"list", "ev", "-o", output.string(), "-s", "bogus"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(ReadWhole(output), "");

  run = Run({"list", "ev", "-s", "error"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, StartsWith("List event failed: Unknown severity: error\n"));
  // A start time needs the time of day as well. The date alone is refused, with the expected
  // pattern quoted in the message.
  run = Run({"list", "ev", "--start-time", "2023-11-01"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, StartsWith("List event failed: Parsing datetime \"2023-11-01\" as "
                                  "\"yyyy-MM-dd hh:mm:ss\" failed\n\n"));
}

// 244190646 blocks of 4096 bytes are 1,000,204,886,016 bytes, shown as "1.0 TB" with the exact
// count behind it; zero is shown once, as "0 B". The group is in rescue and read-only mode at
// once, and the mode line names just the rescue mode.
TEST_F(TolvactlTest, DescribeDriveGroup) {
  engine_->Answer("DriveGroupDescribe",
                  "drive_group { dg_id: 0 mode: DGM_RAID5 block_num: 244190646 "
                  "free_block_num: 0 used_block_num: 244190646 state: DGS_OPTIMAL pd_ids: 0 "
                  "pd_ids: 1 pd_ids: 2 vd_num: 1 is_rescue_mode_enabled: true "
                  "is_readonly_mode_enabled: true attrs { key: 'rebuild_speed' value: 'low' } }");
  ToolRun run = Run({"describe", "dg", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "DG ID:              0\n"
            "Mode:               RAID5 (Rescue)\n"
            "Capacity:           1.0 TB (1000204886016 B)\n"
            "Free Space:         0 B\n"
            "Used Space:         1.0 TB (1000204886016 B)\n"
            "State:              OPTIMAL\n"
            "PD IDs:             [0 1 2]\n"
            "Number of VDs:      1\n"
            "Attributes:         \n"
            "                    rebuild_speed = low\n");
  run = Run({"describe", "dg", "0", "--format", "json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"].dump(),
            "{\"DgId\":0,\"Mode\":\"RAID5 (Rescue)\",\"Capacity\":1000204886016,\"Free\":0,"
            "\"Used\":1000204886016,\"State\":\"OPTIMAL\",\"Progress\":\"\",\"Status\":\"\","
            "\"PdIds\":[0,1,2],\"NumOfVds\":1,\"Attrs\":{\"rebuild_speed\":\"low\"}}");

  // Id 8 is beyond the imported groups too, so it is a usage error with status 3. Id 5 is a
  // possible imported group that doesn't exist, which gives status 2.
  run = Run({"describe", "dg", "8"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err,
              StartsWith("Describe drive group failed: Specified DG ID incorrect format: "));
  // An MD group the store lacks: a plain error on the component's line, no JSON.
  run = Run({"describe", "dg", "5", "--format", "json"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "Describe drive group DG5 failed: DG5 does not exist\n");
  EXPECT_EQ(run.out, "");
  // Two successful runs, two requests: groups 8 and 5 never reach the engine.
  EXPECT_EQ(engine_->Requests("DriveGroupDescribe").size(), 2u);
}

// The drive id is read as an unsigned 32-bit number and sent as a signed one. 4294967295, the
// largest, therefore arrives as -1, and 4294967296 no longer fits and is refused.
TEST_F(TolvactlTest, DescribePhysicalDriveWithSmartLog) {
  engine_->Answer("PhysicalDriveDescribe",
                  "physical_drive_detail { pd_id: -1 dg_id: 0 slot_id: 2 guid: 'nqn.a' "
                  "model: 'M ' sector_num: 1953525168 state: PDS_ONLINE numa_node: -1 "
                  "devpath: 'D' smart_log { temperature: 35 data_units_read_high: 1 } }");
  ToolRun run = Run({"describe", "pd", "4294967295"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(engine_->Requests("PhysicalDriveDescribe"), ElementsAre("pd_id: -1\n"));
  EXPECT_THAT(run.out, StartsWith("PD ID:              -1\nDG ID:              0\n"
                                  "Slot ID:            2\nGUID:               nqn.a\n"
                                  "Model:              M\nSerial:             \n"
                                  "Capacity:           1.0 TB\nState:              ONLINE\n"
                                  "Device Path:        D\nNuma Node:          N/A\n"
                                  "Attributes:         \n"
                                  "                    hotspare = \n"
                                  "                    locating = false\n"
                                  "SMART Log:          \n"));
  // Celsius is turned into Kelvin by adding 273: 35 becomes 308.
  EXPECT_THAT(run.out, HasSubstr("                    Composite Temperature                    : "
                                 "35°C (308 Kelvin)             \n"));
  // The counter arrives as two 64-bit halves. A high half of 1 and a low half of 0 make 2^64,
  // which takes more than 64 bits to print.
  EXPECT_THAT(run.out,
              HasSubstr("Data Units Read                          : 18446744073709551616"));
  run = Run({"describe", "pd", "0", "--format", "json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"]["SMARTLog"].size(), 22u);
  EXPECT_EQ(Run({"describe", "pd", "4294967296"}).status, 3);
  // Drive 32 is the first id above the engine's range, so it is looked up among the imported
  // drives and reported as missing with status 2.
  run = Run({"describe", "pd", "32"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "Describe physical drive PD32 failed: PD32 does not exist\n");
}

// One block is 4096 bytes, hence "4.1 kB". The request shows the volume id alone because group 0
// is omitted from the text, and a volume exported nowhere gives an empty list in both formats.
TEST_F(TolvactlTest, DescribeVirtualDrive) {
  engine_->Answer("VirtualDriveDescribe",
                  "virtual_drive { dg_id: 0 vd_id: 1 model: 'TOLVA VD' nqn: 'nqn.x:1' "
                  "dev_path: 'P' block_num: 1 state: DGS_DEGRADED }");
  ToolRun run = Run({"describe", "vd", "0", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "DG ID:              0\nVD ID:              1\nModel:              TOLVA VD\n"
            "NQN:                nqn.x:1\nDevicePath:         P\n"
            "Size:               4.1 kB (4096 B)\nState:              DEGRADED\n"
            "Description:        \nExported:           []\n");
  EXPECT_THAT(engine_->Requests("VirtualDriveDescribe"), ElementsAre("vd_id: 1\n"));
  run = Run({"describe", "vd", "0", "1", "--format", "json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"]["Exported"].dump(), "[]");
  // A missing imported group ends with status 5 here, while describing the group itself ends with
  // 2.
  run = Run({"describe", "vd", "5", "0"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "Describe virtual drive failed: DG5 does not exist\n");
  EXPECT_EQ(Run({"describe", "vd", "0", "x"}).status, 3);
}

// The reply has two device addresses but one domain, so the second address has to fall back to
// domain 0 instead of reading past the shorter list.
TEST_F(TolvactlTest, DescribeLedConfigAsYamlWithMissingDomainsAsZero) {
  engine_->Answer("ConfigDescribe",
                  "led_conf { vendor: 'on' led_bdf: 6144 led_bdf: 6400 led_domain: 1 "
                  "use_conf_addr: true pwr_state { key: 1 value: 5 } "
                  "special_pattern { key: 3 value { pattern_steps { type: LT_ATTN stat: LS_BLINK "
                  "ms: 500 } } } }");
  ToolRun run = Run({"describe", "conf", "led"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The YAML is printed on standard error, directly after the result line; a script reading
  // standard output sees the settings just in the JSON form.
  EXPECT_THAT(run.err, StartsWith("Describe config successfully.\nauto_import: false\n"
                                  "vendor: \"on\"\nproduct: \"\"\n"));
  // Each entry is the domain in four hex digits followed by the address in six: 6144 is 0x1800, so
  // domain 1 gives 0x0001001800. 6400 is 0x1900 and gets the domain 0000.
  EXPECT_THAT(run.err, HasSubstr("led_bdf:\n    - \"0x0001001800\"\n    - \"0x0000001900\"\n"));
  // Both power states are written even though the reply contains one. Key 1 is "on" with 5, and
  // the absent "off" prints as 0x00.
  EXPECT_THAT(run.err,
              HasSubstr("    pwr:\n        \"off\": \"0x00\"\n        \"on\": \"0x05\"\n"));
  EXPECT_THAT(run.err, HasSubstr("special_pattern:\n    locate:\n        - led_type: attn\n"
                                 "          stat: blink\n          ms: 500\n\n"));
  run = Run({"describe", "conf", "led", "--format", "json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"]["LedBdf"].dump(),
            "[\"0x0001001800\",\"0x0000001900\"]");
  engine_->Fail("ConfigDescribe", grpc::StatusCode::NOT_FOUND, "LED config does not exist");
  // The engine's NOT_FOUND and a config name the tool doesn't know both end with 5, so the status
  // alone can't tell them apart.
  EXPECT_EQ(Run({"describe", "conf", "led"}).status, 5);
  EXPECT_EQ(Run({"describe", "conf", "x"}).status, 5);
}

// Unlike the LED settings, the key list goes to standard output. It names the devices and never
// shows a key.
TEST_F(TolvactlTest, DescribeSedKeysAndConsistencyCheck) {
  engine_->Answer("ConfigDescribe", "sed_reply { guids: 'nqn.a' guids: 'nqn.b' }");
  ToolRun run = Run({"describe", "conf", "sed"});
  EXPECT_EQ(run.out, "Totally 2 SED keys.\nDevice GUIDs:\n    nqn.a\n    nqn.b\n");
  engine_->Answer("ConfigDescribe", "");
  run = Run({"describe", "conf", "sed", "--format", "json"});
  // An empty reply still gives an object, not null, because the call itself succeeded.
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"].dump(), "{}");

  // Two groups share one running task. Group 0 has a start time and a position of 1 in 4, so it
  // shows as checking at 25.00%. Group 2 has neither and shows as pending, with its times left
  // blank.
  engine_->Answer("CCDescribe",
                  "schedule_mode: CCS_WEEKLY excluded_dgs: 1 cc_policy: CCP_AUTO_FIX "
                  "cur_tasks { key: 0 value { running: true sub_tasks { dg_id: 0 cur_pos: 1 "
                  "end_pos: 4 started_epoch: 100 } sub_tasks { dg_id: 2 } } }");
  // The zone is pinned because the start time is printed in local time: epoch 100 is 00:01:40 in
  // UTC.
  run = RunTool(machine_, {"describe", "cc", "--daemon-port", std::to_string(engine_->port())},
                {"TZ=UTC"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Schedule Mode:      weekly\nSchedule Base:      \nExcluded DGs:       [1]\n"
            "Policy:             auto_fix\nNext Schedule:      \nCurrent Task:       2 DG(s)\n"
            "                    -DG0: Checking (progress: 25.00%)\n"
            "                    \tStart Time: 1970-01-01 00:01:40 +0000 UTC\n"
            "                    \tEnd Time: \n"
            "                    -DG2: Pending\n"
            "                    \tStart Time: \n"
            "                    \tEnd Time: \n");
}

TEST_F(TolvactlTest, ReplacePhysicalDriveSendsBothWordsUnchanged) {
  // A negative id passes the word checks (after "--", which ends the flags) and is sent.
  for (const auto& device : {"/dev/nvme1", "nqn.x", "t10.y", "naa.z", "uuid.u", "eui.e"}) {
    // The port flag has to come before "--", so Run can't be used. After "--" the tool takes "-1"
    // as a word and not as a flag.
    ToolRun run = RunTool(machine_, {"replace", "pd", "--daemon-port",
                                     std::to_string(engine_->port()), "--", "-1", device});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Replace physical drive successfully.\n");
    EXPECT_EQ(engine_->Requests("PhysicalDriveReplace").back(),
              std::string("old_pd_id: -1\nnew_dev: \"") + device + "\"\n");
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The three cases fail on the word count, the drive id and the device prefix, each with status 3
  // and the usage of this command. The accepted prefixes include "eui.", which create refuses.
  for (const auto& c : std::vector<Case>{
           {{"replace", "pd", "0"}, "Requires exactly 2 argument(s)"},
           {{"replace", "pd", "x", "sda"},
            "Specified incorrect PD ID format: invalid number \"x\""},
           {{"replace", "pd", "0", "sda"},
            "Invalid prefix: sda (Expects: [/dev/nvme /dev/sd tolva.blk: t10. naa. nqn. uuid. "
            "eui.])"}}) {
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 3) << c.message;
    EXPECT_THAT(run.err, StartsWith("Replace physical drive failed: " + c.message + "\n"));
    EXPECT_THAT(run.err, HasSubstr("Usage:\n  tolvactl replace physical_drive <OLD_PD_ID>"));
  }
  // One request for each of the six prefixes above. It is counted before the failing call below
  // adds another.
  EXPECT_EQ(engine_->Requests("PhysicalDriveReplace").size(), 6u);
  engine_->Fail("PhysicalDriveReplace", grpc::StatusCode::FAILED_PRECONDITION,
                "PDReplace: PD0 is not in FAILED, OFFLINE or MISSING state");
  // "rep" is an alias of the verb, and the messages still say "Replace". FAILED_PRECONDITION is 9
  // in gRPC and becomes the exit status.
  ToolRun run = Run({"rep", "physical_drive", "0", "/dev/nvme1"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err,
            "Replace physical drive failed: PDReplace: PD0 is not in FAILED, OFFLINE or MISSING "
            "state\n");
}

TEST_F(TolvactlTest, SetConsistencyCheckSchedulePolicyAndExcludedGroups) {
  std::vector<std::string> tz = {"TZ=UTC"};
  // Holds tz by reference, so assigning to tz between calls changes the zone of the runs that
  // follow. A copy would leave the Tokyo case running in UTC.
  auto set = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"set", "cc"});
    words.push_back("--daemon-port");
    words.push_back(std::to_string(engine_->port()));
    return RunTool(machine_, words, tz);
  };
  ToolRun run = set({"schedule_mode", "daily", "2022/05/01", "13"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Set consistency check successfully.\n");
  // 1 May 2022 13:00 UTC.
  EXPECT_EQ(engine_->Requests("CCSetScheduleMode").back(),
            "mode: CCS_DAILY\nbase_epoch: 1651410000\n");
  tz = {"TZ=Asia/Tokyo"};
  set({"schedule_mode", "hourly", "2022/05/01", "13"});
  // The date and hour are read in the local zone. Tokyo is nine hours ahead of UTC, so 13:00 there
  // is 04:00 UTC, and the value is 9 * 3600 = 32400 seconds less than in the UTC run.
  EXPECT_EQ(engine_->Requests("CCSetScheduleMode").back(),
            "mode: CCS_HOURLY\nbase_epoch: 1651377600\n");
  set({"schedule_mode", "off"});
  // "off" is the zero value of the mode and takes no date, so the request is empty.
  EXPECT_EQ(engine_->Requests("CCSetScheduleMode").back(), "");
  set({"policy", "auto_fix"});
  EXPECT_EQ(engine_->Requests("CCSetPolicy").back(), "policy: CCP_AUTO_FIX\n");
  set({"excluded_dgs", "none"});
  set({"excluded_dgs", "0", "2-3", "2"});
  // "none" clears the exclusions by sending an empty list. In the second call the repeated 2 is
  // dropped, because the range "2-3" already covers it.
  EXPECT_THAT(engine_->Requests("CCSetExcludedDGs"),
              ElementsAre("", "dg_ids: 0\ndg_ids: 2\ndg_ids: 3\n"));

  struct Case {
    std::vector<std::string> words;
    int status;
    std::string message;
  };
  // The date is checked in steps: the shape with its slashes, then year, month, day and hour on
  // their own, and then the date as a whole. "2023/02/30" passes the separate checks and fails the
  // last, since February has no 30th. The word count depends on the mode: two for "off", four for
  // the others.
  for (const auto& c : std::vector<Case>{
           {{"schedule_mode"}, 3, "Requires at least 2 argument(s)"},
           {{"schedule", "off"}, 3, "Unknown consistency check config: schedule"},
           {{"schedule_mode", "Daily", "2022/05/01", "13"},
            3,
            "Unknown schedule_mode value: Daily"},
           {{"schedule_mode", "off", "2022/05/01", "13"}, 3, "Need exactly 2 arguments"},
           {{"schedule_mode", "weekly", "2022/05/01"}, 3, "Need exactly 4 arguments"},
           {{"schedule_mode", "weekly", "2022-05-01", "1"}, 3, "Failed to parse date: 2022-05-01"},
           {{"schedule_mode", "weekly", "y/05/01", "1"}, 3, "Invalid year: y"},
           {{"schedule_mode", "weekly", "2022/13/01", "13"}, 3, "Invalid month: 13"},
           {{"schedule_mode", "weekly", "2022/12/32", "13"}, 3, "Invalid day: 32"},
           {{"schedule_mode", "weekly", "2022/05/01", "24"}, 3, "Invalid hour: 24"},
           {{"schedule_mode", "monthly", "2023/02/30", "10"}, 3, "Invalid date: 2023/02/30"},
           {{"policy", "fix"}, 3, "Unknown consistency check policy: fix"},
           {{"policy", "auto_fix", "x"}, 3, "Need exactly 2 arguments"},
           {{"excluded_dgs", "4"}, 2, "Out of range: Min=0, Max=3, Input=4"}}) {
    run = set(c.words);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_THAT(run.err, StartsWith("Set consistency check failed: " + c.message + "\n"));
    // The usage text appears exactly when the status is 3. The group id out of range ends with 2
    // and prints the message alone.
    EXPECT_EQ(run.err.find("Usage:") != std::string::npos, c.status == 3) << c.message;
  }
  // Daily, hourly and off make three. This and the two counts below show that none of the refused
  // cases reached the engine.
  EXPECT_EQ(engine_->Requests("CCSetScheduleMode").size(), 3u);
  EXPECT_EQ(engine_->Requests("CCSetPolicy").size(), 1u);
  EXPECT_EQ(engine_->Requests("CCSetExcludedDGs").size(), 2u);
}

// Without group ids the request is empty, which leaves the choice of groups to the engine. Ids may
// follow the policy flag and its value.
TEST_F(TolvactlTest, StartAndStopConsistencyCheck) {
  ToolRun run = Run({"start", "cc", "manual_task"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Start consistency check successfully.\n");
  Run({"start", "cc", "manual_task", "-p", "stop_on_error", "1"});
  Run({"start", "cc", "manual_task", "--policy", "auto_fix", "2", "3"});
  EXPECT_THAT(engine_->Requests("CCStartManualTask"),
              ElementsAre("", "dg_ids: 1\npolicy: CCP_STOP_ON_ERROR\n",
                          "dg_ids: 2\ndg_ids: 3\npolicy: CCP_AUTO_FIX\n"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are compared whole, since start and stop have different prefixes. An id out of range
  // is a usage error with status 3 here, while "set cc excluded_dgs" gives 2 for the same mistake.
  for (const auto& c : std::vector<Case>{
           {{"start", "cc"}, "Start consistency check failed: Requires at least 1 argument(s)"},
           {{"start", "cc", "current_task"},
            "Start consistency check failed: only manual_task supported"},
           {{"start", "cc", "manual_task", "5"},
            "Start consistency check failed: Invalid DG IDs: Out of range: Min=0, Max=3, Input=5"},
           {{"start", "cc", "manual_task", "-p", "fix"},
            "Start consistency check failed: Unknown consistency check policy: fix"},
           {{"stop", "cc"}, "Stop consistency check failed: Requires exactly 1 argument(s)"},
           {{"stop", "cc", "manual_task"},
            "Stop consistency check failed: only current_task supported"}}) {
    run = Run(c.args);
    EXPECT_EQ(run.status, 3) << c.message;
    EXPECT_THAT(run.err, StartsWith(c.message + "\n"));
  }
  // Scripted after the successful starts, so it affects just the run below. Both failures show the
  // engine's code coming through as the exit status: 9 here and 5 for the stop.
  engine_->Fail("CCStartManualTask", grpc::StatusCode::FAILED_PRECONDITION,
                "Failed to start manual CC: Another CC task is running.");
  run = Run({"start", "cc", "manual_task"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err,
            "Start consistency check failed: Failed to start manual CC: Another CC task is "
            "running.\n");
  engine_->Fail("CCStopCurrentTask", grpc::StatusCode::NOT_FOUND,
                "Failed to stop current CC: No running CC task.");
  run = Run({"stop", "cc", "current_task"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err,
            "Stop consistency check failed: Failed to stop current CC: No running CC task.\n");
  // The refused "stop cc" cases sent nothing, so the one request is the call that the engine
  // turned down.
  EXPECT_EQ(engine_->Requests("CCStopCurrentTask").size(), 1u);
}

// The tool knows the attributes and the values each one allows, so a misspelled value is refused
// locally and the message lists the choices.
TEST_F(TolvactlTest, EditDriveGroupChecksTheAttributeTable) {
  ToolRun run = Run({"edit", "dg", "0", "rebuild_speed", "high"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Edit drive group successfully.\n");
  EXPECT_THAT(engine_->Requests("DriveGroupEdit"),
              ElementsAre("attr: \"rebuild_speed\"\nval: \"high\"\n"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"edit", "dg", "0", "rebuild_speed", "fast"},
            "Invalid rebuild_speed value: fast (Expects: [low normal high])"},
           {{"edit", "dg", "0", "rebuild_speed", "high", "extra"},
            "Requires exactly 3 argument(s)"},
           {{"edit", "dg", "x", "marker", "forced_online"},
            "Specified DG ID incorrect format: invalid number \"x\""},
           {{"edit", "dg", "0", "speed", "high"},
            "Unknown attribute: speed (Expects: [locating marker rebuild_speed rescue_mode])"}}) {
    run = Run(c.args);
    EXPECT_EQ(run.status, 3) << c.message;
    EXPECT_THAT(run.err, StartsWith("Edit drive group failed: " + c.message + "\n"));
  }
  // Group 3 is a valid id, so whether it exists is for the engine to say, and its NOT_FOUND ends
  // the run with 5.
  engine_->Fail("DriveGroupEdit", grpc::StatusCode::NOT_FOUND, "DG3 not found");
  run = Run({"edit", "dg", "3", "locating", "start"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "Edit drive group failed: DG3 not found\n");
  run = Run({"edit", "dg", "0", "rebuild_speed", "high"});
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Usage:")));
}

// The text matched ends with a newline so that "pd_id: 1" doesn't also match 10 or 15.
TEST_F(TolvactlTest, EditPhysicalDrivesOneByOneWithPerIdResults) {
  engine_->FailWhen("PhysicalDriveEdit", "pd_id: 1\n", grpc::StatusCode::FAILED_PRECONDITION,
                    "PD1 not in valid state: FAILED");
  // Drives are edited in separate calls, and a failure doesn't stop the ones after it: drive 1
  // fails, yet 2 and 5 are still edited. The report lists all the successes before the failure,
  // whatever the order of the calls.
  ToolRun run = Run({"edit", "pd", "0-2,5", "marker", "offline"});
  EXPECT_EQ(run.status, 1001 & 0xFF);
  EXPECT_EQ(run.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD0 successfully.\n"
            "Edit physical drive PD2 successfully.\n"
            "Edit physical drive PD5 successfully.\n"
            "Edit physical drive PD1 failed: PD1 not in valid state: FAILED\n");
  std::vector<std::string> ids;
  for (const auto& request : engine_->Requests("PhysicalDriveEdit")) {
    // Takes the first line of each request, which is normally the drive id. Drive 0 has no pd_id
    // line in the text, so its first line is the attribute, as the expected list shows.
    ids.push_back(request.substr(0, request.find('\n')));
    EXPECT_THAT(request, HasSubstr("attr: \"marker\"\nval: \"offline\"\n"));
  }
  EXPECT_THAT(ids, ElementsAre("attr: \"marker\"", "pd_id: 1", "pd_id: 2", "pd_id: 5"));

  run = Run({"edit", "pd", "0,1", "marker", "bad", "--format", "json"});
  // In JSON mode standard error carries the summary alone; the results for each drive move into
  // the document.
  EXPECT_EQ(run.err, "Edit physical drive failed: Failed to edit some PDs.\n");
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"].dump(),
            "{\"SuccessfulPdIds\":[0],\"FailedPdIds\":[{\"Id\":1,\"ErrorCode\":9,"
            "\"ErrorMessage\":\"PD1 not in valid state: FAILED\"}]}");
  // Repeated ids are not merged here: "0,0" edits drive 0 twice and reports it twice. With no
  // failures the failed list is null, not an empty list.
  run = Run({"edit", "pd", "0,0", "marker", "good", "--format", "json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"].dump(),
            "{\"SuccessfulPdIds\":[0,0],\"FailedPdIds\":null}");
}

// Which groups a hot spare may serve depends on those that exist, so the tool first asks the
// engine for the live ids. With 0, 1 and 2 live, 3 is refused although it is a valid group id, and
// the message lists the live ones.
TEST_F(TolvactlTest, EditPhysicalDriveHotspareTakesTheLiveGroupIds) {
  engine_->Answer("DriveGroupListID", "dg_ids: 0 dg_ids: 1 dg_ids: 2");
  struct Case {
    std::vector<std::string> words;
    std::string value;  // sent; empty: refused with `message`
    std::string message;
  };
  // Ids from several words are joined into one comma list with repeats dropped and their order
  // kept: "2,0" and "0" become "2,0". "none" and "global" stand alone, and a word after "none" is
  // ignored.
  for (const auto& c : std::vector<Case>{
           {{"0-1", "2"}, "0,1,2", ""},
           {{"2,0", "0"}, "2,0", ""},
           {{"global"}, "global", ""},
           {{"none", "extra"}, "none", ""},
           {{"3"}, "", "Invalid hotspare value: 3 (Expects: [none global 0 1 2])"},
           {{"4"}, "", "Invalid hotspare value: 4 (Expects: [none global 0 1 2])"},
           {{"spare"}, "", "Invalid hotspare value: spare (Expects: [none global 0 1 2])"}}) {
    std::vector<std::string> args = {"edit", "pd", "0", "hotspare"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    // Requests pile up across the loop, so a refused case is compared with the count from just
    // before its own run.
    size_t before = engine_->Requests("PhysicalDriveEdit").size();
    ToolRun run = Run(args);
    if (c.value.empty()) {
      EXPECT_EQ(run.status, 3) << c.message;
      EXPECT_THAT(run.err, StartsWith("Edit physical drive failed: " + c.message + "\n"));
      EXPECT_EQ(engine_->Requests("PhysicalDriveEdit").size(), before);
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(engine_->Requests("PhysicalDriveEdit").back(),
                "attr: \"hotspare\"\nval: \"" + c.value + "\"\n");
    }
  }
  // The drive id is limited to 0 to 31 for this attribute table too, so 32 is refused as a usage
  // error.
  ToolRun run = Run({"edit", "pd", "32", "marker", "offline"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, StartsWith("Edit physical drive failed: Specified PD ID incorrect format: "
                                  "Out of range: Min=0, Max=31, Input=32\n"));
  EXPECT_EQ(Run({"edit", "pd", "0", "marker"}).status, 3);
}

// The key is read from standard input after a prompt and never given as a word of the command.
// Whole files of keys go through the "file" form, tested further down.
TEST_F(TolvactlTest, EditConfigSedKeysFromTheTerminalAndFromAFile) {
  ToolRun run = Run({"edit", "conf", "sed", "nqn.drive-a", "--verbosity"}, "s3cr3t-key\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Enter Key: ");
  EXPECT_EQ(run.err, "Edit config successfully.\n");
  EXPECT_THAT(engine_->Requests("ConfigEdit"),
              ElementsAre("type: CT_SED\nsed_conf {\n  key_map {\n    key: \"nqn.drive-a\"\n"
                          "    value {\n      range_key {\n        key: 0\n        value: "
                          "\"s3cr3t-key\"\n      }\n    }\n  }\n}\n"));
  // The tool logs its command line, and the run above also had --verbosity, so this makes sure
  // that the key typed at the prompt stays out of the log.
  EXPECT_THAT(ReadWhole(C("Program Files/Quorvex/logs/tolvactl.log")),
              ::testing::Not(HasSubstr("s3cr3t")));

  fs::path keys = machine_ / "keys.txt";
  // One file covers the lenient parts of the format: spaces around names and keys, Windows line
  // endings, a blank line, an empty key ("t10.b,"), a space inside a key ("k 2" is stored as "k2")
  // and a device given twice, where the later key wins.
  std::ofstream(keys) << "nqn.a , key-1\r\n\r\n  t10.b,\nnaa.c,k 2\nnqn.a,key-3\n";
  run = Run({"edit", "conf", "sed", "file", keys.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  tvapi::ConfigEditRequest sent;
  // Parsed back into a message because protobuf doesn't promise an order for map entries.
  // Comparing the text could fail although the content is right; the std::map below sorts the
  // entries by device.
  ASSERT_TRUE(
      google::protobuf::TextFormat::ParseFromString(engine_->Requests("ConfigEdit")[1], &sent));
  std::map<std::string, std::string> stored;
  for (const auto& [guid, key] : sent.sed_conf().key_map()) stored[guid] = key.range_key().at(0);
  EXPECT_THAT(stored, ElementsAre(std::pair<const std::string, std::string>("naa.c", "k2"),
                                  std::pair<const std::string, std::string>("nqn.a", "key-3"),
                                  std::pair<const std::string, std::string>("t10.b", "")));

  struct Case {
    std::string content;
    std::string message;
  };
  // One bad line refuses the whole file, even when the lines before it are fine. A line needs
  // exactly one comma, so "nqn.b,k,2" and "nqn.a k" both fail with their line number, counted from
  // 1. Prefixes are case sensitive.
  for (const auto& c : std::vector<Case>{
           {"nqn.a,k\nnqn.b,k,2\n", "Invalid format in file " + keys.string() + ", line 2"},
           {"nqn.a k\n", "Invalid format in file " + keys.string() + ", line 1"},
           {"NQN.a,k\n", "Invalid GUID: NQN.a"}}) {
    std::ofstream(keys) << c.content;
    run = Run({"edit", "conf", "sed", "file", keys.string()});
    EXPECT_EQ(run.status, 3) << c.message;
    EXPECT_THAT(run.err,
                StartsWith("Edit config failed: " + c.message + ": " + keys.string() + "\n"));
  }
  // The statuses differ by cause: 5 for a config that can't be edited, 9 for a device name without
  // a known prefix, and 3 for missing words, an unreadable key file or no key on standard input.
  std::vector<std::pair<std::vector<std::string>, int>> refusals = {
      {{"edit", "conf", "led", "x"}, 5},
      {{"edit", "conf", "sed", "abc"}, 9},
      {{"edit", "conf", "sed"}, 3},
      {{"edit", "conf", "sed", "file"}, 3},
      {{"edit", "conf", "sed", "file", (machine_ / "absent").string()}, 3},
      {{"edit", "conf", "sed", "nqn.a"}, 3}};  // no key on standard input
  for (const auto& [args, status] : refusals) EXPECT_EQ(Run(args).status, status) << args[3];
  EXPECT_THAT(Run({"edit", "conf", "led", "x"}).err,
              StartsWith("Edit config failed: Unknown config:  led\n"));
  // Two edits were accepted, one from the prompt and one from the file.
  EXPECT_EQ(engine_->Requests("ConfigEdit").size(), 2u);
}

// Builds a small host tree under root_, with an fstab, device files, sysfs links and scripts in
// place of dmsetup and systemctl, so that the mount update can run without touching the real host.
// Update passes the tree to the tool, and the scripts leave logs in it for the tests to read.
class TolvactlUpdateTest : public TolvactlTest {
 protected:
  // The base comes first because root_ lies inside its machine_. The devices are empty regular
  // files: the tests need their names and links, not their contents.
  void SetUp() override {
    TolvactlTest::SetUp();
    root_ = machine_ / "root";
    for (const char* folder : {"etc/systemd/system", "dev/disk/by-uuid", "dev/mapper",
                               "sys/dev/block", "sys/devices/virtual/block/tvd2n1", "bin"}) {
      fs::create_directories(root_ / folder);
    }
    for (const char* device : {"dev/tvd0n1", "dev/tvd1n1", "dev/dm-3", "dev/dm-4", "dev/sda1"}) {
      std::ofstream(root_ / device) << "";
    }
    // The link targets are relative, so they resolve inside root_. From dev/disk/by-uuid,
    // "../../tvd0n1" is dev/tvd0n1; an absolute target would lead out to the host's own /dev.
    fs::create_symlink("../../tvd0n1", root_ / "dev/disk/by-uuid/1111");
    fs::create_symlink("../dm-3", root_ / "dev/mapper/cache0");
    fs::create_symlink("../../devices/virtual/block/tvd2n1", root_ / "sys/dev/block/259:1");
    // Three of the six mounts must be bound: by UUID, by device name (with a tab as separator) and
    // through the cache device. \040 is how fstab writes a space. dm-4 lies on the same 259:1 but
    // is a "linear" target, sda1 is an ordinary disk and /dev/missing doesn't exist, so these
    // three are left alone.
    std::ofstream(root_ / "etc/fstab") << "# device mount type options\n"
                                          "UUID=1111 /data/a ext4 defaults 0 0\n"
                                          "/dev/tvd1n1\t/data-x xfs defaults 0 0\n"
                                          "/dev/mapper/cache0 /cached\\040disk ext4 defaults 0 0\n"
                                          "/dev/dm-4 /plain-dm ext4 defaults 0 0\n"
                                          "/dev/sda1 / ext4 defaults 0 1\n"
                                          "/dev/missing /gone ext4 defaults 0 0\n";
    // The stand-ins of dmsetup and systemctl record their arguments.
    WriteScript("dmsetup",
                "echo \"$@\" >> \"$ROOT/dmsetup.log\"\n"
                "[ \"$2\" = /dev/dm-3 ] && echo '0 2097152 stripecache 253:3 259:1 64'\n"
                "[ \"$2\" = /dev/dm-4 ] && echo '0 2097152 linear 259:1 0'\n"
                "exit 0\n");
    WriteScript("systemctl", "echo \"$@\" >> \"$ROOT/systemctl.log\"\nexit ${SYSTEMCTL_EXIT:-0}\n");
  }

  // The stream has to be closed before the tool runs the script, since Linux refuses to execute a
  // file that is open for writing. The temporary is closed at the end of its own statement.
  void WriteScript(const std::string& name, const std::string& body) {
    fs::path script = root_ / "bin" / name;
    std::ofstream(script) << "#!/bin/sh\n" << body;
    fs::permissions(script, fs::perms::owner_all);
  }

  // Takes the unit name already escaped and without its suffix: /data/a is "data-a", and /data-x
  // is "data\x2dx".
  void WriteDropIn(const std::string& unit, const std::string& content) {
    fs::create_directories(root_ / "etc/systemd/system" / (unit + ".mount.d"));
    std::ofstream(root_ / "etc/systemd/system" / (unit + ".mount.d") / "override.conf") << content;
  }
  std::string DropIn(const std::string& unit) {
    return ReadWhole(root_ / "etc/systemd/system" / (unit + ".mount.d") / "override.conf");
  }

  // TOLVA_HOST_ROOT moves the tool's host files under root_, and ROOT tells the scripts where to
  // log. The fixture's bin folder has to come first in PATH, or the host's own dmsetup and
  // systemctl would run. The engine port is needed as well, because this command also checks that
  // the service is alive.
  ToolRun Update(std::vector<std::string> words, std::vector<std::string> env = {}) {
    words.insert(words.begin(), {"update", "mount_dependency"});
    words.push_back("--daemon-port");
    words.push_back(std::to_string(engine_->port()));
    env.push_back("TOLVA_HOST_ROOT=" + root_.string());
    env.push_back("ROOT=" + root_.string());
    env.push_back("PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin");
    return RunTool(machine_, words, env);
  }

  fs::path root_;
};

// The exact text the tool writes, which is also how it recognises its own files later. A drop-in
// that differs by a single character counts as someone else's and isn't removed.
const char kDropIn[] = "[Unit]\nBindsTo=tolva.service\nAfter=tolva.service\n";

// Three drop-ins exist beforehand. "old" has the tool's text but no mount in fstab, so it goes.
// "custom" has one more character and stays. "data-a" has other content but belongs to a mount
// that must be bound, so it is overwritten.
TEST_F(TolvactlUpdateTest, BindsTheVirtualDriveMountsToTheService) {
  WriteDropIn("old", kDropIn);
  WriteDropIn("custom", std::string(kDropIn) + "#");
  WriteDropIn("data-a", "[Unit]\nBindsTo=other.service\n");
  ToolRun run = Update({});
  EXPECT_EQ(run.status, 0) << run.err;
  // Additions follow the order of fstab, with the space in "/cached disk" decoded, and removals
  // come last. The removed path is worked out from the unit name, as "old" appears in no fstab
  // line.
  EXPECT_EQ(run.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /data/a successfully.\n"
            "Update mount dependency Added mount point: /data-x successfully.\n"
            "Update mount dependency Added mount point: /cached disk successfully.\n"
            "Update mount dependency Removed mount point: /old successfully.\n");
  EXPECT_EQ(DropIn("data-a"), kDropIn);
  // In a unit name "-" stands for a slash, so a real hyphen becomes \x2d and a space \x20. Without
  // the escape /data-x and /data/x would share one unit.
  EXPECT_EQ(DropIn("data\\x2dx"), kDropIn);
  EXPECT_EQ(DropIn("cached\\x20disk"), kDropIn);
  EXPECT_EQ(fs::status(root_ / "etc/systemd/system/data-a.mount.d/override.conf").permissions() &
                fs::perms::all,
            fs::perms(0644));
  // The folder itself has to go, not just the file in it.
  EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system/old.mount.d"));
  EXPECT_EQ(DropIn("custom"), std::string(kDropIn) + "#");
  EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system/plain-dm.mount.d"));
  // systemd is reloaded once for the whole update, not once for each drop-in.
  EXPECT_EQ(ReadWhole(root_ / "systemctl.log"), "daemon-reload\n");
  // dmsetup is asked about the two device-mapper devices and no others. /dev/mapper/cache0 appears
  // under the name its link leads to, /dev/dm-3.
  EXPECT_EQ(ReadWhole(root_ / "dmsetup.log"), "table /dev/dm-3\ntable /dev/dm-4\n");

  // With nothing left to bind, our drop-ins go and systemd is still reloaded.
  std::ofstream(root_ / "etc/fstab") << "/dev/sda1 / ext4 defaults 0 1\n";
  run = Update({"--format", "json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Lists without entries are null. The order fits sorted unit names, where "-" comes before "\":
  // data-a precedes data\x2dx. Sorted as paths, /data-x would come before /data/a.
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"].dump(),
            "{\"DependedMountPoints\":null,\"RemovedDependencies\":[\"/cached disk\",\"/data/a\","
            "\"/data-x\"],\"FailedDependencies\":null}");
  EXPECT_EQ(ReadWhole(root_ / "systemctl.log"), "daemon-reload\ndaemon-reload\n");
  EXPECT_EQ(DropIn("custom"), std::string(kDropIn) + "#");
}

TEST_F(TolvactlUpdateTest, FailedWritesAndReloadFailTheCommand) {
  // A file where the drop-in folder of /data-x would go.
  std::ofstream(root_ / "etc/systemd/system/data\\x2dx.mount.d") << "";
  ToolRun run = Update({});
  // One mount point failed and two were bound, so this is a partial failure, again 1001 cut to
  // 233. The others are handled even though /data-x fails, and their lines come first.
  EXPECT_EQ(run.status, 1001 & 0xFF);
  EXPECT_THAT(run.err, StartsWith("Update mount dependency failed: Failed to update some mount "
                                  "dependencies.\n"
                                  "Update mount dependency Added mount point: /data/a "
                                  "successfully.\n"
                                  "Update mount dependency Added mount point: /cached disk "
                                  "successfully.\n"
                                  "Update mount dependency Add mount point: /data-x failed: "));
  // Only the failing mount point left: nothing succeeds once the others are removed.
  std::ofstream(root_ / "etc/fstab") << "/dev/tvd1n1 /data-x xfs defaults 0 0\n";
  run = Update({});
  // /data-x fails again, but removing the two other drop-ins counts as success, so the result is
  // still partial.
  EXPECT_EQ(run.status, 1001 & 0xFF);
  EXPECT_THAT(run.err, HasSubstr("Update mount dependency Removed mount point: /data/a "
                                 "successfully.\n"));
  run = Update({"--format", "json"});
  // Now nothing succeeds at all. The status changes to 9 and the summary no longer says "some".
  EXPECT_EQ(run.status, 9);
  EXPECT_THAT(run.err,
              StartsWith("Update mount dependency failed: Failed to update mount dependencies.\n"));
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["Result"]["FailedDependencies"][0]["MountPoint"],
            "/data-x");

  // With the blocking file gone the drop-in can be written, so what fails in the next run is the
  // reload. That fails the whole command with status 2.
  fs::remove(root_ / "etc/systemd/system/data\\x2dx.mount.d");
  run = Update({}, {"SYSTEMCTL_EXIT=1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, StartsWith("Update mount dependency failed: "));
  EXPECT_EQ(Update({"extra"}).status, 3);
  // Without an fstab there is nothing to compare the drop-ins with, so the command stops with an
  // error. The message shows the path as seen on the host, without the fixture's root.
  fs::remove(root_ / "etc/fstab");
  run = Update({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "Update mount dependency failed: open /etc/fstab: no such file or directory\n");
  // Comes last because the engine keeps echoing from here on. The missing fstab would give 2, so
  // the 9 shows that the liveness check comes before the file is read.
  engine_->set_echo_ping(true);
  EXPECT_EQ(Update({}).status, 9);
}

}  // namespace
}  // namespace tolvactl

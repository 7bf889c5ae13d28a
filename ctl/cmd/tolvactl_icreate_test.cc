// The built tolvactl creating drives, a group and a virtual drive through its prompts against a
// stand-in engine: answers scripted on standard input (one line per prompt), and keys typed on a
// real pseudo-terminal (there also an SED key, which must not be shown).

#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "ctl/cmd/fake_engine.h"
#include "ctl/cmd/fake_engine_fixture.h"
#include "ctl/cmd/tool_run.h"
#include "sim/machine/machine.h"

namespace tolvactl {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The built tolvactl on a pseudo-terminal: what it shows, and keys typed to it.
class PseudoTerminalRun {
 public:
  // The image is built from the machine, the tool's path and the arguments before the fork, so
  // that the child has only Exec left to call.
  PseudoTerminalRun(const fs::path& machine, const std::vector<std::string>& args)
      : image_(machine, TOLVACTL_PATH, args) {
    // forkpty returns twice. The child gets the new pseudo-terminal as its standard input, output
    // and error, and the parent gets the other end in terminal_. The null arguments leave the
    // terminal's name, modes and window size at their defaults.
    pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) image_.Exec();
  }
  // A test that stopped early leaves the program at a prompt: it is killed, not waited for.
  ~PseudoTerminalRun() {
    // After Wait the process is reaped and the descriptor closed, which pid_ = -1 records, so
    // neither is done twice. The check also covers a failed fork: kill with -1 would signal every
    // process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(terminal_);
  }

  // Reads what the program shows until `text` appears (20 seconds at most).
  bool ReadUntil(const std::string& text) {
    // The steady clock is used so that a change of the system time cannot stretch or cut the
    // limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The whole screen since the start is searched, so a text split over two reads is found, but
    // one that was already shown matches at once. Wait for a text that is new at this step.
    while (screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      if (!ReadSome()) break;
    return screen.find(text) != std::string::npos;
  }
  // ASSERT_EQ needs a function returning void. It leaves only Type on a short write: the calling
  // test goes on with a failure recorded.
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // The wait status of the program. One that has not ended within `limit` (still reading
  // keys, say) is killed, and the test fails with what the terminal showed.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Wait may be called once for a run, since it closes the terminal. It stops reading as soon as
    // the program has ended, so a test that needs the last output reads up to it with ReadUntil
    // first.
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    // The terminal is read meanwhile, so that a program writing much never blocks on it.
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      if (!ReadSome()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Zero means that the deadline passed with the program still running. The second waitpid then
    // blocks until the kill has taken effect and fills status with the signal, which the caller
    // can check.
    if (ended == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // ADD_FAILURE does not return, so the descriptor is still closed and the status handed back.
      ADD_FAILURE() << "tolvactl did not end within " << limit.count()
                    << " ms and was killed; the terminal showed:\n"
                    << screen;
    }
    ::close(terminal_);
    // Tells the destructor that there is nothing left to kill or close.
    pid_ = -1;
    return status;
  }

  // Everything read so far, unfiltered: the program's text, its escape sequences and any keys the
  // terminal echoed. It stays readable after Wait.
  std::string screen;

 private:
  // What the terminal has to show within 100 ms; false once it is closed.
  bool ReadSome() {
    // select changes the set it is given, so the set is built anew at each call.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(terminal_, &ready);
    timeval wait{0, 100000};
    // A time-out or an interrupted select counts as "still open, nothing yet". The loops in
    // ReadUntil and Wait end by their own deadlines in that case.
    if (::select(terminal_ + 1, &ready, nullptr, nullptr, &wait) <= 0) return true;
    char buffer[4096];
    ssize_t n = ::read(terminal_, buffer, sizeof buffer);
    // On Linux, reading this end fails with EIO once the program's side is closed, instead of
    // returning 0, so both results mean the end.
    if (n <= 0) return false;
    screen.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Initialised before the constructor's body runs, hence ready when the process forks.
  ExecImage image_;
  int terminal_ = -1;
  // Positive while there is a child to reap, otherwise -1.
  pid_t pid_ = -1;
};

// Adds to the fake engine's fixture one call for the icreate commands. The tests give the scripted
// answers with engine_->Answer or Fail, run the tool, then compare its output and the requests the
// engine received.
class TolvactlICreateTest : public FakeEngineTest {
 protected:
  // The port goes last, so each test gives just the words after icreate. The input is handed over
  // whole, and a prompt beyond its last line meets the end of the input.
  ToolRun Run(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), "icreate");
    args.push_back("--daemon-port");
    args.push_back(std::to_string(engine_->port()));
    return RunTool(machine_, args, {}, input);
  }
};

// One drive for each case of the list: nqn.a has trailing spaces in its model, nqn.c is bound and
// so not offered, and nqn.d has node -1, shown as N/A. Without a node filter the numbers are
// therefore 1 for nqn.a, 2 for nqn.b and 3 for nqn.d.
constexpr char kNvmeDrives[] =
    "nvme_drives { nqn: 'nqn.a' dev_path: 'D0' model: 'M0  ' capacity: 1000 numa_node: 0 }"
    "nvme_drives { nqn: 'nqn.b' dev_path: 'D1' model: 'M1 ' capacity: 3840755982336 "
    "numa_node: 1 }"
    "nvme_drives { nqn: 'nqn.c' dev_path: 'D2' model: 'M2' capacity: 5 numa_node: 1 binded: true }"
    "nvme_drives { nqn: 'nqn.d' dev_path: 'D3' model: 'M3' capacity: 5 numa_node: -1 }";

TEST_F(TolvactlICreateTest, PhysicalDrivesFromTheOfferedNvmeDrives) {
  engine_->Answer("NVMeDriveList", kNvmeDrives);
  engine_->Answer("PhysicalDriveCreate", "pds { pd_id: 4 guid: 'nqn.b' }");
  // Node 1 has nqn.b and nqn.c, and the bound nqn.c drops out, so the answer 1 means nqn.b.
  ToolRun run = Run({"pd", "-n", "1"}, "1\ny\n");
  EXPECT_EQ(run.status, 0) << run.err;
  // Piped answers are not echoed, so the second prompt follows the first one's "> " on the same
  // line. The capacity is 3840755982336 / 2^40 = 3.49, shown as 3.5 TiB.
  EXPECT_EQ(run.out,
            "? Choose one or more NVMe devices:\n"
            "  1) NUMA:1, Device Path:D1, NQN/WWID:nqn.b, Model:M1, Capacity:3.5 TiB\n"
            "> ? Create new physical drive now? (y/N) ");
  EXPECT_EQ(run.err, "Icreate physical drive PD4 (nqn.b) successfully.\n");
  EXPECT_THAT(engine_->Requests("PhysicalDriveCreate"), ElementsAre("nvme_devs: \"nqn.b\"\n"));

  run = Run({"pd"}, "3,1\n\n");  // the default answer is no
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("  3) NUMA:N/A, Device Path:D3, NQN/WWID:nqn.d, Model:M3, "
                                 "Capacity:5 B\n"));
  EXPECT_EQ(run.err, "Icreate physical drive failed: operation canceled\n");
  run = Run({"pd"}, "\n");  // nothing chosen: no confirmation asked
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Create new physical drive now?")));
  // No drive is on node 7. The command fails before its first prompt, so standard output stays
  // empty.
  run = Run({"pd", "-n", "7"}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Icreate physical drive failed: No available NVMe drives\n");
  EXPECT_EQ(run.out, "");
  run = Run({"pd"}, "");  // the end of the input interrupts the prompt
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "Icreate physical drive failed: interrupt\n");
  // Still the request of the first run: a refused, empty or interrupted dialogue creates nothing.
  EXPECT_EQ(engine_->Requests("PhysicalDriveCreate").size(), 1u);

  // A reply with one drive made and one refused. The first has pd_id 0, which must be reported as
  // PD0 and not taken for a missing number.
  engine_->Answer("PhysicalDriveCreate",
                  "pds { pd_id: 0 guid: 'nqn.a' }"
                  "pds { guid: 'nqn.d' code: 5 error_message: 'PDCreate: Invalid GUID nqn.d' }");
  // Spaces separate numbers as well as commas do, and "yes" confirms like "y". The -f flag appears
  // in the request as door_bell_forward.
  run = Run({"pd", "-f"}, "1 3\nyes\n");
  // A process passes on only the low eight bits of its exit code: 1001 is 0x3E9, which leaves
  // 0xE9, or 233.
  EXPECT_EQ(run.status, 1001 & 0xFF);
  EXPECT_EQ(run.err,
            "Icreate physical drive PD0 (nqn.a) successfully.\n"
            "Icreate physical drive nqn.d failed: PDCreate: Invalid GUID nqn.d\n"
            "Icreate physical drive failed: Failed to create some PDs\n");
  EXPECT_EQ(engine_->Requests("PhysicalDriveCreate").back(),
            "nvme_devs: \"nqn.a\"\nnvme_devs: \"nqn.d\"\ndoor_bell_forward: true\n");

  engine_->Fail("NVMeDriveList", grpc::StatusCode::INTERNAL, "Failed to get system NVMe device: 5");
  run = Run({"pd"}, "");
  // The exit status is the gRPC code, and INTERNAL is 13.
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(run.err, "Icreate physical drive failed: Failed to get system NVMe device: 5\n");
}

TEST_F(TolvactlICreateTest, DriveGroupFromTheFreePhysicalDrives) {
  engine_->Answer("PhysicalDriveList",
                  "physical_drives { pd_id: 1 guid: 'nqn.a' model: 'M ' sector_num: 2000 }"
                  "physical_drives { pd_id: 3 guid: 'nqn.b' model: 'M' sector_num: 2000 }");
  engine_->Answer("DriveGroupCreate", "dg_id: 2");
  // The lines answer the mode, the drives and the confirmation in turn. Mode 3 is RAID10, and "2
  // 1" picks PD3 and PD1, which the request below carries as 1, 3 and not in the typed order.
  ToolRun run = Run({"dg"}, "3\n2 1\ny\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("? Drive group RAID mode:\n  1) RAID0\n  2) RAID1\n  3) RAID10\n"
                                  "  4) RAID5\n  5) RAID6\n> "));
  // 2000 sectors shown as 1.0 MB fit sectors of 512 bytes: 1,024,000 bytes.
  EXPECT_THAT(run.out, HasSubstr("  1) PD ID:1, NQN/WWID:nqn.a, Model:M, Capacity:1.0 MB\n"));
  EXPECT_EQ(run.err, "Icreate drive group DG2 successfully.\n");
  EXPECT_THAT(engine_->Requests("PhysicalDriveList"), ElementsAre("dg_id: -1\nfree: true\n"));
  EXPECT_THAT(engine_->Requests("DriveGroupCreate"),
              ElementsAre("pd_ids: 1\npd_ids: 3\nmode: DGM_RAID10\n"));

  run = Run({"dg"}, "");  // interrupted at the mode prompt: nothing is listed
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "interrupt\n");
  // The one listing is that of the first run, which shows that the mode is asked before the engine
  // is queried for drives.
  EXPECT_EQ(engine_->Requests("PhysicalDriveList").size(), 1u);
  run = Run({"dg"}, "1\n\n");  // no confirmation given
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Icreate drive group failed: operation canceled\n");

  // With no free drive the mode is still asked first, so the input needs its answer before the
  // empty list can be met.
  engine_->Answer("PhysicalDriveList", "");
  run = Run({"dg"}, "1\n");
  EXPECT_EQ(run.status, 2);
  // The last "> " belongs to the mode prompt, so the rest of the output is the message alone, here
  // on standard output.
  EXPECT_EQ(run.out.substr(run.out.rfind("> ") + 2), "please provide options to select from\n");
  engine_->Fail("PhysicalDriveList", grpc::StatusCode::UNAVAILABLE, "gone");
  run = Run({"dg"}, "1\n");
  // UNAVAILABLE is gRPC code 14.
  EXPECT_EQ(run.status, 14);
  EXPECT_EQ(run.err, "List physical drive failed: gone\n");
  EXPECT_EQ(engine_->Requests("DriveGroupCreate").size(), 1u);
}

TEST_F(TolvactlICreateTest, VirtualDriveSizeAnswers) {
  // The sizes shown fit blocks of 4096 bytes: 3000 blocks are 12,288,000 bytes (12 MB), and the
  // 1000 free ones are 4,096,000, which is also the default size offered.
  engine_->Answer("DriveGroupList",
                  "drive_groups { dg_id: 1 mode: DGM_RAID5 vd_num: 0 block_num: 3000 "
                  "free_block_num: 1000 used_block_num: 2000 }");
  engine_->Answer("VirtualDriveCreate", "vd_id: 3");
  struct Case {
    std::string answer;
    uint64_t size;  // sent; 0: refused with `message`
    std::string message;
  };
  // A blank answer takes the default. GB counts in powers of ten and GiB in powers of two: 1.5 *
  // 2^30 = 1610612736. Commas are dropped. 20 EB is 2 * 10^19, above the largest 64-bit value of
  // about 1.84 * 10^19, and 0 can be read but is refused as a size.
  for (const auto& c : std::vector<Case>{{"", 4096000, ""},
                                         {"  ", 4096000, ""},
                                         {"10GB", 10000000000, ""},
                                         {"1.5 GiB", 1610612736, ""},
                                         {"1,000", 1000, ""},
                                         {"10 XB", 0, "unhandled size name: xb"},
                                         {"20 EB", 0, "too large: 20 EB"},
                                         {"0", 0, "VD size MUST greater than 0"}}) {
    ToolRun run = Run({"vd"}, "1\n" + c.answer + "\ny\n");
    EXPECT_THAT(run.out,
                StartsWith("? Select drive group:\n  1) DG ID: 1, Mode: DGM_RAID5, VD Num: 0, "
                           "Capacity: 12 MB, Free: 4.1 MB, Used: 8.2 MB\n> ? Virtual drive "
                           "size (default: 4096000): "));
    // The chosen group is written to standard error without a line end, so the result message
    // continues the same line.
    std::string chosen =
        "{DG ID: 1, Mode: DGM_RAID5, VD Num: 0, Capacity: 12 MB, Free: 4.1 MB, Used: 8.2 MB 0}";
    if (c.size != 0) {
      EXPECT_EQ(run.status, 0) << c.answer << run.err;
      EXPECT_EQ(run.err, chosen + "Icreate virtual drive VD3 in DG1 successfully.\n");
      EXPECT_EQ(engine_->Requests("VirtualDriveCreate").back(),
                "dg_id: 1\nsize: " + std::to_string(c.size) + "\n");
    } else {
      EXPECT_EQ(run.status, 2) << c.answer;
      EXPECT_EQ(run.err, chosen + "Icreate virtual drive in DG1 failed: " + c.message + "\n");
    }
  }
  // Five rows have a size to send. The three refused ones never reached the engine.
  EXPECT_EQ(engine_->Requests("VirtualDriveCreate").size(), 5u);
  engine_->Fail("VirtualDriveCreate", grpc::StatusCode::RESOURCE_EXHAUSTED,
                "DG1: No enough size, free = 0");
  ToolRun run = Run({"vd"}, "1\n\ny\n");
  // RESOURCE_EXHAUSTED is gRPC code 8, again passed on as the exit status.
  EXPECT_EQ(run.status, 8);
  EXPECT_THAT(run.err,
              HasSubstr("Icreate virtual drive in DG1 failed: DG1: No enough size, free = 0\n"));

  engine_->Answer("DriveGroupList", "");
  run = Run({"vd"}, "");
  // Without any group the command ends before a prompt, with the message given twice and then the
  // usage text.
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, StartsWith("please provide options to select from\n"
                                  "Icreate virtual drive failed: please provide options to "
                                  "select from\nUsage:"));
}

// Keys typed on a terminal: the arrow down twice selects RAID10, space marks drives, enter
// answers, "y" confirms.
TEST_F(TolvactlICreateTest, DriveGroupThroughAPseudoTerminal) {
  // Three drives, so that the middle one can be passed over and its absence from the request
  // checked.
  engine_->Answer("PhysicalDriveList",
                  "physical_drives { pd_id: 1 guid: 'nqn.a' sector_num: 2000 }"
                  "physical_drives { pd_id: 3 guid: 'nqn.b' sector_num: 2000 }"
                  "physical_drives { pd_id: 5 guid: 'nqn.c' sector_num: 2000 }");
  engine_->Answer("DriveGroupCreate", "dg_id: 0");
  PseudoTerminalRun run(machine_,
                        {"icreate", "dg", "--daemon-port", std::to_string(engine_->port())});
  // The cursor on RAID0 shows that the menu is drawn and where the arrow keys start from.
  ASSERT_TRUE(run.ReadUntil("> RAID0")) << run.screen;
  // "\033[B" is the sequence a terminal sends for arrow down, and "\r" is what its enter key
  // sends.
  run.Type("\033[B\033[B\r");
  ASSERT_TRUE(run.ReadUntil("Choose one or more physical drives:")) << run.screen;
  // PD5 is the last row, so once it appears the list has been drawn down to the end.
  ASSERT_TRUE(run.ReadUntil("PD ID:5")) << run.screen;
  // Space marks PD1, two steps down lead to PD5, space marks that, and enter answers. PD3 stays
  // unmarked.
  run.Type(" \033[B\033[B \r");
  ASSERT_TRUE(run.ReadUntil("Create new drive group now? (y/N)")) << run.screen;
  // The single key is enough here: no enter follows it.
  run.Type("y");
  // Collects the closing message before Wait, which stops reading when the program ends. The
  // result is not checked here, because the exit status and the request are checked below.
  run.ReadUntil("successfully");
  int status = run.Wait();
  std::string screen = run.screen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_THAT(screen, HasSubstr("> [x] PD ID:5"));
  EXPECT_THAT(engine_->Requests("DriveGroupCreate"),
              ElementsAre("pd_ids: 1\npd_ids: 5\nmode: DGM_RAID10\n"));
}

// The key typed at the prompt is not shown, and reaches the engine whole.
TEST_F(TolvactlICreateTest, SedKeyTypedOnATerminalIsNotShown) {
  PseudoTerminalRun run(machine_, {"edit", "conf", "sed", "nqn.drive-a", "--daemon-port",
                                   std::to_string(engine_->port())});
  // A terminal echoes typed keys until the program turns that off, so the key is typed only once
  // the prompt stands.
  ASSERT_TRUE(run.ReadUntil("Enter Key: ")) << run.screen;
  run.Type("hunter2-key\r");
  run.ReadUntil("successfully");
  int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.screen;
  // The screen holds echoed keys as well as output, so an echo of the key would be found here.
  EXPECT_THAT(run.screen, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(run.screen, HasSubstr("Edit config successfully."));
  // Fatal, because the next line takes element 0.
  ASSERT_EQ(engine_->Requests("ConfigEdit").size(), 1u);
  // The closing quote right after the key shows that the enter key's "\r" was not sent as part of
  // it.
  EXPECT_THAT(engine_->Requests("ConfigEdit")[0], HasSubstr("value: \"hunter2-key\""));
}

// A program that never ends (here still waiting for its key) is killed at the time-out, and
// the test fails with what the terminal showed rather than hanging.
TEST_F(TolvactlICreateTest, AProgramThatDoesNotEndIsKilledAndItsTerminalShown) {
  PseudoTerminalRun run(machine_, {"edit", "conf", "sed", "nqn.drive-a", "--daemon-port",
                                   std::to_string(engine_->port())});
  ASSERT_TRUE(run.ReadUntil("Enter Key: ")) << run.screen;
  ::testing::TestPartResultArray failures;
  // Declared outside the block so that it outlives the reporter, which must be gone before the
  // assertions below: while it exists, it would intercept their failures too.
  int status = 0;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    status = run.Wait(std::chrono::milliseconds(500));
  }
  // The one failure is the ADD_FAILURE in Wait, held in the array instead of failing this test.
  ASSERT_EQ(failures.size(), 1);
  EXPECT_THAT(
      failures.GetTestPartResult(0).message(),
      AllOf(HasSubstr("did not end within 500 ms and was killed"), HasSubstr("Enter Key: ")));
  // The status comes from the waitpid after the kill, so it names the signal and not an exit code.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_THAT(engine_->Requests("ConfigEdit"), IsEmpty());
}

}  // namespace
}  // namespace tolvactl

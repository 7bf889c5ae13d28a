// tolva_server as a process on a temporary simulated machine: the version
// answer, a console run with its control API and Ctrl-C, the start-up
// failures, the GPU scheduling switch, and a run as the service under the
// service control manager.

#include <windows.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ping.h"
#include "common/release_version.h"
#include "engine/host/config_store.h"
#include "engine/host/test_image_drive.h"
#include "engine/platform/paths.h"
#include "engine/raid/meta_header.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"
#include "tests/e2e/console_engine.h"
#include "tests/e2e/loopback_port.h"
#include "tolvaapi_async_service.grpc.pb.h"
#include "tolvaapi_private_service.grpc.pb.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The GPU scheduling test seeds HwSchMode under this key and later reads back what the engine has
// written there.
constexpr char kGraphicsDrivers[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

using loopback::FreePort;

// One unary call on a stub of its own, so that nothing of the call keeps the
// channel alive afterwards.
template <typename Stub, typename Request, typename Reply>
grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel,
                  grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                  const Request& request, Reply* reply) {
  // The method pointer alone fixes Stub, Request and Reply, so a request or reply that does not
  // belong to the method fails to compile.
  Stub stub(channel);
  // A ClientContext serves a single call, so it cannot be shared between requests. No deadline is
  // set: the call lasts until the engine answers or the connection fails.
  grpc::ClientContext context;
  return (stub.*method)(&context, request, reply);
}

// Without TOLVA_BUILD_DIR the path is relative, ./engine/tolva_server, and then depends on the
// directory the tests are started from.
fs::path EnginePath() {
  const char* build = std::getenv("TOLVA_BUILD_DIR");
  return fs::path(build ? build : ".") / "engine" / "tolva_server";
}

// One tolva_server process with its standard output and error in files.
class EngineProcess {
 public:
  // Forks and returns in the parent at once; whether the program came up shows only through Wait,
  // its output or the engine log. The child inherits the environment, TOLVA_SIM_MACHINE included,
  // so the machine must be chosen before the engine is started.
  EngineProcess(const fs::path& program, const std::vector<std::string>& args,
                const fs::path& output_dir) {
    // Counts over the whole test process, so two engines of one test write to different files,
    // such as run3.out and run4.out, and neither truncates the other's.
    static int count = 0;
    std::string name = "run" + std::to_string(++count);
    stdout_path_ = output_dir / (name + ".out");
    stderr_path_ = output_dir / (name + ".err");
    pid_ = ::fork();
    // Only the child enters this block and it never leaves it: execv replaces the process, or
    // _exit ends it without running the test program's own exit handlers. A program that cannot be
    // executed therefore shows up as exit status 127 in Wait.
    if (pid_ == 0) {
      int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // The pointers in argv point into these strings, so the vector must be complete before the
      // first pointer is taken and must live until execv. Arguments {"-p", "0", "debug"} give four
      // strings, the program path first.
      std::vector<std::string> argv_text = {program.string()};
      argv_text.insert(argv_text.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : argv_text) argv.push_back(a.data());
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // Kills only a process that Wait has not reaped, because the system may give a reaped pid to
  // another process. The blocking waitpid leaves no zombie and makes sure the engine is gone
  // before the test goes on.
  ~EngineProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Does not wait for any effect. Use it only before Wait has reported the end, while the pid
  // still belongs to this process.
  void Signal(int signal) { ::kill(pid_, signal); }

  // The exit status's 8 bits as a POSIX parent sees them; nullopt when the
  // process has not ended in time or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds patience = kPatience) {
    auto give_up = std::chrono::steady_clock::now() + patience;
    // Polls, because waitpid has no timeout of its own; the steady clock keeps a change of the
    // system time from shortening or stretching the wait.
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      // With WNOHANG the result is 0 while the process runs and its pid once it has ended. That
      // second answer also reaps the process, so it can be had only once.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Ended by a signal. The result is the same as after a timeout, but exited_ is now true,
        // so the destructor leaves the pid alone; after a timeout it is still false and the
        // destructor kills the process.
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Both read the file afresh at each call, so the text is certain to be complete only after Wait
  // has seen the process end.
  std::string Stdout() const { return ReadText(stdout_path_); }
  std::string Stderr() const { return ReadText(stderr_path_); }

 private:
  pid_t pid_ = -1;
  // Set once waitpid has reaped pid_, from when on the number must not be signalled or waited for
  // again.
  bool exited_ = false;
  fs::path stdout_path_;
  fs::path stderr_path_;
};

// Gives each test a simulated machine in a folder of its own. Engines started by the test find it
// through the environment, while the test looks at the same machine through machine_ and the files
// below Folder(). Several engines can run one after another on one machine, which is how the tests
// check what outlives a run.
class EngineProcessTest : public testing::Test {
 protected:
  // A default machine; a test that needs another one calls UseMachine again before it starts an
  // engine.
  void SetUp() override { UseMachine(sim::MachineSpec{}); }

  // Runs after the test body's locals are destroyed, so engines held in a local EngineProcess are
  // already dead when the folder is removed. After a failure the folder is kept, with its logs and
  // configuration.
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "The machine stays in " << Folder() << "\n";
      machine_->Keep();
    } else {
      Remove(Folder());
    }
  }

  // A service process may still be on its way out after it reported
  // stopped, removing its own files.
  static void Remove(const fs::path& dir) {
    // With an error code remove_all does not throw when another process changes the folder under
    // it. The loop tries up to 100 times, 20 ms apart, so about two seconds, and then gives up
    // silently.
    std::error_code error;
    for (int attempt = 0; attempt < 100 && fs::exists(dir); ++attempt) {
      fs::remove_all(dir, error);
      if (fs::exists(dir)) std::this_thread::sleep_for(20ms);
    }
  }

  // Replaces the current machine and points the environment at the new one. Engines already
  // running keep the environment they were started with, so call this before Start.
  void UseMachine(const sim::MachineSpec& spec) {
    // The old folder's path comes from machine_, so it has to be removed before the assignment
    // below destroys that object.
    if (machine_) Remove(Folder());
    machine_ = std::make_unique<sim::TestMachine>(spec);
    // The child opens its output files with O_CREAT, which makes files but no directories, so
    // "out" must exist before the first start.
    fs::create_directories(Folder() / "out");
    ::setenv("TOLVA_SIM_MACHINE", Folder().c_str(), 1);
  }

  const fs::path& Folder() const { return machine_->folder(); }
  // The host's view of C:\Program Files\Quorvex; the service test copies the engine here and finds
  // the C: path in the service's configuration.
  fs::path Install() const { return Folder() / "drive_c" / "Program Files" / "Quorvex"; }
  std::string Log() const { return ReadText(Install() / "logs" / "tolva_server.log"); }
  std::string StdoutLog() const { return ReadText(Install() / "logs" / "tolva_server.stdout.log"); }

  // Waits until the engine log holds `text`.
  bool WaitForLog(const std::string& text) {
    auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The caller must keep the returned object for as long as the engine is to run: destroying it
  // kills the process.
  std::unique_ptr<EngineProcess> Start(const std::vector<std::string>& args,
                                       const fs::path& program = EnginePath()) {
    return std::make_unique<EngineProcess>(program, args, Folder() / "out");
  }

  // A console run on a free port, listening.
  std::unique_ptr<EngineProcess> StartConsole() {
    // Sets port_ and channel_ for the calls that follow, so after a second StartConsole they
    // belong to the newer engine.
    port_ = FreePort();
    auto engine = Start({"-p", std::to_string(port_), "debug"});
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. If the
    // engine never listens, the test is marked as failed and goes on.
    EXPECT_TRUE(WaitForLog("Server listening on 127.0.0.1:" + std::to_string(port_))) << Log();
    // The channel connects only when it is first used. Calls do not wait for a server to appear,
    // so the listening message has to come first.
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    return engine;
  }

  // Lets go of the connection first: the server's orderly shut-down waits
  // until its clients have closed theirs (or its deadline has passed).
  void StopWithCtrlC(EngineProcess& engine) {
    channel_.reset();
    engine.Signal(SIGINT);
    // A timeout and a death by signal both give nullopt, which is not equal to 0, so this accepts
    // an orderly exit alone.
    EXPECT_EQ(engine.Wait(), 0) << Log();
  }

  void WriteSettings(const std::string& text) {
    fs::create_directories(Install() / "conf");
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before an engine started afterwards can read it.
    std::ofstream(Install() / "conf" / "tolvaserver.conf") << text;
  }

  std::unique_ptr<sim::TestMachine> machine_;
  int port_ = 0;
  // Only the test's own reference. The connection can stay open after a reset if something else,
  // such as a running stream, still uses it.
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(EngineProcessTest, VersionPrintsTheReleaseAndTheStdoutLogHasItsBanners) {
  auto engine = Start({"-v"});
  EXPECT_EQ(engine->Wait(), 0);
  EXPECT_EQ(engine->Stdout(), std::string(ReleaseVersionText()) + "\n");
  std::string log = StdoutLog();
  // rfind with position 0 can match only at the start of the text, so this checks that the log
  // begins with the banner.
  EXPECT_EQ(log.rfind("========[", 0), 0u) << log;
  EXPECT_NE(log.find("========TolvaServer startup!========"), std::string::npos) << log;
}

// With no arguments the engine expects to have been started as a service. Windows error 1063 says
// that it was not; the exit status is 0 all the same, so only the log tells.
TEST_F(EngineProcessTest, OutsideTheServiceManagerTheDispatcherFailsAndSaysSo) {
  auto engine = Start({});
  EXPECT_EQ(engine->Wait(), 0);
  EXPECT_NE(Log().find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos) << Log();
}

TEST_F(EngineProcessTest, ConsoleRunAnswersAndStopsInOrderOnCtrlC) {
  using Public = tvapi::TolvaAPIPublic::Stub;
  auto engine = StartConsole();

  tvapi::VersionReply version;
  ASSERT_TRUE(Call(channel_, &Public::Version, tvapi::VersionRequest(), &version).ok());
  EXPECT_EQ(version.server_version(), ReleaseVersionText());
  EXPECT_EQ(version.gpu_type(), 50);
  EXPECT_EQ(version.product_line(), "Quorvex");
  // The identity comes in two halves, one of which may be zero by chance; only both being zero
  // means that there is none.
  EXPECT_TRUE(version.uuid_low() != 0 || version.uuid_high() != 0);

  tvapi::PingRequest ping;
  ping.set_seed(12345);
  tvapi::PingReply pong;
  ASSERT_TRUE(Call(channel_, &Public::Ping, ping, &pong).ok());
  EXPECT_EQ(pong.seed(), PingAnswer(12345));

  tvapi::ServiceStatusReply status;
  ASSERT_TRUE(Call(channel_, &Public::ServiceStatus, tvapi::ServiceStatusRequest(), &status).ok());
  EXPECT_TRUE(status.service_ready());
  EXPECT_FALSE(status.need_reboot());

  // An operation answers through the prologue: no drives yet.
  tvapi::PhysicalDriveListRequest all_drives;
  all_drives.set_all(true);
  tvapi::PhysicalDriveListReply drives;
  EXPECT_TRUE(Call(channel_, &Public::PhysicalDriveList, all_drives, &drives).ok());
  EXPECT_EQ(drives.physical_drives_size(), 0);
  tvapi::ControllerScanReply scanned;
  EXPECT_EQ(Call(channel_, &Public::ControllerScan, tvapi::ControllerScanRequest(), &scanned)
                .error_message(),
            "This method is not implemented yet");
  tvapi::TestReply counters;
  EXPECT_TRUE(
      Call(channel_, &tvapi::TolvaAPIPrivate::Stub::Test, tvapi::TestRequest(), &counters).ok());

  // A change-stream client stays attached, reading, while the engine stops.
  grpc::Status ended;
  // Declared outside the block so that it can be joined after the engine has stopped, while the
  // block's end drops the test's own references to the stub, the context and the stream.
  std::thread reader;
  {
    tvapi::TolvaAsyncAPI::Stub async(channel_);
    // Shared with the reader thread because the stream uses the context until Finish has returned,
    // long after this block has ended.
    auto stream_context = std::make_shared<grpc::ClientContext>();
    std::shared_ptr<grpc::ClientReader<tvapi::ResourceChangeInfo>> stream =
        async.ListenResourceChange(stream_context.get(), tvapi::Void());
    // Without this wait the engine could be stopped before the stream is attached. It also comes
    // before the thread is created, so a failure here returns with no unjoined thread, which would
    // terminate the program.
    ASSERT_TRUE(WaitForLog("[ResourceUpdateNotifier] Listener added."));
    reader = std::thread([stream, stream_context, &ended] {
      tvapi::ResourceChangeInfo info;
      // Read returns false once the stream is over, and only Finish then tells why.
      while (stream->Read(&info)) {
      }
      ended = stream->Finish();
    });
  }

  // Taken while the engine runs, so that a difference after the stop comes from the save made on
  // the way out and not from the start.
  std::string config_before = ReadText(Install() / "conf" / "tolva.conf");
  // Here the reset of channel_ does not close the connection, because the reader's stream still
  // holds it. The engine has to end the stream itself, which gives the ABORTED status below.
  StopWithCtrlC(*engine);
  // The join makes the thread's write to ended visible here; reading it earlier would be a data
  // race.
  reader.join();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(ended.error_message(), "service is closing");

  std::string log = Log();
  // The order of events is checked by comparing offsets in the log. A text that is missing gives
  // npos, the largest value, so a missing listening message also fails the comparison with
  // shutting_down.
  size_t listening = log.find("Server listening on 127.0.0.1:" + std::to_string(port_));
  size_t shutting_down = log.find("Shutting down...");
  ASSERT_NE(shutting_down, std::string::npos) << log;
  EXPECT_LT(listening, shutting_down);
  // The service brought the GPU up before the server listened, without a
  // kernel launch (no drive group), and its stop ended the GPU thread and
  // released the GPU.
  EXPECT_LT(log.find("info] GPU PCI Device: 0000:"), listening) << log;
  EXPECT_EQ(log.find("kick gpu thread Start: restart"), std::string::npos) << log;
  size_t exited = log.find("gpu thread: exited");
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_LT(shutting_down, exited);
  EXPECT_LT(exited, log.find("GPUDevice releasing primary ctx")) << log;
  // The service's stop saved the configuration on its way out.
  EXPECT_NE(ReadText(Install() / "conf" / "tolva.conf"), config_before);

  // The identity outlives the run.
  auto again = StartConsole();
  tvapi::VersionReply second;
  ASSERT_TRUE(Call(channel_, &Public::Version, tvapi::VersionRequest(), &second).ok());
  EXPECT_EQ(second.uuid_low(), version.uuid_low());
  EXPECT_EQ(second.uuid_high(), version.uuid_high());
  StopWithCtrlC(*again);
}

// A RAID1 group of two SSDs with one virtual drive, as an earlier run left it
// (configuration file and both drives' copies), comes back up whole in every
// run: the snapshot of the asynchronous service shows it, and a clean stop
// leaves it to come up the same way again.
TEST_F(EngineProcessTest, AStoredRaid1GroupComesBackUpInEveryRun) {
  // 2^30 bytes, that is 2,097,152 sectors of 512 bytes.
  constexpr uint64_t kSsdBytes = 1ull << 30;
  UseMachine(sim::MachineSpec{.nvme_count = 2, .nvme_size_bytes = kSsdBytes});
  // Doorbells through the kernel library's forwarding page: the simulated
  // machine maps no SSD register space into the engine.
  WriteSettings("[global]\nall_auto_dblfwd=true\n");
  std::vector<std::string> nqns;
  std::vector<fs::path> images;
  {
    // The names and image paths are collected in one pass, so index i means the same drive in both
    // vectors. Holding the shared pointer keeps the JSON alive while Bind changes the machine.
    std::shared_ptr<const nlohmann::json> state = machine_->machine().State();
    for (const auto& ssd : state->at("nvme")) {
      machine_->machine().Bind(
          ssd.at("device").get<std::string>(),
          {"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
      nqns.push_back(ssd.at("nqn").get<std::string>());
      images.push_back(Folder() / ssd.at("backing").get<std::string>());
    }
  }
  // The temporary engine lives until the end of the statement, so it has stopped before it is
  // destroyed. No engine runs while the test edits the configuration below, so none can overwrite
  // the result.
  StopWithCtrlC(*StartConsole());  // the configuration's first save

  TolvaConfig::LoadOptions options;
  options.path = get_config_path();
  options.running_version = std::string(ReleaseVersionText());
  std::shared_ptr<TolvaConfig> config = TolvaConfig::Load(options);
  ASSERT_TRUE(config);
  // The shift by 9 turns bytes into 512-byte sectors. The result is used for the group's members
  // and for the drive images, and is later expected as each drive's size in the snapshot.
  const uint64_t usable = MetadataUsableSectors(kSsdBytes >> 9, 0);
  std::vector<DriveGroupMember> members;
  ConfigDriveTable copies;
  for (int i = 0; i < 2; ++i) {
    // The drive's id must equal i, 0 and then 1, because the group member below refers to the
    // drive by that number.
    ASSERT_EQ(config->AddPhysicalDrive(nqns[i], tvapi::PDT_NVME_PCI, 0, i, 1000, 0, 0), i);
    DriveGroupMember member;
    member.guid = nqns[i];
    member.drive = {i, 0, tvapi::PDF_USED, ~0ull, 1000};
    member.usable_sectors = usable;
    members.push_back(member);
    // Keyed by the same NQN as the drive's entry in the configuration, so that Save can match each
    // image with its drive.
    copies[nqns[i]] = std::make_shared<ImageDrive>(images[i], i, usable);
  }
  tvapi::DriveGroupConfig* dg =
      config->AddDriveGroup(tvapi::DGM_RAID1, tvapi::DGIT_FORCE_CLEAN, members);
  ASSERT_NE(dg, nullptr);
  // The callback supplies a fixed identifier whatever its arguments are, which keeps the stored
  // configuration the same from one test run to the next.
  ASSERT_NE(
      config->AddVirtualDrive(
          dg->dg_id(), [](int32_t, uint64_t) { return std::string("00C0FFEE00C0FFEE"); }, 1, 4096),
      nullptr);
  // Must succeed before the first run, since the engines below know of the group only through what
  // is written here.
  ASSERT_EQ(config->Save(&copies), 0);

  // The second run shows that the first one's stop left the stored group intact.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto engine = StartConsole();
    tvapi::ManagedResourcesInfo info;
    grpc::Status status =
        Call(channel_, &tvapi::TolvaAsyncAPI::Stub::ManagedResources, tvapi::Void(), &info);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(info.pds_size(), 2) << Log();
    for (const auto& pd : info.pds()) {
      EXPECT_EQ(pd.state(), tvapi::PDS_ONLINE) << pd.guid();
      EXPECT_EQ(pd.sector_num(), usable);
    }
    ASSERT_EQ(info.dgs_size(), 1);
    EXPECT_EQ(info.dgs(0).state(), tvapi::DGS_OPTIMAL);
    // A mirror holds one drive's worth of data, so two members do not double the size. Blocks are
    // 8 sectors, or 4 KiB: 80,000 usable sectors would give 10,000 blocks.
    EXPECT_EQ(info.dgs(0).block_num(), usable / 8);
    ASSERT_EQ(info.vds_size(), 1);
    EXPECT_EQ(info.vds(0).vd_state(), tvapi::DGS_OPTIMAL);
    EXPECT_EQ(info.vds(0).block_num(), 4096u);
    StopWithCtrlC(*engine);
  }
  // A stored group makes the engine launch its GPU kernel, unlike the console run without drives,
  // where this text must be missing.
  EXPECT_NE(Log().find("kick gpu thread Start: restart"), std::string::npos);
}

// Two engines on one machine would undo each other's saves: the second is
// refused and touches nothing, and the machine's engine instance goes with
// the process that held it, however it ended.
TEST_F(EngineProcessTest, ASecondEngineOnTheMachineIsRefused) {
  using Public = tvapi::TolvaAPIPublic::Stub;
  auto first = StartConsole();
  // Kept to show below that the refused engine has left the file exactly as it was.
  std::string config = ReadText(Install() / "conf" / "tolva.conf");
  ASSERT_FALSE(config.empty());

  // A port of its own, so that the refusal cannot come from a port clash with the first engine.
  int second_port = FreePort();
  auto second = Start({"-p", std::to_string(second_port), "debug"});
  // A parent sees only the low 8 bits of the exit status: 256 - 16 = 240.
  EXPECT_EQ(second->Wait(), -16 & 0xFF);  // 240
  EXPECT_NE(second->Stderr().find("Another TolvaServer is running on this machine"),
            std::string::npos)
      << second->Stderr();
  EXPECT_EQ(Log().find("Server listening on 127.0.0.1:" + std::to_string(second_port)),
            std::string::npos);
  EXPECT_EQ(ReadText(Install() / "conf" / "tolva.conf"), config);
  tvapi::PingReply pong;
  EXPECT_TRUE(Call(channel_, &Public::Ping, tvapi::PingRequest(), &pong).ok());

  // Killed without a word: the next engine starts.
  channel_.reset();
  first->Signal(SIGKILL);
  // SIGKILL cannot be caught, so the engine had no chance to give anything back itself. Waiting
  // here also makes sure that the process is gone before the next one starts.
  EXPECT_EQ(first->Wait(), std::nullopt);
  auto next = StartConsole();
  EXPECT_TRUE(Call(channel_, &Public::Ping, tvapi::PingRequest(), &pong).ok());
  StopWithCtrlC(*next);
}

// UseMachine swaps the machine from SetUp for one without the product. The run gets as far as the
// log, fails to open the kernel interface and ends with 256 - 19 = 237.
TEST_F(EngineProcessTest, WithoutTheControlDeviceTheRunEndsWithMinus19) {
  sim::MachineSpec spec;
  spec.product_installed = false;
  UseMachine(spec);
  auto engine = Start({"-p", std::to_string(FreePort()), "debug"});
  EXPECT_EQ(engine->Wait(), -19 & 0xFF);  // 237
  EXPECT_NE(Log().find("Failed to open tolva kernel interface"), std::string::npos) << Log();
}

TEST_F(EngineProcessTest, GpuSchedulingSwitchLeavesTheServiceInactiveUntilReboot) {
  // Both settings and the registry value have to be in place before the engine starts, because the
  // switch happens during start-up.
  WriteSettings("[global]\ntcc = false\nhags = true\n");
  machine_->machine().registry().CreateKey(kGraphicsDrivers);
  // Starts at 0 so that the 2 found afterwards can only have been written by the engine.
  machine_->machine().registry().SetValue(kGraphicsDrivers, "HwSchMode", sim::Registry::Dword(0));

  auto engine = StartConsole();
  auto value = machine_->machine().registry().GetValue(kGraphicsDrivers, "HwSchMode");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->data, sim::Registry::Dword(2).data);

  using Public = tvapi::TolvaAPIPublic::Stub;
  tvapi::PhysicalDriveListReply drives;
  // The engine listens although it is inactive: operations are refused with the reason, while
  // ServiceStatus still answers and reports that a reboot is needed.
  grpc::Status refused =
      Call(channel_, &Public::PhysicalDriveList, tvapi::PhysicalDriveListRequest(), &drives);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(),
            "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please "
            "reboot system to active service.");
  tvapi::ServiceStatusReply status;
  ASSERT_TRUE(Call(channel_, &Public::ServiceStatus, tvapi::ServiceStatusRequest(), &status).ok());
  EXPECT_FALSE(status.service_ready());
  EXPECT_TRUE(status.need_reboot());
  StopWithCtrlC(*engine);
}

TEST_F(EngineProcessTest, BadPortWordAndPortInUseEndTheRunWithAnError) {
  // Port 0 is rejected as an argument, with the message on standard error and exit status 1,
  // unlike the bind failure below, which goes to the log.
  auto refused = Start({"-p", "0", "debug"});
  EXPECT_EQ(refused->Wait(), 1);
  EXPECT_NE(refused->Stderr().find("Invalid port \"0\""), std::string::npos);

  // Someone else holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the system choose a free one and getsockname reads it back.
  // The socket keeps that port until it is closed, so the engine is sure to find it taken.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(holder, 1);
  socklen_t length = sizeof(address);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket address holds the port in network byte order.
  int port = ntohs(address.sin_port);

  auto engine = Start({"-p", std::to_string(port), "debug"});
  // 256 - 100 = 156. The holder is closed only after the engine has ended, so the port was taken
  // during the whole attempt.
  EXPECT_EQ(engine->Wait(), -100 & 0xFF);  // 156
  ::close(holder);
  std::string log = Log();
  EXPECT_NE(log.find("Failed to start the gRPC server on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Server listening"), std::string::npos);
}

// The status reports the service itself sent, in order.
std::vector<nlohmann::json> ServiceReports(const fs::path& machine) {
  std::vector<nlohmann::json> reports;
  std::istringstream lines(ReadText(machine / "services" / "tolvaserver.status.log"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    nlohmann::json report = nlohmann::json::parse(line);
    if (report["by"] == "service") reports.push_back(report);
  }
  return reports;
}

SERVICE_STATUS QueryStatus(SC_HANDLE service) {
  // Zeroed first: if the query fails, the state reads 0, which is no service state, and
  // WaitForState simply goes on polling.
  SERVICE_STATUS status{};
  QueryServiceStatus(service, &status);
  return status;
}

// Polls every 20 ms and can miss a state that passes quickly, so use it for states that last, such
// as running or stopped. The pending states are checked through ServiceReports.
bool WaitForState(SC_HANDLE service, DWORD state) {
  auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (QueryStatus(service).dwCurrentState == state) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(EngineProcessTest, InstallRunAndStopAsTheServiceUnderTheServiceControlManager) {
  // The engine where the product puts it: its path has blanks.
  fs::path bin = Install() / "bin";
  fs::create_directories(bin);
  fs::copy_file(EnginePath(), bin / "tolva_server");
  fs::path program = bin / "tolva_server";

  auto install = Start({"install"}, program);
  EXPECT_EQ(install->Wait(), 0);
  EXPECT_NE(Log().find("Tolva service installed"), std::string::npos);
  // The upper-case word is accepted as the same command. It then fails with Windows error 1073,
  // because the service already exists.
  auto again = Start({"INSTALL"}, program);
  EXPECT_EQ(again->Wait(), 1);
  std::string log = Log();
  EXPECT_NE(log.find("CreateService failed: 1073"), std::string::npos) << log;
  // The first and the last occurrence are the same, so the second attempt did not also report
  // success.
  EXPECT_EQ(log.find("Tolva service installed"), log.rfind("Tolva service installed"));

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE installed = OpenServiceW(manager, L"TolvaServer", SERVICE_ALL_ACCESS);
  ASSERT_NE(installed, nullptr);
  // QueryServiceConfigW puts the strings behind the structure in this same buffer, so
  // lpBinaryPathName is valid only as long as the buffer is.
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(installed, config, static_cast<DWORD>(buffer.size()), &needed));
  // The quotes belong to the stored command: without them the blank in "Program Files" would make
  // it ambiguous where the program's path ends.
  EXPECT_EQ(std::wstring(config->lpBinaryPathName),
            L"\"C:\\Program Files\\Quorvex\\bin\\tolva_server\"");
  EXPECT_EQ(config->dwStartType, DWORD{SERVICE_DEMAND_START});
  EXPECT_EQ(config->dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});
  // Windows only marks a service for deletion while a handle to it is open, so this one is closed
  // before the uninstall and the new registration.
  CloseServiceHandle(installed);

  auto uninstall = Start({"uninstall"}, program);
  EXPECT_EQ(uninstall->Wait(), 0);
  EXPECT_EQ(uninstall->Stdout(), "Service deleted successfully\n");
  auto missing = Start({"uninstall"}, program);
  EXPECT_EQ(missing->Wait(), 1);
  // Windows error 1060: no such service. This also shows that the first uninstall really removed
  // it.
  EXPECT_EQ(missing->Stdout(), "OpenService failed (1060)\n");

  // As an administrator would register it to listen on another port.
  int port = FreePort();
  // Only the program's path is quoted; the port follows as an argument.
  std::wstring command =
      L"\"C:\\Program Files\\Quorvex\\bin\\tolva_server\" -p " + std::to_wstring(port);
  SC_HANDLE service =
      CreateServiceW(manager, L"TolvaServer", L"TolvaServer", SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING)) << Log();
  // Checked without waiting, so the engine must be listening before it reports that it is running.
  EXPECT_NE(Log().find("Server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  SERVICE_PRESHUTDOWN_INFO preshutdown{};
  ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                   reinterpret_cast<BYTE*>(&preshutdown), sizeof(preshutdown),
                                   &needed));
  // In milliseconds, two minutes, the same time as the wait hint of the pending reports below.
  EXPECT_EQ(preshutdown.dwPreshutdownTimeout, 120000u);

  channel_ =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  tvapi::PingReply pong;
  ASSERT_TRUE(Call(channel_, &tvapi::TolvaAPIPublic::Stub::Ping, tvapi::PingRequest(), &pong).ok());
  // The request is sent with its default seed, 0.
  EXPECT_EQ(pong.seed(), PingAnswer(0));

  channel_.reset();  // an idle connection would hold the orderly shut-down
  SERVICE_STATUS stopping{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stopping));
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED)) << Log();
  EXPECT_EQ(QueryStatus(service).dwWin32ExitCode, DWORD{NO_ERROR});

  struct Expected {
    DWORD state, accepted, check_point, wait_hint, exit_code;
  };
  // In order: starting, running, stopping, stopped. The pending reports carry a check point and a
  // wait hint, the settled ones have zero for both, and a stopped service accepts no controls.
  const Expected expected[] = {
      {SERVICE_START_PENDING, 321, 1, 120000, 0},
      {SERVICE_RUNNING, 321, 0, 0, 0},
      {SERVICE_STOP_PENDING, 321, 2, 120000, 0},
      {SERVICE_STOPPED, 0, 0, 0, 0},
  };
  std::vector<nlohmann::json> reports = ServiceReports(Folder());
  // Also fails on a repeated or additional report, and keeps the index into expected within range
  // below.
  ASSERT_EQ(reports.size(), std::size(expected))
      << ReadText(Folder() / "services" / "tolvaserver.status.log");
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i]["state"], expected[i].state) << i;
    EXPECT_EQ(reports[i]["controls_accepted"], expected[i].accepted) << i;
    EXPECT_EQ(reports[i]["check_point"], expected[i].check_point) << i;
    EXPECT_EQ(reports[i]["wait_hint"], expected[i].wait_hint) << i;
    EXPECT_EQ(reports[i]["win32_exit_code"], expected[i].exit_code) << i;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// The same missing device that ends a console run with -19 is reported by the service as a Win32
// exit code through its status.
TEST_F(EngineProcessTest, ServiceWithoutTheControlDeviceStopsWithExitCode55) {
  sim::MachineSpec spec;
  spec.product_installed = false;
  UseMachine(spec);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // Runs the engine straight from the build directory, quoted in case that path has blanks.
  std::wstring command = L"\"" + EnginePath().wstring() + L"\" -p " + std::to_wstring(FreePort());
  SC_HANDLE service =
      CreateServiceW(manager, L"TolvaServer", L"TolvaServer", SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  // A service that stops at once can be gone before the start call has seen
  // it connect; the status it reported is what counts.
  if (!StartServiceW(service, 0, nullptr)) {
    // Only this one start error is tolerated. GetLastError is read before any other Windows call
    // could replace it.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SERVICE_REQUEST_TIMEOUT});
  }
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED)) << Log();
  EXPECT_EQ(QueryStatus(service).dwWin32ExitCode, 55u);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace
}  // namespace tolva

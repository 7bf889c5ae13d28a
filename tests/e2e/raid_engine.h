// A real engine process on a simulated machine of small SSDs, driven as an
// administrator drives it: the control API over gRPC on 127.0.0.1 and the
// simctl program (a separate process that reaches the engine through the
// machine's control socket) for the disks of virtual drives and for pulling
// and plugging SSDs.

#ifndef TOLVA_TESTS_E2E_RAID_ENGINE_H_
#define TOLVA_TESTS_E2E_RAID_ENGINE_H_

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"
#include "tests/e2e/console_engine.h"
#include "tests/e2e/engine_scenario.h"
#include "tests/e2e/loopback_port.h"
#include "tolvaapi_public_service.grpc.pb.h"

extern char** environ;

namespace tolva {

namespace fs = std::filesystem;
using Public = tvapi::TolvaAPIPublic::Stub;
using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kGroupBlock = 4096;

class RaidEngineTest : public EngineScenario {
 protected:
  // SSDs of 128 MiB: room for the drive's metadata and a few MiB of data.
  void UseMachine(int ssd_count) {
    EngineScenario::UseMachine(
        sim::MachineSpec{.nvme_count = ssd_count, .nvme_size_bytes = uint64_t{128} << 20});
    ForwardDoorbells();
  }

  // Takes the first `count` SSDs over as drives 0 .. count-1.
  void CreateDrives(int count) {
    tvapi::PhysicalDriveCreateRequest request;
    std::vector<Ssd> ssds = Ssds();
    for (int i = 0; i < count; ++i) request.add_nvme_devs(ssds[i].nqn);
    tvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(Call(&Public::PhysicalDriveCreate, request, &reply).ok());
    ASSERT_EQ(reply.pds_size(), count);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(reply.pds(i).code(), 0) << reply.pds(i).error_message();
      ASSERT_EQ(reply.pds(i).pd_id(), i);
    }
  }

  // A group of drives 0 .. members-1 with one virtual drive over all of it;
  // returns the disk number of the drive's disk once the engine has dealt
  // with its arrival.
  void CreateGroupWithDisk(tvapi::DriveGroupMode mode, int members, uint32_t* disk) {
    tvapi::DriveGroupCreateRequest group;
    for (int i = 0; i < members; ++i) group.add_pd_ids(i);
    group.set_mode(mode);
    tvapi::DriveGroupCreateReply created;
    grpc::Status status = Call(&Public::DriveGroupCreate, group, &created);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(created.dg_id(), 0);

    const size_t arrivals = Count(Log(), "TolvaService::handle_disk_added exit");
    tvapi::VirtualDriveCreateRequest vd;
    vd.set_name("e2e");
    vd.set_dg_id(0);
    vd.set_all_size(true);
    tvapi::VirtualDriveCreateReply made;
    status = Call(&Public::VirtualDriveCreate, vd, &made);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(made.vd_id(), 0);
    std::string path;
    ASSERT_TRUE(Eventually([&] {
      path = VirtualDrive().dev_path();
      return path.rfind("\\\\.\\PHYSICALDRIVE", 0) == 0 &&
             Count(Log(), "TolvaService::handle_disk_added exit") > arrivals;
    })) << path
        << "\n"
        << Log();
    *disk = static_cast<uint32_t>(std::stoul(path.substr(17)));
  }

  tvapi::VirtualDriveInfo VirtualDrive() {
    tvapi::VirtualDriveDescribeRequest request;
    request.set_dg_id(0);
    request.set_vd_id(0);
    tvapi::VirtualDriveDescribeReply reply;
    Call(&Public::VirtualDriveDescribe, request, &reply);
    return reply.virtual_drive();
  }

  tvapi::DriveGroupInfo Group() {
    tvapi::DriveGroupDescribeRequest request;
    tvapi::DriveGroupDescribeReply reply;
    EXPECT_TRUE(Call(&Public::DriveGroupDescribe, request, &reply).ok());
    return reply.drive_group();
  }

  std::vector<tvapi::PhysicalDriveInfo> Drives() {
    tvapi::PhysicalDriveListRequest all;
    all.set_all(true);
    tvapi::PhysicalDriveListReply listed;
    EXPECT_TRUE(Call(&Public::PhysicalDriveList, all, &listed).ok());
    return {listed.physical_drives().begin(), listed.physical_drives().end()};
  }

  std::vector<tvapi::EventInfo> Events(uint64_t code) {
    tvapi::EventListRequest request;
    request.set_endtime(UINT32_MAX);
    tvapi::EventListReply reply;
    EXPECT_TRUE(Call(&Public::EventList, request, &reply).ok());
    std::vector<tvapi::EventInfo> found;
    for (const auto& e : reply.event_list())
      if (e.event_type() == code) found.push_back(e);
    return found;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // ---- simctl, as a separate process ----

  // Starts simctl with `args`, standard input from `in` and standard output
  // to `out` (empty: /dev/null), standard error to simctl.err.
  pid_t SpawnSimctl(const std::vector<std::string>& args, const fs::path& in, const fs::path& out) {
    const char* build = std::getenv("TOLVA_BUILD_DIR");
    std::string program =
        (fs::path(build ? build : ".") / "sim" / "tools" / "simctl" / "simctl").string();
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, (Out() / "simctl.err").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return failed ? -1 : pid;
  }

  static int Wait(pid_t pid) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Simctl(const std::vector<std::string>& args) {
    return Wait(SpawnSimctl(args, {}, Out() / "simctl.out"));
  }

  // `simctl disk write DISK OFFSET` with `bytes` on standard input.
  int DiskWrite(uint32_t disk, uint64_t offset, const Bytes& bytes) {
    const fs::path in = Out() / "write.bin";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return Wait(SpawnSimctl({"disk", "write", std::to_string(disk), std::to_string(offset)}, in,
                            Out() / "simctl.out"));
  }

  // `simctl disk read DISK OFFSET LENGTH`: the bytes, or nothing when it
  // fails.
  Bytes DiskRead(uint32_t disk, uint64_t offset, uint64_t length) {
    const fs::path out = Out() / "read.bin";
    if (Wait(SpawnSimctl(
            {"disk", "read", std::to_string(disk), std::to_string(offset), std::to_string(length)},
            {}, out)) != 0)
      return {};
    std::string text = ReadText(out);
    return Bytes(text.begin(), text.end());
  }

  static Bytes FileBytes(const fs::path& file, uint64_t offset, size_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(length, 0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
  }
};

}  // namespace tolva

#endif  // TOLVA_TESTS_E2E_RAID_ENGINE_H_

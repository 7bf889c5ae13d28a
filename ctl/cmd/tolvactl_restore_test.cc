// The built tolvactl restoring the engine configuration from fixture copies on the NVMe SSDs of
// a simulated machine whose controllers are on the product's driver: the copies found and the
// disks skipped, the automatic and the typed choice, the file written, and the refusal while an
// engine answers.

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctl/cmd/fake_engine.h"
#include "ctl/cmd/tool_run.h"
#include "sim/machine/machine.h"
#include "tolvaapi_private.pb.h"

namespace tolvactl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The size of each simulated SSD. The copy begins kAreaBytes before its end, at 256 - 64 = 192
// MiB.
constexpr uint64_t kSsdBytes = uint64_t{256} << 20;
constexpr uint64_t kAreaBytes = uint64_t{64} << 20;
const sim::DriverBinding kProductDriver{"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0",
                                        "Quorvex"};

// Stores the value in the host's byte order. The vector must already reach to at + 4, as nothing
// here checks or grows it.
void Put32(std::vector<char>& bytes, size_t at, uint32_t value) {
  std::memcpy(&bytes[at], &value, 4);
}
void Put64(std::vector<char>& bytes, size_t at, uint64_t value) {
  std::memcpy(&bytes[at], &value, 8);
}
// The inner call with Z_NULL yields zlib's start value, and the outer one runs over the data.
uint32_t Crc(const void* data, size_t length) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// The header and the encoding as the engine lays them out, written here byte by byte.
std::vector<char> CopyImage(uint64_t timestamp, const std::string& config) {
  // The header takes the first 4096 bytes and the configuration follows. Bytes not set below stay
  // zero and count in the checksum if they lie in the first 64.
  std::vector<char> image(4096 + config.size(), 0);
  // 15 bytes are the text without its terminator.
  std::memcpy(image.data(), "Tolvamark Magic", 15);
  Put64(image, 24, 1);
  Put64(image, 32, timestamp);
  // On a little-endian host these two values are stored as the bytes 00 to 0f in order, which the
  // tool prints as UUID 00010203-0405-0607-0809-0a0b0c0d0e0f.
  Put64(image, 40, 0x0706050403020100ull);
  Put64(image, 48, 0x0f0e0d0c0b0a0908ull);
  Put32(image, 56, static_cast<uint32_t>(config.size()));
  Put32(image, 60, Crc(config.data(), config.size()));
  // Covers bytes 0 to 63, so it must come after all the fields above. A field changed later would
  // make the header invalid.
  Put32(image, 64, Crc(image.data(), 64));
  std::memcpy(image.data() + 4096, config.data(), config.size());
  return image;
}

// The epoch is the only field set, so configurations with different epochs differ in their bytes
// and a test can tell which copy was restored.
std::string EncodedConfig(uint64_t epoch) {
  tvapi::TolvaConfig config;
  config.set_config_epoch(epoch);
  std::string bytes;
  config.SerializeToString(&bytes);
  return bytes;
}

// Builds a machine with five SSDs in its own temporary folder for each test. Tests write copies
// into the files behind the SSDs, run the tool on that folder and look at the restored file.
class TolvactlRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder = (fs::temp_directory_path() / "tolvactl-restore-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so folder then holds the real path.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    folder_ = fs::absolute(folder);
    // Only the unique name is kept: the empty folder is removed before Machine::Create is given
    // the path.
    fs::remove(folder_);
    sim::MachineSpec spec;
    spec.nvme_count = 5;
    spec.nvme_size_bytes = kSsdBytes;
    spec.gpu_count = 0;
    sim::Machine::Create(folder_, spec);
    machine_ = &sim::Machine::UseFolder(folder_);
    auto state = machine_->State();
    // Both lists are filled in the same pass, so one index stands for the same SSD in controllers_
    // and backings_.
    for (const auto& ssd : (*state)["nvme"]) {
      controllers_.push_back(ssd["device"]);
      backings_.push_back(folder_ / ssd["backing"].get<std::string>());
      machine_->Bind(controllers_.back(), kProductDriver);
    }
  }
  void TearDown() override {
    // With an error code remove_all reports a failure without throwing, so cleaning up cannot fail
    // the test.
    std::error_code error;
    fs::remove_all(folder_, error);
  }

  void WriteCopy(int ssd, const std::vector<char>& image) {
    // Opened for reading and writing because opening for output alone would truncate the file and
    // lose the disk's size.
    std::fstream file(backings_[ssd], std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(kSsdBytes - kAreaBytes));
    file.write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  // The disk that the inbox driver shows for SSD `ssd`: its "disks" entry gets `entry`.
  void SetDiskEntry(int ssd, const nlohmann::json& entry) {
    // The entry needs the disk's own instance id, which is found through its parent, the
    // controller of that SSD.
    std::string disk;
    for (const auto& device : machine_->Devices()) {
      if (device.kind == "disk" && device.parent == controllers_[ssd]) disk = device.instance_id;
    }
    machine_->Update([&](nlohmann::json& state) {
      nlohmann::json e = entry;
      e["device"] = disk;
      state["disks"].push_back(e);
      return true;
    });
  }

  // The copies of the issue: time stamps 100 (epoch 7) and 200 (epoch 9), one with a header
  // CRC that differs by one bit, a disk with block size 0 and one below 64 MiB and a page.
  void WriteFixtureCopies() {
    WriteCopy(0, CopyImage(100, EncodedConfig(7)));
    WriteCopy(1, CopyImage(200, EncodedConfig(9)));
    // This copy and the one on SSD 3 are newer than the two intact ones, so a tool that failed to
    // skip them would pick the wrong configuration.
    std::vector<char> damaged = CopyImage(300, EncodedConfig(11));
    // Byte 64 is the first of the stored header CRC, so the header's fields stay intact and just
    // the comparison fails.
    damaged[64] ^= 1;
    WriteCopy(2, damaged);
    WriteCopy(3, CopyImage(400, EncodedConfig(13)));
    SetDiskEntry(3, {{"block_bytes", 0}});
    // Exactly 64 MiB, which is a page short of the smallest size accepted.
    SetDiskEntry(4, {{"size_bytes", kAreaBytes}});
  }

  // The default port 1 stands for "no engine running". TZ=UTC fixes the time zone, as the expected
  // output contains formatted times.
  ToolRun Restore(std::vector<std::string> words, const std::string& input = "", int port = 1) {
    words.insert(words.begin(), {"restore", "config"});
    words.push_back("--daemon-port");
    words.push_back(std::to_string(port));
    return RunTool(folder_, words, {"TZ=UTC"}, input);
  }

  fs::path ConfigFile() { return folder_ / "drive_c/Program Files/Quorvex/conf/tolva.conf"; }

  std::vector<std::string> ControllerServices() {
    std::vector<std::string> services;
    for (const auto& id : controllers_)
      services.push_back(machine_->FindDevice(id)->driver.service);
    return services;
  }

  fs::path folder_;
  sim::Machine* machine_ = nullptr;
  std::vector<std::string> controllers_;
  std::vector<fs::path> backings_;
};

// The leading number counts the copies found and is what the user types, while the disk number is
// one above the SSD's index. Time stamps are seconds since 1970: 100 gives 00:01:40 and 200 gives
// 00:03:20.
const char kFound[] =
    "Found the following configs:\n"
    "0: Device \\\\.\\PhysicalDrive1, UUID 00010203-0405-0607-0809-0a0b0c0d0e0f, Epoch 7, "
    "Time 1970-01-01 00:01:40 +0000 UTC\n"
    "1: Device \\\\.\\PhysicalDrive2, UUID 00010203-0405-0607-0809-0a0b0c0d0e0f, Epoch 9, "
    "Time 1970-01-01 00:03:20 +0000 UTC\n";

TEST_F(TolvactlRestoreTest, AutoTakesTheNewestIntactCopyAndSkipsTheOthers) {
  WriteFixtureCopies();
  uint32_t stored = 0;
  // The same image without the flipped bit, so its CRC is the one computed from the header. The
  // message names that value first and then the one on the disk, which differs in the lowest bit.
  std::vector<char> damaged = CopyImage(300, EncodedConfig(11));
  std::memcpy(&stored, &damaged[64], 4);
  ToolRun run = Restore({"--auto"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kFound) +
                         "Automatically selected 1: Device \\\\.\\PhysicalDrive2, UUID "
                         "00010203-0405-0607-0809-0a0b0c0d0e0f, Epoch 9, Time 1970-01-01 "
                         "00:03:20 +0000 UTC\n"
                         "Restore to C:\\Program Files\\Quorvex\\conf\\tolva.conf\n");
  // Disk 0 is the boot disk, which has no media in this machine.
  EXPECT_EQ(run.err,
            "Skip \\\\.\\PhysicalDrive0: disk too small (0 bytes)\n"
            "Skip \\\\.\\PhysicalDrive3: header CRC mismatch (" +
                std::to_string(stored) + " != " + std::to_string(stored ^ 1) +
                ")\n"
                "Skip \\\\.\\PhysicalDrive4: invalid block size 0\n"
                "Skip \\\\.\\PhysicalDrive5: disk too small (67108864 bytes)\n"
                "Restore config tolva.conf successfully.\n");
  // Epoch 9 has time stamp 200, the newest among the intact copies.
  EXPECT_EQ(ReadWhole(ConfigFile()), EncodedConfig(9));
  // Readable and writable by the owner alone.
  EXPECT_EQ(fs::status(ConfigFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(ConfigFile().string() + ".tmp"));
  // The controllers were moved to the inbox driver so that their disks could be read.
  EXPECT_THAT(ControllerServices(), ::testing::Each("stornvme"));
}

TEST_F(TolvactlRestoreTest, AutoTakesTheHigherEpochAmongCopiesOfTheSameSecond) {
  // A member replaced within the second of the last save keeps an older copy with that time.
  WriteCopy(0, CopyImage(200, EncodedConfig(7)));
  // The highest epoch sits in the middle, so taking the first or the last of equal time stamps
  // would fail.
  WriteCopy(1, CopyImage(200, EncodedConfig(9)));
  WriteCopy(2, CopyImage(200, EncodedConfig(8)));
  ToolRun run = Restore({"--auto"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Automatically selected 1: Device \\\\.\\PhysicalDrive2"));
  EXPECT_EQ(ReadWhole(ConfigFile()), EncodedConfig(9));
}

TEST_F(TolvactlRestoreTest, TypedChoiceAndConfirmation) {
  WriteFixtureCopies();
  struct Case {
    std::string input;
    int status;
    std::string last_line;  // of standard error
  };
  // Numbers may have a base prefix: "010" is octal 8 and "0x1" is 1. Text and the end of the input
  // are reported as 0 but refused, although 0 is a valid choice. The successful row must stay
  // last, since the rows before it check that no file exists.
  for (const auto& c :
       std::vector<Case>{{"1\n\n", 1, "Restore config failed: operation canceled\n"},
                         {"1\nmaybe\n", 9, "Restore config failed: Unknown answer: maybe\n"},
                         {"-1\n", 9, "Restore config failed: Invalid selection: -1\n"},
                         {"2\n", 9, "Restore config failed: Invalid selection: 2\n"},
                         {"010\n", 9, "Restore config failed: Invalid selection: 8\n"},
                         {"x\n", 9, "Restore config failed: Invalid selection: 0\n"},
                         {"0x400\n", 9, "Restore config failed: Invalid selection: 511\n"},
                         {"", 9, "Restore config failed: Invalid selection: 0\n"},
                         {"0x1\nY\n", 0, "Restore config tolva.conf successfully.\n"}}) {
    ToolRun run = Restore({}, c.input);
    EXPECT_EQ(run.status, c.status) << c.input;
    EXPECT_THAT(run.out,
                StartsWith(std::string(kFound) + "Please select one config to restore (0-1): "))
        << c.input;
    // The search starts before the final line end and so finds the one that precedes the last
    // line. If there is none, npos + 1 wraps to 0 and the whole text is compared.
    EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1), c.last_line) << c.input;
    EXPECT_EQ(fs::exists(ConfigFile()), c.status == 0) << c.input;
  }
  EXPECT_EQ(ReadWhole(ConfigFile()), EncodedConfig(9));
  // The file from the loop is still there, so this also covers replacing an existing
  // configuration: epoch 7 takes the place of 9.
  ToolRun run = Restore({}, "0\ny\n");
  EXPECT_THAT(run.out, HasSubstr("(0-1): Restore to C:\\Program Files\\Quorvex\\conf\\tolva.conf "
                                 "(y/N)?: "));
  EXPECT_EQ(ReadWhole(ConfigFile()), EncodedConfig(7));
  EXPECT_EQ(Restore({"extra"}).status, 3);
}

TEST_F(TolvactlRestoreTest, NothingFoundEndsWithSuccess) {
  // No copy was written, so none of the disks has a header to find.
  ToolRun run = Restore({"-a"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No tolva.conf found\n");
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

TEST_F(TolvactlRestoreTest, RunningEngineIsRefusedBeforeAnyDriverOrDisk) {
  WriteFixtureCopies();
  // Turned on so that the check for "storage_steps" below can show that no disk was accessed.
  machine_->Update([](nlohmann::json& state) {
    state["storage_record_io"] = true;
    return true;
  });
  // Kept as text to compare the driver bindings before and after the run.
  std::string devices_before = (*machine_->State())["devices"].dump();
  FakeEngine engine;
  ToolRun run = Restore({"--auto"}, "", engine.port());
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.err,
            "Restore config failed: Please stop the tolva service before restoring the config, "
            "and restart the tolva service after restored the config.\n");
  // Not even the list of copies is printed, so the refusal comes before the search.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ((*machine_->State())["devices"].dump(), devices_before);
  EXPECT_FALSE(machine_->State()->contains("storage_steps"));
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

}  // namespace
}  // namespace tolvactl

// Test mode: with "TEST_LU" set the miniport serves the drive to Windows as a
// small disk, which programs open as \\.\PhysicalDriveN; without it Windows
// gets no disk from the drive.

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/machine/test_machine.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "sim/wdk/storport_sim.h"

namespace {

constexpr char kParameters[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tolvanvme\\Parameters\\Device";

class TestMode : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    sim::MachineSpec spec;
    spec.nvme_count = 1;
    spec.nvme_size_bytes = uint64_t{1} << 30;
    spec.gpu_count = 0;
    machine_ = std::make_unique<sim::TestMachine>(spec);
    ASSERT_TRUE(sim::PhysicalMemory::Instance().Configure({{0, uint64_t{16} << 30}}));
    sim::Machine& m = machine_->machine();
    if (GetParam()) {
      m.registry().CreateKey(kParameters);
      m.registry().SetValue(kParameters, "TEST_LU", {4, {2, 0, 0, 0}});  // any non-zero value
    }
    for (const sim::Device& d : m.Devices()) {
      if (d.kind == "nvme") {
        controller_ = d.instance_id;
        m.Bind(d.instance_id, {"Tolva NVMe", "oem4.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
      }
      if (d.kind == "disk" && d.disk_number && d.disk_number != 0u) disk_ = *d.disk_number;
    }
    ASSERT_NE(disk_, 0u);
    ASSERT_NE(sim::Kernel::Instance().StartDevice(*m.FindDevice(controller_)), nullptr);
  }
  void TearDown() override {
    sim::Kernel::Instance().Shutdown();
    machine_.reset();
  }

  HANDLE OpenDisk() {
    std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(disk_);
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  std::filesystem::path Backing() {
    auto state = machine_->machine().State();
    return machine_->folder() / (*state)["nvme"][0]["backing"].get<std::string>();
  }
  bool DiskPresent() {
    for (const sim::Device& d : machine_->machine().Devices())
      if (d.kind == "disk" && d.parent == controller_) return d.present;
    return false;
  }

  std::unique_ptr<sim::TestMachine> machine_;
  std::string controller_;
  uint32_t disk_ = 0;
};

TEST_P(TestMode, OnlyTestModeGivesWindowsADiskWhoseIoReachesTheSsd) {
  if (!GetParam()) {
    EXPECT_FALSE(DiskPresent());  // the inquiry at bus scan was refused
    EXPECT_EQ(OpenDisk(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return;
  }
  ASSERT_TRUE(DiskPresent());
  // Bytes placed on the SSD's medium read back through the disk, in chunks of
  // the adapter's transfer limit.
  std::vector<char> medium(256 << 10);
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<char>(i * 31 + 7);
  {
    std::fstream f(Backing(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1 << 20);
    f.write(medium.data(), static_cast<std::streamsize>(medium.size()));
  }
  HANDLE disk = OpenDisk();
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  ASSERT_NE(SetFilePointer(disk, 1 << 20, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  std::vector<char> read(medium.size());
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(disk, read.data(), static_cast<DWORD>(read.size()), &n, nullptr));
  EXPECT_EQ(n, read.size());
  EXPECT_EQ(read, medium);

  // A write lands on the medium.
  std::vector<char> block(4096, 0x6B);
  ASSERT_NE(SetFilePointer(disk, 8 << 20, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  ASSERT_TRUE(WriteFile(disk, block.data(), static_cast<DWORD>(block.size()), &n, nullptr));
  ASSERT_TRUE(FlushFileBuffers(disk));
  std::vector<char> stored(block.size());
  {
    std::ifstream f(Backing(), std::ios::binary);
    f.seekg(8 << 20);
    f.read(stored.data(), static_cast<std::streamsize>(stored.size()));
  }
  EXPECT_EQ(stored, block);

  // The disk ends at 128 MiB of the namespace; a part block is refused.
  ASSERT_NE(SetFilePointer(disk, (128 << 20) - 512, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_TRUE(ReadFile(disk, read.data(), 512, &n, nullptr));
  EXPECT_FALSE(ReadFile(disk, read.data(), 512, &n, nullptr));
  EXPECT_FALSE(ReadFile(disk, read.data(), 100, &n, nullptr));
  CloseHandle(disk);

  // A surprise removal takes the disk away.
  ASSERT_TRUE(sim::storport::SurpriseRemove(controller_));
  EXPECT_FALSE(DiskPresent());
  EXPECT_EQ(OpenDisk(), INVALID_HANDLE_VALUE);
}

INSTANTIATE_TEST_SUITE_P(Registry, TestMode, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TestLu" : "Normal"; });

}  // namespace

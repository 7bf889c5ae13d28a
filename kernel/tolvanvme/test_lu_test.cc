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

// SRB statuses (this file sees the Windows headers, not Storport's).
constexpr uint8_t kSrbSuccess = 0x01;
// The codes fill only the low six bits. Bits 0x40 and 0x80 of an SRB status are flags (queue
// frozen, sense data valid), so the checks below mask with 0x3F before they compare.
constexpr uint8_t kSrbError = 0x04;
constexpr uint8_t kSrbInvalidRequest = 0x06;
constexpr uint8_t kSrbDataOverrun = 0x12;

constexpr char kParameters[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tolvanvme\\Parameters\\Device";

// The parameter says whether "TEST_LU" is set, so a test body runs once in either mode and
// branches on GetParam(). Every run builds a new machine and starts the driver anew.
class TestMode : public ::testing::TestWithParam<bool> {
 protected:
  // The order matters: the registry value and the driver binding must be in place before
  // StartDevice, because the disk is offered or refused at the bus scan. A value set later would
  // come after that decision.
  void SetUp() override {
    sim::MachineSpec spec;
    spec.nvme_count = 1;
    // 1 GiB is well above the 128 MiB that the test disk shows, so the end of the disk checked
    // below is the miniport's limit and not the end of the namespace.
    spec.nvme_size_bytes = uint64_t{1} << 30;
    spec.gpu_count = 0;
    machine_ = std::make_unique<sim::TestMachine>(spec);
    ASSERT_TRUE(sim::PhysicalMemory::Instance().Configure({{0, uint64_t{16} << 30}}));
    sim::Machine& m = machine_->machine();
    if (GetParam()) {
      m.registry().CreateKey(kParameters);
      // Type 4 is REG_DWORD and the bytes are little-endian, so the value is 2.
      m.registry().SetValue(kParameters, "TEST_LU", {4, {2, 0, 0, 0}});  // any non-zero value
    }
    for (const sim::Device& d : m.Devices()) {
      if (d.kind == "nvme") {
        controller_ = d.instance_id;
        m.Bind(d.instance_id, {"Tolva NVMe", "oem4.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
      }
      // The number is taken from the machine's device list before the driver starts. Disk 0 is
      // passed over, and 0 also stands for "none found", which the assertion after the loop relies
      // on.
      if (d.kind == "disk" && d.disk_number && d.disk_number != 0u) disk_ = *d.disk_number;
    }
    ASSERT_NE(disk_, 0u);
    ASSERT_NE(sim::Kernel::Instance().StartDevice(*m.FindDevice(controller_)), nullptr);
  }
  void TearDown() override {
    // The simulated kernel goes down first, while the machine whose device it started still
    // exists.
    sim::Kernel::Instance().Shutdown();
    machine_.reset();
  }

  HANDLE OpenDisk() {
    std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(disk_);
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // The machine's state names the file relative to the machine's folder. Going through it reaches
  // the medium without the driver, so the two views can be compared.
  std::filesystem::path Backing() {
    auto state = machine_->machine().State();
    return machine_->folder() / (*state)["nvme"][0]["backing"].get<std::string>();
  }
  // False covers both a controller that never got a disk child and one whose disk is listed but no
  // longer present, so one check serves normal mode and the surprise removal.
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
  // In normal mode the driver still has to start, as SetUp asserts; only the disk is missing. The
  // rest of the test needs that disk, hence the early return.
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
  // A cleared buffer, or one shifted by a few bytes, cannot match this pattern.
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<char>(i * 31 + 7);
  {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the backing file. The stream closes at the end of this block, so the bytes are written out
    // before the disk is read.
    std::fstream f(Backing(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1 << 20);
    f.write(medium.data(), static_cast<std::streamsize>(medium.size()));
  }
  HANDLE disk = OpenDisk();
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  // File and disk use the same offset, 1 MiB or block 2048, because block 0 of the disk is block 0
  // of the namespace.
  ASSERT_NE(SetFilePointer(disk, 1 << 20, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  std::vector<char> read(medium.size());
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(disk, read.data(), static_cast<DWORD>(read.size()), &n, nullptr));
  EXPECT_EQ(n, read.size());
  EXPECT_EQ(read, medium);

  // A write lands on the medium.
  std::vector<char> block(4096, 0x6B);
  // 8 MiB lies clear of the 256 KiB placed at 1 MiB, so the read and write checks touch different
  // blocks.
  ASSERT_NE(SetFilePointer(disk, 8 << 20, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  ASSERT_TRUE(WriteFile(disk, block.data(), static_cast<DWORD>(block.size()), &n, nullptr));
  // The flush must succeed before the backing file is opened, so that the comparison does not rest
  // on data still held in a cache.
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
  // 128 MiB is 0x40000 blocks of 512 bytes, so this reads the last one, 0x3FFFF. Success moves the
  // file pointer to the very end, and the same call on the next line then starts at block 0x40000
  // and must fail.
  EXPECT_TRUE(ReadFile(disk, read.data(), 512, &n, nullptr));
  EXPECT_FALSE(ReadFile(disk, read.data(), 512, &n, nullptr));
  EXPECT_FALSE(ReadFile(disk, read.data(), 100, &n, nullptr));
  CloseHandle(disk);

  // A surprise removal takes the disk away.
  ASSERT_TRUE(sim::storport::SurpriseRemove(controller_));
  EXPECT_FALSE(DiskPresent());
  EXPECT_EQ(OpenDisk(), INVALID_HANDLE_VALUE);
}

// Reads, writes and verifies are decoded by their operation code whatever CDB
// length they come with; a CDB too short for its command is refused.
TEST_P(TestMode, BlockCommandsAreDecodedByOperationCode) {
  if (!GetParam()) GTEST_SKIP() << "test mode only";
  std::vector<char> medium(4096);
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<char>(i * 13 + 5);
  {
    std::fstream f(Backing(), std::ios::in | std::ios::out | std::ios::binary);
    // Block 0x40 is byte offset 32768. The read CDBs below name this block, and those that succeed
    // ask for 8 blocks, which is the 4096 bytes of the pattern.
    f.seekp(0x40 * 512);
    f.write(medium.data(), static_cast<std::streamsize>(medium.size()));
  }
  // Operation codes place their fields differently: read (10) has its count in bytes 7 and 8, read
  // (12) in bytes 6 to 9, read (6) in byte 4. A decoder that went by the CDB length would take the
  // wrong bytes. Verify (10) at 0x3FFFF with count 1 ends exactly at the disk's 0x40000 blocks;
  // count 2 passes the end.
  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    uint8_t status;
    bool reads_medium;
  } cases[] = {
      {"read (10) in a 16-byte cdb",
       {0x28, 0, 0, 0, 0, 0x40, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0},
       kSrbSuccess,
       true},
      {"read (10) in a 10-byte cdb", {0x28, 0, 0, 0, 0, 0x40, 0, 0, 8, 0}, kSrbSuccess, true},
      {"read (12) in a 16-byte cdb",
       {0xA8, 0, 0, 0, 0, 0x40, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0},
       kSrbSuccess,
       true},
      {"read (6) in a 10-byte cdb", {0x08, 0, 0, 0x40, 8, 0, 0, 0, 0, 0}, kSrbSuccess, true},
      {"read (10) in a 6-byte cdb", {0x28, 0, 0, 0, 0, 0x40}, kSrbInvalidRequest, false},
      {"read (16) in a 12-byte cdb",
       {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0},
       kSrbInvalidRequest,
       false},
      {"verify (10) past the end in a 16-byte cdb",
       {0x2F, 0, 0, 3, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0},
       kSrbError,
       false},
      {"verify (10) of the last block in a 16-byte cdb",
       {0x2F, 0, 0, 3, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       kSrbSuccess,
       false},
      {"verify (16) in a 10-byte cdb",
       {0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       kSrbInvalidRequest,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts as zeros, so a read that reports success without moving data fails the
    // comparison.
    std::vector<uint8_t> data(4096, 0);
    sim::storport::ScsiResult r = sim::storport::ScsiCommand(controller_, c.cdb, data);
    EXPECT_EQ(r.srb_status & 0x3F, c.status);
    if (!c.reads_medium) continue;
    EXPECT_EQ(std::vector<char>(data.begin(), data.end()), medium);
  }
}

// SCSI status and sense data by the SRB status: GOOD for success; for an
// error, CHECK CONDITION with fixed sense (ILLEGAL REQUEST, ASC 0x20, the
// additional length filling the 18-byte buffer) and the autosense bit.
void ExpectScsiStatusAndSense(const sim::storport::ScsiResult& r) {
  // Success must leave no sense data behind. Statuses other than success and error, such as
  // invalid request and data overrun, return below without a check of the SCSI status.
  if ((r.srb_status & 0x3F) == kSrbSuccess) {
    EXPECT_EQ(r.scsi_status, 0);
    EXPECT_TRUE(r.sense.empty());
  }
  if ((r.srb_status & 0x3F) != kSrbError) return;
  EXPECT_EQ(r.scsi_status, 2);
  EXPECT_NE(r.srb_status & 0x80, 0);
  const std::vector<uint8_t> want = {0x70, 0, 0x05, 0,    0, 0, 0, 11, 0,
                                     0,    0, 0,    0x20, 0, 0, 0, 0,  0};
  EXPECT_EQ(r.sense, want);
}

// The replies of the test disk's information commands, each into a buffer
// that starts dirty: only what the reply says is written and reported, and
// outside test mode every command is refused.
TEST_P(TestMode, InformationRepliesHaveTheirFormatsAndLengths) {
  using Bytes = std::vector<uint8_t>;
  // Lengths follow from the formats. Mode sense (6) for all pages is a 4-byte header and three
  // 12-byte pages, 40 bytes, and its first byte says 39 because it does not count itself. With
  // room for 20, only the header and one whole page fit, so 16 are sent and the byte says 15. The
  // (10) form has an 8-byte header and a 2-byte length field: 8 + 12 = 20, stated as 18.
  struct Case {
    const char* name;
    Bytes cdb;
    // The size of the data buffer, which may differ from the allocation length in the CDB: request
    // sense allows 252 bytes but gets 255.
    size_t room;
    uint8_t status;
    // The length reported back. Refused commands keep the full room, while the read capacity with
    // only 4 bytes of room reports the 8 it needs.
    uint32_t transferred;
    Bytes leading;  // the reply's first bytes
  } cases[] = {
      {"standard inquiry",
       {0x12, 0, 0, 0, 96, 0},
       96,
       kSrbSuccess,
       36,
       Bytes{0x00, 0x00, 0x06, 0x02, 31,  0,   0,   0x42, 'T', 'o', 'l', 'v',
             'a',  0,    0,    0,    'T', 'o', 'l', 'v',  'a', 'N', 'v', 'm',
             'e',  0,    0,    0,    0,   0,   0,   0,    '0', '1', '0', '0'}},
      {"standard inquiry, short buffer",
       {0x12, 0, 0, 0, 8, 0},
       8,
       kSrbSuccess,
       8,
       Bytes{0x00, 0x00, 0x06, 0x02, 31, 0, 0, 0x42}},
      {"inquiry, page without evpd", {0x12, 0, 0x80, 0, 96, 0}, 96, kSrbInvalidRequest, 96, {}},
      {"supported pages",
       {0x12, 1, 0x00, 0, 255, 0},
       255,
       kSrbSuccess,
       255,
       Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x80, 0x83, 0xB0, 0xB1}},
      {"serial number page",
       {0x12, 1, 0x80, 0, 255, 0},
       255,
       kSrbSuccess,
       255,
       Bytes{0x00, 0x80, 0x00, 0x14}},
      {"identification page",
       {0x12, 1, 0x83, 0, 255, 0},
       255,
       kSrbSuccess,
       255,
       Bytes{0x00, 0x83, 0x00, 0xE9, 0x02, 0x01, 0x00}},
      {"limits page",
       {0x12, 1, 0xB0, 0, 255, 0},
       255,
       kSrbSuccess,
       255,
       Bytes{0x00, 0xB0, 0x00, 0x3C}},
      {"characteristics page",
       {0x12, 1, 0xB1, 0, 255, 0},
       255,
       kSrbSuccess,
       255,
       Bytes{0x00, 0xB1, 0x00, 0x3C, 0x00, 0x01, 0x00, 0x00}},
      {"unknown page", {0x12, 1, 0x99, 0, 255, 0}, 255, kSrbInvalidRequest, 255, {}},
      {"mode sense (6), all pages",
       {0x1A, 0, 0x3F, 0, 255, 0},
       255,
       kSrbSuccess,
       40,
       Bytes{39,   0,    0, 0, 0x88, 0x0A, 0x01, 0, 0, 0, 0, 0, 0,    0,    0,    0,
             0x0A, 0x0A, 0, 0, 0,    0,    0,    0, 0, 0, 0, 0, 0x1C, 0x0A, 0x00, 0x05}},
      {"mode sense (6), room for one page",
       {0x1A, 0, 0x3F, 0, 20, 0},
       20,
       kSrbSuccess,
       16,
       Bytes{15, 0, 0, 0, 0x88, 0x0A, 0x01}},
      {"mode sense (6), other page",
       {0x1A, 0, 0x19, 0, 255, 0},
       255,
       kSrbSuccess,
       4,
       Bytes{3, 0, 0, 0, 0}},
      {"mode sense (10), caching",
       {0x5A, 0, 0x08, 0, 0, 0, 0, 0, 255, 0},
       255,
       kSrbSuccess,
       20,
       Bytes{0, 18, 0, 0, 0, 0, 0, 0, 0x88, 0x0A, 0x01, 0}},
      {"read capacity (10)",
       {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       8,
       kSrbSuccess,
       8,
       Bytes{0x00, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
      {"read capacity (10), 12 bytes",
       {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       12,
       kSrbSuccess,
       12,
       Bytes{0, 0, 0, 0, 0x00, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
      {"read capacity (10), short buffer",
       {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       4,
       kSrbDataOverrun,
       8,
       {}},
      {"read capacity (16)",
       {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
       32,
       kSrbSuccess,
       32,
       Bytes{0, 0, 0, 0, 0x00, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00, 0}},
      {"request sense, fixed",
       {0x03, 0, 0, 0, 252, 0},
       255,
       kSrbSuccess,
       18,
       Bytes{0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"request sense, descriptor",
       {0x03, 1, 0, 0, 252, 0},
       255,
       kSrbSuccess,
       9,
       Bytes{0x72, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"request sense, 4 bytes allowed",
       {0x03, 0, 0, 0, 4, 0},
       255,
       kSrbSuccess,
       4,
       Bytes{0x70, 0, 0, 0}},
      {"verify (16), last block",
       {0x8F, 0, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0},
       0,
       kSrbSuccess,
       0,
       {}},
      {"verify (12), past the end",
       {0xAF, 0, 0, 3, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0},
       0,
       kSrbError,
       0,
       {}},
  };
  auto state = machine_->machine().State();
  // The NQN comes from the simulated drive's own state, so the identification page is checked
  // against the drive and not against a constant.
  std::string nqn = (*state)["nvme"][0]["nqn"].get<std::string>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a message found below was printed by this command and not by an
    // earlier one.
    sim::kernel::ClearDebugLines();
    Bytes data(c.room, 0xEE);
    sim::storport::ScsiResult r = sim::storport::ScsiCommand(controller_, c.cdb, data);
    // Without test mode the refusal is the same for all rows, including those that would otherwise
    // end in an overrun or an error, so the row's own expectations are skipped.
    if (!GetParam()) {
      EXPECT_EQ(r.srb_status & 0x3F, kSrbInvalidRequest);
      continue;
    }
    EXPECT_EQ(r.srb_status & 0x3F, c.status);
    EXPECT_EQ(r.transferred, c.transferred);
    ExpectScsiStatusAndSense(r);
    // This must stop the test, since the next line would otherwise build an iterator beyond the
    // buffer.
    ASSERT_GE(data.size(), c.leading.size());
    EXPECT_EQ(Bytes(data.begin(), data.begin() + c.leading.size()), c.leading);
    // Inquiry is left out of this check. For request sense with 4 bytes allowed, bytes 4 to 254
    // must no longer hold 0xEE.
    if (c.status == kSrbSuccess && c.transferred < c.room && c.cdb[0] != 0x12) {
      // Cleared past the reply, over the whole transfer length.
      EXPECT_EQ(std::count(data.begin() + c.transferred, data.end(), 0xEE), 0);
    }
    // Byte 7 is the length of the identifier that starts at byte 8: the 5 letters of "Tolva" and
    // then the NQN, so it ends before byte 13 plus the NQN's length.
    if (c.cdb[0] == 0x12 && c.cdb[2] == 0x83) {
      EXPECT_EQ(data[7], 5 + nqn.size());
      EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 13 + nqn.size()), "Tolva" + nqn);
    }
    // Bytes 8 to 11 are the maximum transfer length and 12 to 15 the optimal one, which must be
    // equal. The granularity in bytes 6 and 7 must match the maximum's low half.
    if (c.cdb[0] == 0x12 && c.cdb[2] == 0xB0) {
      EXPECT_EQ(Bytes(data.begin() + 8, data.begin() + 12),
                Bytes(data.begin() + 12, data.begin() + 16));
      EXPECT_EQ(Bytes(data.begin() + 6, data.begin() + 8),
                Bytes(data.begin() + 10, data.begin() + 12));
      // A page of zeros would satisfy both comparisons above, so the limit must also be non-zero.
      EXPECT_NE(data[10] | data[11], 0);
    }
    // The row is picked by its name, so the text here and in the table must stay alike.
    if (std::string(c.name) == "inquiry, page without evpd") {
      EXPECT_NE(sim::kernel::DebugText().find(
                    "[TOLVA Error]SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n"),
                std::string::npos);
    }
  }
}

// Bool() supplies false and true, and the lambda turns them into the suffixes "Normal" and
// "TestLu" in the test names.
INSTANTIATE_TEST_SUITE_P(Registry, TestMode, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TestLu" : "Normal"; });

}  // namespace

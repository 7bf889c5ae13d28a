/*
 * Drives a simulated NVMe controller as a host driver would, through registers, doorbells and
 * queues in memory, and checks the completions, the memory and the backing file. The fixture owns
 * the file, the DMA memory, the controller and a host built on the last two. Most tests call Start
 * first, which enables the controller and creates queue pair 1, then send commands through Io or
 * the admin queue; tests of enabling or of queue counts build the two objects themselves. The last
 * tests open the drive from a test machine, look up BAR addresses and check the configuration
 * reader.
 */
#include "sim/nvme_ssd/nvme_ssd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/machine/io_aliases.h"
#include "sim/machine/machine.h"
#include "sim/machine/nvme_identity.h"
#include "sim/machine/nvme_layout.h"
#include "sim/machine/pci_config.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/nvme_ssd/test_host.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using nvme::SubmissionEntry;

// A sparse backing file in a fresh temporary folder.
class TempFile {
 public:
  TempFile() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string, and dir_ is
    // taken from it only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nvme-ssd-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  // Only the folder exists after construction; the image itself is not created here.
  std::filesystem::path path() const { return dir_ / "ssd.img"; }

 private:
  std::filesystem::path dir_;
};

// The multiplier 7 makes neighbouring bytes differ but repeats every 256 bytes, so without the
// last term all pages would look alike. Adding i / 4096 shifts each page by one: with seed 5, byte
// 0 is 5, byte 1 is 12 and byte 4096 is 6. Swapped pages therefore show up in a comparison.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 4096);
  return v;
}

// The fields not set here are zero, so a test fills in only what its command needs.
SubmissionEntry Cmd(uint8_t opcode, uint32_t nsid = 0) {
  SubmissionEntry c{};
  c.opcode = opcode;
  c.nsid = nsid;
  return c;
}

// An SSD with a backing file, enabled, with I/O queue pair 1.
class SsdTest : public ::testing::Test {
 protected:
  // 64 MiB is 131072 blocks of 512 bytes, the end that the range and last-block cases count to.
  static NvmeSsdConfig DefaultConfig() {
    NvmeSsdConfig config;
    config.capacity_bytes = 64u << 20;
    return config;
  }
  // Backed by the test's file, or by nothing (the null store) with
  // `null_store`.
  void Start(NvmeSsdConfig config = DefaultConfig(), bool null_store = false) {
    // A backing path set by the test wins; the temporary file steps in only when there is none and
    // the null store was not asked for.
    if (config.backing.empty() && !null_store) config.backing = file_.path();
    ssd_ = std::make_unique<NvmeSsd>(config, dma_);
    // The host keeps working on this controller and this memory, so the controller has to be built
    // first.
    host_ = std::make_unique<TestHost>(*ssd_, dma_);
    ASSERT_TRUE(host_->Enable());
    // Sixteen entries hold at most fifteen commands, as one ring entry stays free. No vector is
    // given, so this pair completes without interrupts and is served by polling.
    auto q = host_->CreateQueuePair(1, 16);
    ASSERT_TRUE(q);
    io_ = *q;
  }

  // A buffer of `bytes` starting `offset` bytes into a page, and its PRPs
  // (a list when it spans more than two pages).
  struct Buffer {
    // Address of the first data byte, the same value as prp1; tests pass it to dma_.Host to reach
    // the data.
    uint64_t bus;
    uint64_t prp1, prp2;
  };
  // Only PRP1 carries the offset; later pages start at their first byte. For 4096 bytes at offset
  // 512 the page count is (512 + 4096 + 4095) / 4096 = 2, so PRP2 is the second page itself. For
  // 16384 bytes at offset 2048 it is 5, so PRP2 points to a list. With one page PRP2 stays zero.
  Buffer MakeBuffer(uint64_t bytes, uint64_t offset) {
    uint64_t pages = (offset + bytes + 4095) / 4096;
    uint64_t base = dma_.Allocate(pages * 4096);
    Buffer b{base + offset, base + offset, 0};
    if (pages == 2) b.prp2 = base + 4096;
    if (pages > 2) b.prp2 = MakeList(base, pages);
    return b;
  }
  // PRP list pages for pages 2.. of `base`; 512 entries per list page, the
  // last one chaining to the next page.
  uint64_t MakeList(uint64_t base, uint64_t pages) {
    // PRP1 already names the first page, so the list covers the others.
    uint64_t entries = pages - 1;
    // Each list page but the last gives one of its 512 slots to the chain pointer, so n list pages
    // hold n * 511 + 1 entries. A buffer of 600 pages needs 599 entries: one list page holds 512,
    // two hold 1023, so the loop stops at two.
    uint64_t list_pages = 1;
    while (list_pages * 511 + 1 < entries) ++list_pages;
    uint64_t list = dma_.Allocate(list_pages * 4096);
    uint64_t* e = reinterpret_cast<uint64_t*>(dma_.Host(list));
    uint64_t page = 1;
    for (uint64_t lp = 0; lp < list_pages; ++lp) {
      uint64_t* at = e + lp * 512;
      bool last = lp + 1 == list_pages;
      // The page counter runs on across list pages. With 600 pages the first list page names pages
      // 1 to 511 and the second pages 512 to 599.
      for (int i = 0; i < (last ? 512 : 511) && page < pages; ++i) at[i] = base + page++ * 4096;
      // The chain pointer is a bus address, not a host pointer. It can be computed from the start
      // of the list because the list pages were allocated in one piece.
      if (!last) at[511] = list + (lp + 1) * 4096;
    }
    return list;
  }

  // Addresses namespace 1; tests of other namespaces or of bad pointers change the returned entry
  // before sending it.
  SubmissionEntry ReadWrite(uint8_t opcode, uint64_t lba, uint32_t blocks, const Buffer& b) {
    SubmissionEntry c = Cmd(opcode, 1);
    c.prp1 = b.prp1;
    c.prp2 = b.prp2;
    c.cdw10 = static_cast<uint32_t>(lba);
    c.cdw11 = static_cast<uint32_t>(lba >> 32);
    // The count is zero-based on the wire: 256 blocks go out as 255, so a count of zero cannot be
    // expressed.
    c.cdw12 = blocks - 1;
    return c;
  }

  // Reads through a descriptor of its own, so the result is what the controller has put into the
  // file and not what it holds in memory. The file has to reach offset + bytes, as a short read
  // fails the expectation; so does a failed open, through pread on a bad descriptor.
  std::vector<uint8_t> FileBytes(uint64_t offset, size_t bytes) {
    std::vector<uint8_t> v(bytes);
    int fd = ::open(file_.path().c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, v.data(), bytes, static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes));
    ::close(fd);
    return v;
  }

  // The result compares directly with the nvme status constants. Completions from Run and Reap
  // hold the raw field instead, with the phase tag in bit 0, and tests shift that right by one.
  uint16_t Io(const SubmissionEntry& c) { return host_->Status(io_, c); }

  // Members are destroyed in reverse order: the host goes before the controller it was built on,
  // the controller before the DMA memory it serves, and the folder last.
  TempFile file_;
  FlatDma dma_{uint64_t{64} << 20};
  std::unique_ptr<NvmeSsd> ssd_;
  std::unique_ptr<TestHost> host_;
  TestHost::Queue io_;
};

TEST_F(SsdTest, CapabilitiesAndVersionComeFromTheConfiguration) {
  NvmeSsdConfig config = DefaultConfig();
  // Still enough for the 16-entry pair that Start creates.
  config.max_queue_entries = 64;
  config.doorbell_stride = 1;
  config.ready_timeout_ms = 10000;
  // The major version sits in the upper half and the minor version in the byte above the lowest,
  // so this is 1.3.
  config.version = 0x00010300;
  Start(config);
  // Count and timeout are encoded: 64 entries read as 63, because MQES is zero-based, and 10000 ms
  // reads as 10000 / 500 = 20.
  uint64_t cap = ssd_->ReadRegister64(nvme::kRegCap);
  EXPECT_EQ(cap & 0xFFFF, 63u);      // MQES
  EXPECT_EQ(cap >> 16 & 1, 1u);      // contiguous queues required
  EXPECT_EQ(cap >> 24 & 0xFF, 20u);  // TO in 500 ms units
  EXPECT_EQ(cap >> 32 & 0xF, 1u);    // DSTRD
  EXPECT_EQ(cap >> 37 & 0xFF, 1u);   // NVM command set
  EXPECT_EQ(cap >> 48 & 0xFF, 0u);   // 4 KiB pages only
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegVs), 0x00010300u);
  // The queue pair of Start works through 8-byte doorbells.
  auto b = MakeBuffer(512, 0);
  EXPECT_EQ(Io(ReadWrite(nvme::kIoRead, 0, 1, b)), nvme::kSuccess);
}

TEST_F(SsdTest, ReadOnlyRegistersIgnoreWritesAndMaskRegistersSetAndClear) {
  Start();
  // Kept to compare with after the write, so the check does not depend on what the default
  // capabilities are.
  uint64_t cap = ssd_->ReadRegister64(nvme::kRegCap);
  ssd_->WriteRegister64(nvme::kRegCap, 0);
  ssd_->WriteRegister32(nvme::kRegVs, 0);
  ssd_->WriteRegister32(nvme::kRegCsts, 0);
  EXPECT_EQ(ssd_->ReadRegister64(nvme::kRegCap), cap);
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegVs), 0x00010400u);
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegCsts) & nvme::kCstsReady, 1u);
  // Writing INTMS sets the given bits and writing INTMC clears them: 0x5, then 0x8, gives 0xD, and
  // clearing 0x1 leaves 0xC. Both registers read back the same mask. A plain store would have left
  // 0x8 after the second write.
  ssd_->WriteRegister32(nvme::kRegIntms, 0x5);
  ssd_->WriteRegister32(nvme::kRegIntms, 0x8);
  ssd_->WriteRegister32(nvme::kRegIntmc, 0x1);
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegIntms), 0xCu);
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegIntmc), 0xCu);
}

TEST_F(SsdTest, DisableClearsReadyAndShutdownReportsComplete) {
  Start();
  // Requests a normal shutdown through the two-bit field at bit 14. The rest of CC is read and
  // written back, so the controller stays enabled while it shuts down; progress shows in CSTS bits
  // 2 and 3.
  ssd_->WriteRegister32(nvme::kRegCc, ssd_->ReadRegister32(nvme::kRegCc) | 1u << 14);
  ASSERT_TRUE(TestHost::WaitFor(
      [&] { return (ssd_->ReadRegister32(nvme::kRegCsts) >> 2 & 3) == nvme::kShstComplete; }));
  EXPECT_TRUE(host_->Disable());
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegCsts), 0u);
  // A reset forgets the I/O queues: after enabling again queue 1 is unknown.
  ssd_->WriteRegister32(nvme::kRegCc, 0x00460000);
  ASSERT_TRUE(host_->Enable());
  SubmissionEntry del = Cmd(nvme::kAdminDeleteSq);
  del.cdw10 = 1;
  EXPECT_EQ(host_->Admin(del), nvme::kInvalidQueueId);
}

struct BadEnableCase {
  const char* name;
  // The values start from 0x00460001 and put one field off: 0x80 makes the page size field 1,
  // which is 8 KiB, 0x70 selects command set 7 and 0x800 selects arbitration 1. The last case
  // keeps CC good and spoils the admin queue sizes instead.
  uint32_t cc;
  std::optional<uint32_t> aqa;  // none: the host's own admin queue
};

class BadEnableTest : public SsdTest, public ::testing::WithParamInterface<BadEnableCase> {};

// Builds the objects without Start, which would stop at the failed enable.
TEST_P(BadEnableTest, SetsFatalStatusAndNeverReady) {
  NvmeSsdConfig config;
  config.capacity_bytes = 1 << 20;
  ssd_ = std::make_unique<NvmeSsd>(config, dma_);
  host_ = std::make_unique<TestHost>(*ssd_, dma_);
  const BadEnableCase& c = GetParam();
  // The host's Enable brings its own admin queue, so a case with another queue size programs the
  // registers by hand. Both sizes in AQA are zero-based: 0 means one entry each, too few for a
  // ring that keeps one entry free.
  if (c.aqa) {
    ssd_->WriteRegister32(nvme::kRegAqa, *c.aqa);
    ssd_->WriteRegister64(nvme::kRegAsq, dma_.Allocate(4096));
    ssd_->WriteRegister64(nvme::kRegAcq, dma_.Allocate(4096));
    ssd_->WriteRegister32(nvme::kRegCc, c.cc);
    // Ends on any status, ready or fatal; the exact comparison below tells which one it was.
    ASSERT_TRUE(TestHost::WaitFor([&] { return ssd_->ReadRegister32(nvme::kRegCsts) != 0; }));
  } else {
    EXPECT_FALSE(host_->Enable(c.cc));
  }
  // Equality, not a bit test, so a controller that is both fatal and ready fails too.
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegCsts), nvme::kCstsFatal);
  // Clearing EN resets the controller, which then comes up when asked right.
  EXPECT_TRUE(host_->Disable());
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegCsts), 0u);
  EXPECT_TRUE(host_->Enable());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadEnableTest,
    ::testing::Values(BadEnableCase{"PageSize8K", 0x00460081, std::nullopt},
                      BadEnableCase{"OtherCommandSet", 0x00460071, std::nullopt},
                      BadEnableCase{"WeightedArbitration", 0x00460801, std::nullopt},
                      BadEnableCase{"OneEntryAdminQueues", 0x00460001, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SsdTest, IdentifyReportsIdentityGeometryAndLimits) {
  NvmeSsdConfig config = DefaultConfig();
  config.model = "Model X";
  config.serial = "SER123";
  config.firmware = "2.1";
  config.nqn = "nqn.2014.08.org.nvmexpress:7e577e57SER123";
  // With 4096-byte blocks, 8 MiB is 2048 blocks, the size expected of the namespace below.
  config.capacity_bytes = 8u << 20;
  config.lba_shift = 12;
  config.mdts = 7;
  Start(config);
  uint64_t page = dma_.Allocate(4096);
  SubmissionEntry id = Cmd(nvme::kAdminIdentify);
  id.prp1 = page;
  id.cdw10 = nvme::kCnsController;
  ASSERT_EQ(host_->Admin(id), nvme::kSuccess);
  // Points into the live DMA page. Each later Identify overwrites it, so everything about one
  // answer has to be checked before the next command.
  const uint8_t* d = dma_.Host(page);
  // Identify text fields have a fixed width and are padded with spaces, not ended by a zero. The
  // NQN further down is zero-terminated and can be compared as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 4), 20), "SER123              ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 24), 7), "Model X");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 64), 8), "2.1     ");
  EXPECT_EQ(d[77], 7);             // MDTS
  EXPECT_EQ(d[256] & 1, 1);        // security send/receive
  EXPECT_EQ(d[525] & 1, 1);        // volatile write cache
  EXPECT_EQ(d[520] & 0x44, 0x44);  // dataset management, timestamp
  EXPECT_STREQ(reinterpret_cast<const char*>(d + 768), config.nqn.c_str());

  id.nsid = 1;
  id.cdw10 = nvme::kCnsNamespace;
  ASSERT_EQ(host_->Admin(id), nvme::kSuccess);
  uint64_t nsze;
  std::memcpy(&nsze, d, 8);
  EXPECT_EQ(nsze, 2048u);
  // The low four bits index the table of formats at byte 128. An entry takes four bytes and keeps
  // the block size as a power of two in its third byte, hence 128 + 4 + 2 for format 1.
  EXPECT_EQ(d[26] & 0xF, 1);      // formatted with LBA format 1
  EXPECT_EQ(d[128 + 4 + 2], 12);  // LBA format 1 is 4096 bytes
  EXPECT_EQ(d[128 + 2], 9);       // LBA format 0 is 512 bytes

  id.nsid = 0;
  id.cdw10 = nvme::kCnsActiveNamespaces;
  ASSERT_EQ(host_->Admin(id), nvme::kSuccess);
  uint32_t list[2];
  // The list is ascending and ends at the first zero, so the second entry shows that there is only
  // one namespace.
  std::memcpy(list, d, 8);
  EXPECT_EQ(list[0], 1u);
  EXPECT_EQ(list[1], 0u);
}

// One admin command and the status the controller gives it.
struct AdminCase {
  const char* name;
  // A prp1 of 1 marks a command that needs a data page. The table is built before a fixture
  // exists, so the real address can be filled in only when the test runs.
  SubmissionEntry cmd;
  uint16_t status;
};

SubmissionEntry With(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11 = 0) {
  SubmissionEntry c = Cmd(opcode, nsid);
  c.cdw10 = cdw10;
  c.cdw11 = cdw11;
  return c;
}

class AdminStatusTest : public SsdTest, public ::testing::WithParamInterface<AdminCase> {};

// Start has already created pair 1, and several cases depend on it: creating completion queue 1
// again, deleting it while its submission queue lives, and setting the queue count too late.
TEST_P(AdminStatusTest, Completes) {
  Start();
  SubmissionEntry c = GetParam().cmd;
  if (c.prp1 == 1) c.prp1 = dma_.Allocate(4096);  // a data page
  EXPECT_EQ(host_->Admin(c), GetParam().status);
}

// For the create commands cdw10 holds the queue id in its low half and the zero-based size in its
// high half: 1 | 15u << 16 is queue 1 with 16 entries, and 4096u << 16 asks for 4097, above the
// default limit of 1024. Bit 0 of cdw11 says the queue is contiguous; its high half is the
// interrupt vector of a completion queue or the completion queue id of a submission queue. Queue
// id 200 is above the default grant of 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdminStatusTest,
    ::testing::Values(
        AdminCase{"UnknownOpcode", With(0xC5, 0, 0), nvme::kInvalidOpcode},
        AdminCase{"FormatNotSupported", With(0x80, 1, 0), nvme::kInvalidOpcode},
        AdminCase{"IdentifyUnknownCns",
                  [] {
                    auto c = With(6, 0, 0x1F);
                    c.prp1 = 1;
                    return c;
                  }(),
                  nvme::kInvalidField},
        AdminCase{"IdentifyMissingNamespace",
                  [] {
                    // The drive has one namespace, with id 1, so 2 does not exist.
                    auto c = With(6, 2, 0);
                    c.prp1 = 1;
                    return c;
                  }(),
                  nvme::kInvalidNamespace},
        AdminCase{"CommandSetIdentifyBefore2_0",
                  [] {
                    // The default version is 1.4, and this CNS value is answered only from 2.0 on.
                    auto c = With(6, 0, 6);
                    c.prp1 = 1;
                    return c;
                  }(),
                  nvme::kInvalidField},
        AdminCase{"CreateCqZeroId", With(5, 0, 0 | 15u << 16, 1), nvme::kInvalidQueueId},
        AdminCase{"CreateCqExisting", With(5, 0, 1 | 15u << 16, 1), nvme::kInvalidQueueId},
        AdminCase{"CreateCqBeyondGranted", With(5, 0, 200 | 15u << 16, 1), nvme::kInvalidQueueId},
        AdminCase{"CreateCqTooDeep", With(5, 0, 2 | 4096u << 16, 1), nvme::kInvalidQueueSize},
        AdminCase{"CreateCqOneEntry", With(5, 0, 2, 1), nvme::kInvalidQueueSize},
        AdminCase{"CreateCqNotContiguous", With(5, 0, 2 | 15u << 16, 0), nvme::kInvalidField},
        AdminCase{"CreateCqBadVector", With(5, 0, 2 | 15u << 16, 3 | 64u << 16),
                  nvme::kInvalidInterruptVector},
        AdminCase{"CreateSqWithoutCq", With(1, 0, 2 | 15u << 16, 1 | 7u << 16),
                  nvme::kCompletionQueueInvalid},
        AdminCase{"DeleteCqInUse", With(4, 0, 1), nvme::kInvalidQueueDeletion},
        AdminCase{"DeleteAdminSq", With(0, 0, 0), nvme::kInvalidQueueId},
        AdminCase{"DeleteMissingSq", With(0, 0, 9), nvme::kInvalidQueueId},
        AdminCase{"LogUnknown",
                  [] {
                    // The high half of cdw10 is the zero-based length in dwords: 127 asks for 128
                    // dwords, which is 512 bytes.
                    auto c = With(2, 0, 0x7F | 127u << 16);
                    c.prp1 = 1;
                    return c;
                  }(),
                  nvme::kInvalidLogPage},
        AdminCase{"SmartForOneNamespace",
                  [] {
                    // The same log page is served when the namespace is the broadcast id, as the
                    // SMART test does; asking for it with namespace 1 is refused.
                    auto c = With(2, 1, 2 | 127u << 16);
                    c.prp1 = 1;
                    return c;
                  }(),
                  nvme::kInvalidField},
        AdminCase{"FeatureUnknown", With(9, 0, 0x7A, 0), nvme::kInvalidField},
        AdminCase{"FeatureSaved", With(9, 0, 0x06 | 1u << 31, 1), nvme::kFeatureNotSaveable},
        AdminCase{"PowerStateMissing", With(9, 0, 0x02, 1), nvme::kInvalidField},
        AdminCase{"QueueCountAfterQueues", With(9, 0, 0x07, 3 | 3u << 16),
                  nvme::kCommandSequenceError},
        AdminCase{"GetFeatureBadSelect", With(0x0A, 0, 0x06 | 4u << 8), nvme::kInvalidField}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaves out Start because the queue count can be set only while no I/O queue exists; with pair 1
// in place the command would be a sequence error.
TEST_F(SsdTest, FeaturesKeepValuesAndQueueCountIsGrantedUpToTheLimit) {
  NvmeSsdConfig config;
  config.max_io_queues = 8;
  ssd_ = std::make_unique<NvmeSsd>(config, dma_);
  host_ = std::make_unique<TestHost>(*ssd_, dma_);
  ASSERT_TRUE(host_->Enable());
  // Both counts are zero-based: this asks for 65 submission and 3 completion queues. The first is
  // cut to the limit of 8 and reported as 7, the second is granted as it stands.
  auto set_queues = With(nvme::kAdminSetFeatures, 0, nvme::kFeatNumberOfQueues, 64 | 2u << 16);
  // Run gives the whole completion, needed here because the granted counts come back in dw0.
  auto c = host_->Run(host_->admin(), set_queues);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status >> 1, nvme::kSuccess);
  EXPECT_EQ(c->dw0, 7u | 2u << 16);  // 8 submission queues, 3 completion queues
  // Only three completion queues now exist to create.
  EXPECT_TRUE(host_->CreateQueuePair(3, 8));
  EXPECT_FALSE(host_->CreateQueuePair(4, 8));

  EXPECT_EQ(host_->Admin(With(nvme::kAdminSetFeatures, 0, nvme::kFeatVolatileWriteCache, 0)),
            nvme::kSuccess);
  EXPECT_EQ(host_->Admin(With(nvme::kAdminSetFeatures, 0, nvme::kFeatInterruptCoalescing, 0x0804)),
            nvme::kSuccess);
  struct Expect {
    uint32_t cdw10;
    uint32_t dw0;
  };
  // Bits 8 to 10 of cdw10 select what is read: 0 the current value, 1 the default, 3 the
  // capabilities. The write cache was just turned off, so its current value is 0 while its default
  // is still 1. Bit 2 of the capabilities, value 4, says the feature can be changed.
  for (Expect e : {Expect{nvme::kFeatVolatileWriteCache, 0},
                   Expect{nvme::kFeatVolatileWriteCache | 1u << 8, 1},  // default
                   Expect{nvme::kFeatVolatileWriteCache | 3u << 8, 4},  // changeable
                   Expect{nvme::kFeatInterruptCoalescing, 0x0804},
                   Expect{nvme::kFeatNumberOfQueues, 7u | 2u << 16}}) {
    auto got = host_->Run(host_->admin(), With(nvme::kAdminGetFeatures, 0, e.cdw10));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dw0, e.dw0) << std::hex << e.cdw10;
  }
}

TEST_F(SsdTest, TimestampReadsBackWhatTheHostSetPlusElapsedTime) {
  Start();
  uint64_t page = dma_.Allocate(4096);
  // A count of milliseconds that fits in the 48 bits of the timestamp, so the two upper bytes
  // copied with it are zero.
  uint64_t stamp = 1700000000000ull;
  std::memcpy(dma_.Host(page), &stamp, 8);
  auto set = With(nvme::kAdminSetFeatures, 0, nvme::kFeatTimestamp);
  set.prp1 = page;
  ASSERT_EQ(host_->Admin(set), nvme::kSuccess);
  // Clears the page so that the value sent cannot be mistaken for an answer.
  std::memset(dma_.Host(page), 0, 8);
  auto get = With(nvme::kAdminGetFeatures, 0, nvme::kFeatTimestamp);
  get.prp1 = page;
  ASSERT_EQ(host_->Admin(get), nvme::kSuccess);
  uint64_t got = 0;
  // Only six bytes are the time; the seventh holds the origin and is checked on its own. The upper
  // bytes of got come from its initial zero.
  std::memcpy(&got, dma_.Host(page), 6);
  EXPECT_GE(got, stamp);
  // Five seconds leave room for a slow run while still catching a clock in the wrong unit or from
  // another origin.
  EXPECT_LT(got, stamp + 5000);
  EXPECT_EQ(dma_.Host(page)[6] >> 1 & 7, 1);  // set by the host
}

// A transfer and where its buffer starts in its first page.
struct TransferCase {
  const char* name;
  // A multiple of 512, as the test divides it into blocks.
  uint64_t bytes;
  uint64_t offset;
  uint64_t lba;
};

class TransferTest : public SsdTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, WriteLandsInTheFileAndReadsBack) {
  NvmeSsdConfig config = DefaultConfig();
  // The default limit is 256 blocks, or 128 KiB, and the chained case moves 600 * 4096 bytes,
  // which is 4800 blocks.
  config.mdts = 0;  // no limit, for the chained list
  Start(config);
  const TransferCase& t = GetParam();
  uint32_t blocks = static_cast<uint32_t>(t.bytes / 512);
  // The seed is the low byte of the LBA, so cases at different places usually write different
  // data.
  std::vector<uint8_t> data = Pattern(t.bytes, static_cast<uint8_t>(t.lba));
  Buffer out = MakeBuffer(t.bytes, t.offset);
  std::memcpy(dma_.Host(out.bus), data.data(), t.bytes);
  ASSERT_EQ(Io(ReadWrite(nvme::kIoWrite, t.lba, blocks, out)), nvme::kSuccess);
  // The file is checked before the read, so an address error made alike by write and read cannot
  // cancel itself out.
  EXPECT_EQ(FileBytes(t.lba * 512, t.bytes), data);
  // A second buffer, so data left over from the write cannot pass for data that was read.
  Buffer in = MakeBuffer(t.bytes, t.offset);
  ASSERT_EQ(Io(ReadWrite(nvme::kIoRead, t.lba, blocks, in)), nvme::kSuccess);
  EXPECT_EQ(std::memcmp(dma_.Host(in.bus), data.data(), t.bytes), 0);
}

// The sizes walk through the pointer forms: one page, two pages through PRP2, a list and a chained
// list. An offset adds a page, as 4096 bytes at 512 touch two. The last case ends exactly at the
// end of the namespace: 131068 + 4 = 131072.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferTest,
    ::testing::Values(TransferCase{"OneBlockInOnePage", 512, 0, 0},
                      TransferCase{"PageWithOffsetNeedsPrp2", 4096, 512, 3},
                      TransferCase{"TwoPagesNoOffset", 8192, 0, 100},
                      TransferCase{"ThreePagesNeedAList", 12288, 0, 7},
                      TransferCase{"ListWithOffsetCrossesFivePages", 16384, 2048, 1000},
                      TransferCase{"ChainedListPages", 600 * 4096, 0, 4096},
                      TransferCase{"LastBlocksOfTheNamespace", 2048, 1024, 131068}),
    [](const auto& info) { return std::string(info.param.name); });

struct IoErrorCase {
  const char* name;
  uint32_t nsid;
  uint64_t lba;
  uint32_t blocks;
  uint64_t prp1_offset;  // added to a page-aligned buffer
  uint16_t status;
};

class IoErrorTest : public SsdTest, public ::testing::WithParamInterface<IoErrorCase> {};

TEST_P(IoErrorTest, ReadAndWriteFailAlike) {
  Start();  // 64 MiB: 131072 blocks; MDTS 5: 256 blocks per command
  const IoErrorCase& e = GetParam();
  // One page more than the data needs, so moving PRP1 by a few bytes stays inside allocated memory
  // and the pointer's alignment is the only thing wrong.
  Buffer b = MakeBuffer(uint64_t{e.blocks} * 512 + 4096, 0);
  // Both directions go through the same checks, and neither may reach the data before the command
  // is refused with the expected status.
  for (uint8_t op : {nvme::kIoRead, nvme::kIoWrite}) {
    SubmissionEntry c = ReadWrite(op, e.lba, e.blocks, b);
    c.nsid = e.nsid;
    c.prp1 += e.prp1_offset;
    EXPECT_EQ(Io(c), e.status) << int(op);
  }
}

// HugeLba guards the range check against overflow: its start is 2^64 - 2, and adding 4 blocks
// wraps to 2, which would look like a valid end. StraddlesTheEnd starts on the last block and is
// one block too long.
INSTANTIATE_TEST_SUITE_P(
    Cases, IoErrorTest,
    ::testing::Values(IoErrorCase{"PastTheEnd", 1, 131072, 1, 0, nvme::kLbaOutOfRange},
                      IoErrorCase{"StraddlesTheEnd", 1, 131071, 2, 0, nvme::kLbaOutOfRange},
                      IoErrorCase{"HugeLba", 1, ~0ull - 1, 4, 0, nvme::kLbaOutOfRange},
                      IoErrorCase{"NamespaceZero", 0, 0, 1, 0, nvme::kInvalidNamespace},
                      IoErrorCase{"NamespaceTwo", 2, 0, 1, 0, nvme::kInvalidNamespace},
                      IoErrorCase{"AboveTransferLimit", 1, 0, 257, 0, nvme::kInvalidField},
                      IoErrorCase{"MisalignedPrp1", 1, 0, 1, 2, nvme::kPrpOffsetInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SsdTest, UnreachableMemoryIsADataTransferError) {
  Start();
  Buffer b{0, 0x1000, 0};  // below every mapping
  EXPECT_EQ(Io(ReadWrite(nvme::kIoRead, 0, 1, b)), nvme::kDataTransferError);
  // Sent on the same queue to show that it still serves commands after the transfer error.
  EXPECT_EQ(Io(Cmd(0x7E, 1)), nvme::kInvalidOpcode);
}

TEST_F(SsdTest, PhaseTagFlipsAtEveryWrapAndSqHeadFollows) {
  Start();
  auto q = host_->CreateQueuePair(2, 4);
  ASSERT_TRUE(q);
  Buffer b = MakeBuffer(512, 0);
  // Depth 4 holds three commands at once; ten rounds wrap both rings.
  uint16_t phase = 1;
  // The slot and the phase are tracked here independently of the host's own bookkeeping, so the
  // two can be compared.
  uint32_t slot = 0;
  for (int round = 0; round < 10; ++round) {
    uint16_t cid = host_->Push(*q, ReadWrite(nvme::kIoRead, round, 1, b));
    host_->Ring(*q);
    // Found before reaping and by the test's own slot count, to show below that the completion
    // really came from this place in the ring.
    uint8_t* entry = dma_.Host(q->cq) + slot * 16;
    auto c = host_->Reap(*q);
    ASSERT_TRUE(c) << round;
    // The phase starts at 1 and flips after every fourth completion: rounds 0 to 3 expect 1,
    // rounds 4 to 7 expect 0, and rounds 8 and 9 expect 1 again.
    EXPECT_EQ(c->status & 1, phase) << round;
    EXPECT_EQ(c->status >> 1, nvme::kSuccess);
    EXPECT_EQ(c->cid, cid);
    EXPECT_EQ(c->sq_id, 2);
    // The head is the next entry the controller will fetch, so after round 0 it is 1 and after
    // round 3 it has wrapped to 0.
    EXPECT_EQ(c->sq_head, (round + 1) % 4);
    EXPECT_EQ(std::memcmp(entry, &*c, 16), 0);
    if (++slot == 4) {
      slot = 0;
      phase ^= 1;
    }
  }
  // A full batch: three commands in flight, all complete in order.
  for (int i = 0; i < 3; ++i) host_->Push(*q, ReadWrite(nvme::kIoRead, i, 1, b));
  // One doorbell write announces all three commands at once.
  host_->Ring(*q);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host_->Reap(*q)) << i;
}

TEST_F(SsdTest, CompletionsWaitWhileTheCompletionQueueIsFull) {
  Start();
  auto q = host_->CreateQueuePair(2, 8);
  ASSERT_TRUE(q);
  Buffer b = MakeBuffer(512, 0);
  uint8_t* cq = dma_.Host(q->cq);
  // Looks at a completion slot without reaping it, as reaping would free the entry and spoil the
  // full queue. Bit 16 of the entry's last dword is the phase tag; the acquire load orders later
  // reads of the entry after it.
  auto posted = [&](int slot, int phase) {
    auto* dw3 = reinterpret_cast<uint32_t*>(cq + slot * 16 + 12);
    return int(__atomic_load_n(dw3, __ATOMIC_ACQUIRE) >> 16 & 1) == phase;
  };
  // Seven completions fill the 8-entry ring (one entry always stays free).
  for (int i = 0; i < 7; ++i) host_->Push(*q, ReadWrite(nvme::kIoRead, i, 1, b));
  host_->Ring(*q);
  // Slot 6 holds the seventh completion. Once it is posted, the first seven commands have been
  // fetched and the submission ring has room for seven more.
  ASSERT_TRUE(TestHost::WaitFor([&] { return posted(6, 1); }));
  // Seven more are fetched only once the host frees entries.
  for (int i = 0; i < 7; ++i) host_->Push(*q, ReadWrite(nvme::kIoRead, i, 1, b));
  host_->Ring(*q);
  // Gives the controller time to overrun the ring, if it were going to, before the check that slot
  // 7 is still empty.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(posted(7, 1));
  // Reaping frees entries one after another, which lets the waiting commands through: all 14 have
  // to arrive and none may be lost.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(host_->Reap(*q)) << i;
}

// A host that stores a doorbell without the wake-up (or whose wake-up is
// lost) still has its commands served: the sleeping controller looks at its
// registers every poll period, the longest 1 ms.
TEST_F(SsdTest, ADoorbellStoredWithoutAWakeUpIsServedWithinThePollPeriod) {
  Start();
  auto q = host_->CreateQueuePair(2, 8);
  ASSERT_TRUE(q);
  Buffer b = MakeBuffer(512, 0);
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(20ms);  // the controller is asleep at its longest poll
    host_->Push(*q, ReadWrite(nvme::kIoRead, round, 1, b));
    // Goes straight to the submission tail in BAR memory in place of Ring, so nothing wakes the
    // controller.
    auto* tail = reinterpret_cast<uint32_t*>(ssd_->bar0() + host_->Doorbell(q->id, false));
    // Release order makes the pushed command visible before the new tail, so a controller that
    // sees the tail also sees the entry.
    __atomic_store_n(tail, q->tail, __ATOMIC_RELEASE);
    auto start = std::chrono::steady_clock::now();
    auto c = host_->Reap(*q, 2s);
    ASSERT_TRUE(c) << round;
    EXPECT_EQ(c->status >> 1, nvme::kSuccess);
    // Far above the 1 ms poll so that a loaded machine passes, yet below the 2 s that Reap would
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << round;
  }
}

TEST_F(SsdTest, DeallocatedBlocksReadAsZerosAndLeaveHoles) {
  Start();
  uint64_t bytes = 1 << 20;
  Buffer b = MakeBuffer(128 * 1024, 0);
  std::vector<uint8_t> data = Pattern(128 * 1024, 5);
  std::memcpy(dma_.Host(b.bus), data.data(), data.size());
  // Eight writes of 256 blocks fill the first 1 MiB, each with the same 128 KiB of data, so every
  // written stretch can be compared with data.
  for (uint64_t lba = 0; lba < bytes / 512; lba += 256)
    ASSERT_EQ(Io(ReadWrite(nvme::kIoWrite, lba, 256, b)), nvme::kSuccess);
  struct stat before;
  ASSERT_EQ(::stat(file_.path().c_str(), &before), 0);

  uint64_t ranges = dma_.Allocate(4096);
  // A range takes 16 bytes: attributes, length in blocks, and a 64-bit starting block. The second
  // range therefore begins at r[4], with its start at r[6].
  uint32_t* r = reinterpret_cast<uint32_t*>(dma_.Host(ranges));
  r[0] = 0, r[1] = 1024;  // blocks 0..1023 (512 KiB)
  uint64_t lba = 1536;
  r[4] = 0, r[5] = 256;  // blocks 1536..1791
  std::memcpy(&r[6], &lba, 8);
  SubmissionEntry dsm = Cmd(nvme::kIoDatasetManagement, 1);
  dsm.prp1 = ranges;
  dsm.cdw10 = 1;       // two ranges
  dsm.cdw11 = 1 << 2;  // deallocate
  ASSERT_EQ(Io(dsm), nvme::kSuccess);

  EXPECT_EQ(FileBytes(0, 512 * 1024), std::vector<uint8_t>(512 * 1024, 0));
  EXPECT_EQ(FileBytes(1536 * 512, 128 * 1024), std::vector<uint8_t>(128 * 1024, 0));
  // Blocks 1024 to 1279 lie between the two ranges and must be untouched.
  std::vector<uint8_t> kept = FileBytes(1024 * 512, 128 * 1024);
  EXPECT_EQ(kept, data);
  struct stat after;
  ASSERT_EQ(::stat(file_.path().c_str(), &after), 0);
  // Zeros alone could have been written out; fewer allocated blocks show that the space was given
  // back. This needs a temporary folder whose file system supports holes.
  EXPECT_LT(after.st_blocks, before.st_blocks);

  // A range past the end changes nothing.
  uint64_t past = 131072;
  // Reuses the first range with a start just behind the last block, 131072, and a length of one; a
  // cdw10 of 0 then means a single range.
  std::memcpy(&r[2], &past, 8);
  r[1] = 1;
  dsm.cdw10 = 0;
  std::memcpy(dma_.Host(b.bus), data.data(), 512);
  // Block 0 was deallocated above, so it is filled again first: otherwise the last check could not
  // tell a kept block from a cleared one.
  ASSERT_EQ(Io(ReadWrite(nvme::kIoWrite, 0, 1, b)), nvme::kSuccess);
  EXPECT_EQ(Io(dsm), nvme::kLbaOutOfRange);
  EXPECT_EQ(FileBytes(0, 512), std::vector<uint8_t>(data.begin(), data.begin() + 512));
}

// A drive with no backing file reads zeros, written to exactly the
// command's bytes of memory, however the buffer lies against the lines and
// pages around it.
TEST_F(SsdTest, TheNullStoreReadsZerosIntoExactlyTheBuffer) {
  Start(DefaultConfig(), true);
  struct Case {
    uint64_t bytes, offset;
  };
  // The cases cover part of a page, a start off any cache line, a page crossing and two whole
  // pages. In the third, 1024 bytes at 3968 put 128 bytes in the first page and 896 in the second.
  for (const Case& c : {Case{512, 0}, Case{1536, 36}, Case{1024, 3968}, Case{8192, 0}}) {
    SCOPED_TRACE("bytes " + std::to_string(c.bytes) + " at offset " + std::to_string(c.offset));
    Buffer b = MakeBuffer(c.bytes, c.offset);
    const uint64_t pages = (c.offset + c.bytes + 4095) / 4096;
    uint8_t* first = dma_.Host(b.bus - c.offset);
    uint8_t* second = pages > 1 ? dma_.Host(b.prp2) : nullptr;  // PRP2 names the second page
    // A fill that is not zero makes both faults visible: bytes that were not cleared, and bytes
    // cleared outside the buffer.
    std::memset(first, 0xAB, 4096);
    if (second) std::memset(second, 0xAB, 4096);
    ASSERT_EQ(Io(ReadWrite(nvme::kIoRead, 2048, static_cast<uint32_t>(c.bytes / 512), b)),
              nvme::kSuccess);
    std::vector<uint8_t> got(first, first + 4096);
    if (second) got.insert(got.end(), second, second + 4096);
    // The expected picture covers the whole pages, with zeros in the command's bytes only, so the
    // guard bytes before and after are compared as well.
    std::vector<uint8_t> want(pages * 4096, 0xAB);
    std::fill_n(want.begin() + static_cast<long>(c.offset), c.bytes, 0);
    EXPECT_EQ(got, want);
  }
}

TEST_F(SsdTest, FlushSucceedsForTheNamespaceAndTheBroadcastId) {
  Start();
  EXPECT_EQ(Io(Cmd(nvme::kIoFlush, 1)), nvme::kSuccess);
  EXPECT_EQ(Io(Cmd(nvme::kIoFlush, 0xFFFFFFFF)), nvme::kSuccess);
  // Namespace 3 does not exist, and a flush has to name either the one namespace or all of them.
  EXPECT_EQ(Io(Cmd(nvme::kIoFlush, 3)), nvme::kInvalidNamespace);
}

TEST_F(SsdTest, InjectedFaultFailsTheNthMatchingCommandOnly) {
  Start();
  Buffer b = MakeBuffer(512, 0);
  // The first field separates admin commands from I/O; after the opcode and the status come the
  // matching commands to let pass and the number to fail. This one passes one write and fails the
  // next, while the fault below fails the first Identify.
  ssd_->InjectFault({false, nvme::kIoWrite, nvme::kUnrecoveredReadError, 1, 1});
  ssd_->InjectFault({true, nvme::kAdminIdentify, nvme::kInternalError, 0, 1});
  EXPECT_EQ(Io(ReadWrite(nvme::kIoRead, 0, 1, b)), nvme::kSuccess);   // not a write
  EXPECT_EQ(Io(ReadWrite(nvme::kIoWrite, 0, 1, b)), nvme::kSuccess);  // skipped
  EXPECT_EQ(Io(ReadWrite(nvme::kIoWrite, 0, 1, b)), nvme::kUnrecoveredReadError);
  EXPECT_EQ(Io(ReadWrite(nvme::kIoWrite, 0, 1, b)), nvme::kSuccess);
  auto id = With(nvme::kAdminIdentify, 0, nvme::kCnsController);
  id.prp1 = dma_.Allocate(4096);
  EXPECT_EQ(host_->Admin(id), nvme::kInternalError);
  EXPECT_EQ(host_->Admin(id), nvme::kSuccess);

  // The failures are in the error log, newest first.
  uint64_t page = dma_.Allocate(4096);
  // An error log entry takes 64 bytes, with the submission queue id at byte 8 and the status,
  // phase bit included, at byte 12. The Identify failed last, so it comes first with queue 0, and
  // the write follows with queue 1.
  auto log = With(nvme::kAdminGetLogPage, 0, nvme::kLogError | 127u << 16);
  log.prp1 = page;
  ASSERT_EQ(host_->Admin(log), nvme::kSuccess);
  const uint8_t* e = dma_.Host(page);
  uint16_t status, sq;
  std::memcpy(&sq, e + 8, 2);
  std::memcpy(&status, e + 12, 2);
  EXPECT_EQ(sq, 0);
  EXPECT_EQ(status >> 1, nvme::kInternalError);
  std::memcpy(&sq, e + 64 + 8, 2);
  std::memcpy(&status, e + 64 + 12, 2);
  EXPECT_EQ(sq, 1);
  EXPECT_EQ(status >> 1, nvme::kUnrecoveredReadError);
}

TEST_F(SsdTest, HungControllerCompletesNothingUntilReset) {
  Start();
  Buffer b = MakeBuffer(512, 0);
  ssd_->Hang();
  host_->Push(io_, ReadWrite(nvme::kIoRead, 0, 1, b));
  host_->Ring(io_);
  // Nothing but the missing completion shows the hang: the controller still reports itself ready,
  // as the next line checks, so a host finds out by its own timeout.
  EXPECT_FALSE(host_->Reap(io_, 100ms));
  EXPECT_EQ(ssd_->ReadRegister32(nvme::kRegCsts) & nvme::kCstsReady, 1u);
  ASSERT_TRUE(host_->Disable());
  ASSERT_TRUE(host_->Enable());
  // The reset dropped the I/O queues, so io_ no longer stands for a live queue and the pair has to
  // be created anew.
  auto q = host_->CreateQueuePair(1, 16);
  ASSERT_TRUE(q);
  EXPECT_EQ(host_->Status(*q, ReadWrite(nvme::kIoRead, 0, 1, b)), nvme::kSuccess);
}

TEST_F(SsdTest, SurpriseRemovalReadsAllOnesAndStopsCompletions) {
  Start();
  Buffer b = MakeBuffer(512, 0);
  ssd_->SurpriseRemove();
  EXPECT_TRUE(ssd_->removed());
  for (uint32_t reg : {nvme::kRegVs, nvme::kRegCsts, nvme::kRegCc, nvme::kDoorbellBase})
    EXPECT_EQ(ssd_->ReadRegister32(reg), 0xFFFFFFFFu);
  uint32_t plain;
  // A plain load from the mapped registers has to see the removal too, not only the register call.
  std::memcpy(&plain, ssd_->bar0() + nvme::kRegVs, 4);
  EXPECT_EQ(plain, 0xFFFFFFFFu);
  // The queue lives in host memory, so pushing still works after the removal; the command just
  // never completes.
  host_->Push(io_, ReadWrite(nvme::kIoRead, 0, 1, b));
  host_->Ring(io_);
  EXPECT_FALSE(host_->Reap(io_, 50ms));
}

TEST_F(SsdTest, InterruptsArriveOnTheQueueVectorAndWaitWhileMasked) {
  Start();
  std::atomic<uint64_t> seen{0};  // bit per vector
  // The callback may run on another thread, hence the atomic. It also refers to a local variable,
  // so it has to be disconnected before the test returns, because the controller lives on until
  // the fixture is destroyed.
  ssd_->ConnectInterrupts([&](uint16_t v) { seen.fetch_or(uint64_t{1} << v); });
  auto q = host_->CreateQueuePair(2, 8, 5, true);
  ASSERT_TRUE(q);
  // Creating the queue pair completed admin commands, and those signal vector 0. Waiting for that
  // here keeps it from turning up after seen is cleared.
  EXPECT_TRUE(TestHost::WaitFor([&] { return seen.load() & 1; }));  // the admin queue's
  Buffer b = MakeBuffer(512, 0);
  seen = 0;
  ASSERT_EQ(host_->Status(*q, ReadWrite(nvme::kIoRead, 0, 1, b)), nvme::kSuccess);
  // An exact match, so a signal on any vector besides 5 fails.
  EXPECT_TRUE(TestHost::WaitFor([&] { return seen.load() == 1u << 5; }));
  // Queue 1 was created without interrupts.
  seen = 0;
  ASSERT_EQ(Io(ReadWrite(nvme::kIoRead, 0, 1, b)), nvme::kSuccess);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(seen.load(), 0u);

  // An MSI-X table entry takes 16 bytes and its control dword is the last: for vector 5 that is 5
  // * 16 + 12 = 92 bytes into the table. Bit 0 masks the vector.
  uint32_t control = kMsixTableOffset + 5 * 16 + 12;
  ssd_->WriteRegister32(control, 1);
  ASSERT_EQ(host_->Status(*q, ReadWrite(nvme::kIoRead, 0, 1, b)), nvme::kSuccess);
  // While masked, the signal is kept as bit 5 of the pending array and not delivered. Unmasking
  // delivers it once and clears the bit.
  EXPECT_TRUE(TestHost::WaitFor([&] { return ssd_->ReadRegister32(kMsixPbaOffset) & 1u << 5; }));
  EXPECT_EQ(seen.load(), 0u);
  ssd_->WriteRegister32(control, 0);
  EXPECT_TRUE(TestHost::WaitFor([&] { return seen.load() == 1u << 5; }));
  EXPECT_EQ(ssd_->ReadRegister32(kMsixPbaOffset) & 1u << 5, 0u);
  ssd_->DisconnectInterrupts();
}

TEST_F(SsdTest, CoalescingHoldsInterruptsToTheThresholdOrTime) {
  Start();
  std::atomic<int> interrupts{0};
  ssd_->ConnectInterrupts([&](uint16_t v) {
    // Admin commands, such as the Set Features calls below, interrupt on another vector and must
    // not be counted.
    if (v == 4) interrupts.fetch_add(1);
  });
  auto q = host_->CreateQueuePair(2, 16, 4, true);
  ASSERT_TRUE(q);
  Buffer b = MakeBuffer(512, 0);
  auto read = [&] { ASSERT_EQ(host_->Status(*q, ReadWrite(nvme::kIoRead, 0, 1, b)), 0); };
  // The threshold is zero-based and the time is in units of 100 microseconds: 4 entries and 255
  // give 0xFF03, which is four completions or 25.5 ms.
  auto coalesce = [&](uint32_t entries, uint32_t time_100us) {
    ASSERT_EQ(host_->Admin(With(nvme::kAdminSetFeatures, 0, nvme::kFeatInterruptCoalescing,
                                (entries - 1) | time_100us << 8)),
              nvme::kSuccess);
  };
  // Four entries within 25.5 ms: the fourth completion signals.
  coalesce(4, 255);
  // The host polls for completions, so these reads finish although no interrupt has been raised.
  for (int i = 0; i < 3; ++i) read();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(interrupts.load(), 0);
  read();
  EXPECT_TRUE(TestHost::WaitFor([&] { return interrupts.load() == 1; }));
  // A threshold never reached: the time (2 ms) signals.
  coalesce(256, 20);
  // Taken before the read, so the measured time includes the whole wait and cannot fall below 2 ms
  // merely because the clock started late.
  auto start = std::chrono::steady_clock::now();
  read();
  EXPECT_TRUE(TestHost::WaitFor([&] { return interrupts.load() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
  // Coalescing disabled for the vector: every completion signals at once,
  // well before the 25.5 ms coalescing time.
  coalesce(256, 255);
  // The low half names the vector and bit 16 turns coalescing off for it, while the settings made
  // just above stay in force for others.
  ASSERT_EQ(host_->Admin(
                With(nvme::kAdminSetFeatures, 0, nvme::kFeatInterruptVectorConfig, 4 | 1u << 16)),
            nvme::kSuccess);
  read();
  // The 10 ms limit lies below the coalescing time, so an interrupt that was held back would come
  // too late to pass.
  EXPECT_TRUE(TestHost::WaitFor([&] { return interrupts.load() == 3; }, 10ms));
  ssd_->DisconnectInterrupts();
}

TEST_F(SsdTest, SmartLogCountsCommandsAndDataUnits) {
  Start();
  Buffer b = MakeBuffer(128 * 1024, 0);
  // Four writes of 256 blocks make 1024 units of 512 bytes. The log counts in thousands, rounded
  // up, so 1024 shows as 2.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Io(ReadWrite(nvme::kIoWrite, i * 256, 256, b)), 0);
  ASSERT_EQ(Io(ReadWrite(nvme::kIoRead, 0, 1, b)), 0);
  uint64_t page = dma_.Allocate(4096);
  auto log = With(nvme::kAdminGetLogPage, 0xFFFFFFFF, nvme::kLogSmart | 127u << 16);
  log.prp1 = page;
  ASSERT_EQ(host_->Admin(log), nvme::kSuccess);
  // The counters are 16 bytes wide; the low eight are enough for these numbers.
  auto at = [&](int offset) {
    uint64_t v;
    std::memcpy(&v, dma_.Host(page) + offset, 8);
    return v;
  };
  EXPECT_EQ(at(32), 1u);  // data units read: 1 unit of 512 bytes, rounded up to a thousand
  EXPECT_EQ(at(48), 2u);  // 1024 units written
  EXPECT_EQ(at(64), 1u);  // read commands
  EXPECT_EQ(at(80), 4u);  // write commands
  EXPECT_EQ(dma_.Host(page)[3], 100);  // available spare
}

TEST_F(SsdTest, SecurityReceiveReturnsWhatWasSent) {
  Start();
  uint64_t page = dma_.Allocate(4096);
  std::vector<uint8_t> data = Pattern(600, 9);
  std::memcpy(dma_.Host(page), data.data(), data.size());
  // The top byte of cdw10 is the security protocol, the two bytes below it are specific to that
  // protocol, and cdw11 is the length in bytes.
  auto send = With(nvme::kAdminSecuritySend, 1, 0x01u << 24 | 0x0001u << 8, 600);
  send.prp1 = page;
  ASSERT_EQ(host_->Admin(send), nvme::kSuccess);
  // Marks the page so that the end of the transfer shows: of the 1024 bytes asked for, the first
  // 600 are the data sent, the rest are zero, and byte 1024 keeps its 0xEE.
  std::memset(dma_.Host(page), 0xEE, 4096);
  auto receive = With(nvme::kAdminSecurityReceive, 1, 0x01u << 24 | 0x0001u << 8, 1024);
  receive.prp1 = page;
  ASSERT_EQ(host_->Admin(receive), nvme::kSuccess);
  EXPECT_EQ(std::memcmp(dma_.Host(page), data.data(), 600), 0);
  EXPECT_EQ(dma_.Host(page)[600], 0);
  EXPECT_EQ(dma_.Host(page)[1024], 0xEE);
  // Protocol 0 cannot be sent to, so the command is refused.
  auto protocol0 = With(nvme::kAdminSecuritySend, 1, 0, 16);
  protocol0.prp1 = page;
  EXPECT_EQ(host_->Admin(protocol0), nvme::kInvalidField);
}

TEST_F(SsdTest, AbortEndsAHeldAsyncEventRequest) {
  Start();
  // The controller holds this request until there is an event to report, so it is pushed without
  // waiting for a completion.
  uint16_t aer = host_->Push(host_->admin(), Cmd(nvme::kAdminAsyncEvent));
  host_->Ring(host_->admin());
  EXPECT_FALSE(host_->Reap(host_->admin(), 20ms));
  // The command id goes in the high half of cdw10; the low half is the submission queue, here 0
  // for the admin queue. Run returns the next completion on the queue, which is the aborted
  // request's and not the abort's own.
  auto abort = host_->Run(host_->admin(), With(nvme::kAdminAbort, 0, uint32_t{aer} << 16));
  ASSERT_TRUE(abort);
  // The aborted request completes first, then the abort, which reports it done.
  EXPECT_EQ(abort->cid, aer);
  EXPECT_EQ(abort->status >> 1, nvme::kAbortRequested);
  auto done = host_->Reap(host_->admin());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status >> 1, nvme::kSuccess);
  // Bit 0 clear means the command was aborted.
  EXPECT_EQ(done->dw0 & 1, 0u);
}

TEST_F(SsdTest, DeletedQueuesCanBeCreatedAgain) {
  Start();
  // The submission queue goes first, as a completion queue still in use cannot be deleted.
  EXPECT_EQ(host_->Admin(With(nvme::kAdminDeleteSq, 0, 1)), nvme::kSuccess);
  EXPECT_EQ(host_->Admin(With(nvme::kAdminDeleteCq, 0, 1)), nvme::kSuccess);
  // Another depth than the first time, so nothing kept from the old queue would fit.
  auto q = host_->CreateQueuePair(1, 32);
  ASSERT_TRUE(q);
  Buffer b = MakeBuffer(512, 0);
  EXPECT_EQ(host_->Status(*q, ReadWrite(nvme::kIoRead, 0, 1, b)), nvme::kSuccess);
}

TEST(NvmeSsdMachine, OpensTheMachinesSsdWithItsIdentityConfigSpaceAndFaults) {
  MachineSpec spec;
  spec.nvme_count = 1;
  spec.nvme_size_bytes = 16u << 20;
  spec.gpu_count = 0;
  TestMachine tm(spec);
  Machine& m = tm.machine();
  auto entry = m.State()->at("nvme").at(0);
  std::string id = entry.at("device");
  // A machine written before the model's keys existed: the defaults apply and
  // the configuration space's MSI-X capability gets filled in.
  auto config_file = m.HostPath(m.FindDevice(id)->pci->config_file);
  // Zeroes the table size and the table offset, which Open has to fill in again; the checks after
  // Open read them back.
  ASSERT_TRUE(WritePciConfig(config_file, kMsixCapOffset + 2, 2, 0));
  ASSERT_TRUE(WritePciConfig(config_file, kMsixCapOffset + 4, 4, 0));
  Fault fault;
  fault.api = "NvmeIoCommand";
  fault.target = id;
  fault.control_code = nvme::kIoRead;
  fault.error = nvme::kInternalError;
  fault.count = 1;
  // Skips one read and then fails one: of the three reads at the end, only the second gets the
  // error.
  fault.skip = 1;
  m.AddFault(fault);

  FlatDma dma(16u << 20);
  auto ssd = NvmeSsd::Open(m, id, dma);
  EXPECT_EQ(ssd->config().serial, entry.at("serial"));
  EXPECT_EQ(ssd->config().nqn, entry.at("nqn"));
  EXPECT_EQ(ssd->bar0_address(), 0xF0000000u);
  // 0x11 is the capability id of MSI-X. The table size after it is zero-based, hence kMsixVectors
  // - 1.
  EXPECT_EQ(ReadPciConfig(config_file, kMsixCapOffset, 1), 0x11u);
  EXPECT_EQ(ReadPciConfig(config_file, kMsixCapOffset + 2, 2), kMsixVectors - 1);
  EXPECT_EQ(ReadPciConfig(config_file, kMsixCapOffset + 4, 4), kMsixTableOffset);
  EXPECT_EQ(ReadPciConfig(config_file, kMsixCapOffset + 8, 4), kMsixPbaOffset);

  TestHost host(*ssd, dma);
  ASSERT_TRUE(host.Enable());
  EXPECT_TRUE(m.State()->at("faults").empty());  // the controller took it over
  auto q = host.CreateQueuePair(1, 8);
  ASSERT_TRUE(q);
  uint64_t buf = dma.Allocate(4096);
  std::memcpy(dma.Host(buf), "landed", 6);
  SubmissionEntry w = Cmd(nvme::kIoWrite, 1);
  w.prp1 = buf;
  // Block 10 starts at byte 10 * 512 = 5120 of the backing file. The block count stays zero, which
  // means one block.
  w.cdw10 = 10;
  ASSERT_EQ(host.Status(*q, w), nvme::kSuccess);
  char got[6];
  int fd = ::open(ssd->config().backing.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, got, 6, 10 * 512), 6);
  ::close(fd);
  EXPECT_EQ(std::string(got, 6), "landed");
  SubmissionEntry r = w;
  r.opcode = nvme::kIoRead;
  EXPECT_EQ(host.Status(*q, r), nvme::kSuccess);
  EXPECT_EQ(host.Status(*q, r), nvme::kInternalError);
  EXPECT_EQ(host.Status(*q, r), nvme::kSuccess);
}

TEST(NvmeSsdMachine, FindByBarNamesTheDeviceAndOffset) {
  FlatDma dma(1 << 20);
  NvmeSsdConfig config;
  config.capacity_bytes = 1 << 20;
  NvmeSsd a(config, dma), b(config, dma);
  uint32_t offset = 0;
  // The look-up goes by host address and not by bus address: both drives have the same
  // configuration, yet each address has to lead to its own drive.
  EXPECT_EQ(NvmeSsd::FindByBar(b.bar0() + 0x1008, &offset), &b);
  EXPECT_EQ(offset, 0x1008u);
  EXPECT_EQ(NvmeSsd::FindByBar(a.bar0(), &offset), &a);
  // The address of a local variable lies in no drive's registers and serves as the miss.
  EXPECT_EQ(NvmeSsd::FindByBar(&offset, &offset), nullptr);
}

// Look-ups are remembered per page: a view recorded or forgotten, or an SSD
// gone, changes what a page that was looked up before is found to be.
TEST(NvmeSsdMachine, FindByBarFollowsViewsAndSsdsThatComeAndGo) {
  FlatDma dma(1 << 20);
  NvmeSsdConfig config;
  config.capacity_bytes = 1 << 20;
  NvmeSsd a(config, dma);
  void* page = std::aligned_alloc(4096, 4096);
  ASSERT_NE(page, nullptr);
  auto* view = static_cast<uint8_t*>(page);
  uint32_t offset = 0;
  // Looks the page up while it is still unknown, so that a remembered miss exists for the new view
  // to replace.
  EXPECT_EQ(NvmeSsd::FindByBar(view + 8, &offset), nullptr);
  ASSERT_TRUE(AddIoAlias(view, 4096, a.bar0() + 0x1000));
  // The view starts at BAR offset 0x1000, so byte 8 of it is offset 0x1008.
  EXPECT_EQ(NvmeSsd::FindByBar(view + 8, &offset), &a);
  EXPECT_EQ(offset, 0x1008u);
  // Forgotten before the page is freed, so the address range cannot go on naming registers once
  // the memory is used for something else.
  RemoveIoAliasesIn(view, 4096);
  EXPECT_EQ(NvmeSsd::FindByBar(view + 8, &offset), nullptr);
  std::free(page);

  auto b = std::make_unique<NvmeSsd>(config, dma);
  // Taken while the drive exists; afterwards it serves only as an address to look up and is never
  // read through.
  const volatile uint8_t* gone = b->bar0() + 0x1004;
  EXPECT_EQ(NvmeSsd::FindByBar(gone, &offset), b.get());
  b.reset();
  EXPECT_EQ(NvmeSsd::FindByBar(gone, &offset), nullptr);
}

// The register model and the inbox driver read one "nvme" entry: the pages
// the controller serves are the pages Windows' protocol queries answer.
TEST(NvmeSsdMachine, IdentifyAndSmartMatchTheInboxDriversView) {
  MachineSpec spec;
  spec.nvme_count = 1;
  spec.nvme_size_bytes = 16u << 20;
  spec.gpu_count = 0;
  TestMachine tm(spec);
  Machine& m = tm.machine();
  // The entry is changed before Open and before the inbox view is built, so both read the same
  // values. They differ from the usual ones, so a side that ignored a key would stand out.
  m.Update([](nlohmann::json& s) {
    auto& e = s["nvme"][0];
    e.erase("nqn");  // the fallback NQN, built from the ids, serial and model
    e["version"] = "1.3";
    e["model"] = "Both Views";
    e["pci_subsystem_vendor"] = 0x1111;
    e["lba_shift"] = 12;
    e["oncs"] = 0x4D;
    e["dlfeat"] = 0;
    e["volatile_write_cache"] = false;
    e["smart"] = {{"temperature_k", 320}, {"available_spare", 90}, {"critical_warning", 1}};
    return true;
  });
  auto entry = m.State()->at("nvme").at(0);
  std::string id = entry.at("device");
  NvmeIdentity inbox = NvmeIdentityFromJson(entry);
  ReadNvmePciIds(m.HostPath(m.FindDevice(id)->pci->config_file), entry, &inbox);

  FlatDma dma(16u << 20);
  auto ssd = NvmeSsd::Open(m, id, dma);
  TestHost host(*ssd, dma);
  ASSERT_TRUE(host.Enable());
  uint64_t page = dma.Allocate(4096);
  // Returns a copy, since the next command answers into the same page.
  auto served = [&](uint8_t opcode, uint32_t nsid, uint32_t cdw10, size_t bytes) {
    SubmissionEntry c = Cmd(opcode);
    c.nsid = nsid;
    c.prp1 = page;
    c.cdw10 = cdw10;
    EXPECT_EQ(host.Admin(c), nvme::kSuccess);
    return std::vector<uint8_t>(dma.Host(page), dma.Host(page) + bytes);
  };
  std::vector<uint8_t> controller = served(nvme::kAdminIdentify, 0, nvme::kCnsController, 4096);
  EXPECT_EQ(controller, NvmeIdentifyController(inbox));
  // With the NQN erased the fallback is used; its last four digits here are the subsystem vendor
  // 0x1111 set above.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&controller[768]), 35),
            "nqn.2014.08.org.nvmexpress:7e571111");
  EXPECT_EQ(controller[520], 0x4D);
  EXPECT_EQ(controller[525], 0);
  EXPECT_EQ(served(nvme::kAdminIdentify, 1, nvme::kCnsNamespace, 4096),
            NvmeIdentifyNamespace(inbox));
  std::vector<uint8_t> smart =
      served(nvme::kAdminGetLogPage, 0xFFFFFFFF, nvme::kLogSmart | (127u << 16), 512);
  // The temperature follows the warning byte in two bytes, low byte first: 320 is 64 + 1 * 256.
  // The spare of 90 comes next.
  EXPECT_EQ(std::vector<uint8_t>(smart.begin(), smart.begin() + 6),
            std::vector<uint8_t>({1, 320 & 0xFF, 320 >> 8, 90, 10, 0}));
  // Only the first 32 bytes are compared; the counters of data and commands begin at byte 32.
  std::vector<uint8_t> inbox_smart = NvmeSmartLog(inbox);  // no commands counted yet
  EXPECT_EQ(std::vector<uint8_t>(smart.begin(), smart.begin() + 32),
            std::vector<uint8_t>(inbox_smart.begin(), inbox_smart.begin() + 32));
}

TEST(NvmeSsdConfigTest, RejectsWhatTheModelCannotServe) {
  struct Case {
    const char* json;
    // A part of the message that has to appear, so an entry refused for another reason fails the
    // test.
    const char* error;
  };
  // The third case is valid key by key and fails only in combination: 1001 pairs * 2 doorbells *
  // 32 bytes is 64064 bytes. The serial in the last case has 21 characters, one over its field.
  for (Case c : {Case{R"({"lba_shift": 10})", "lba_shift"},
                 Case{R"({"max_queue_entries": 1})", "max_queue_entries"},
                 Case{R"({"max_io_queues": 1000, "doorbell_stride": 3})", "doorbells"},
                 Case{R"({"version": "x"})", "version"},
                 Case{R"({"serial": "123456789012345678901"})", "serial"}}) {
    try {
      NvmeSsdConfigFromJson(nlohmann::json::parse(c.json), "/tmp");
      // Reached only when nothing was thrown, meaning that a bad entry was accepted.
      ADD_FAILURE() << c.json;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The counterpart to the refusals: a good entry passes, its relative backing path is joined to
  // the folder, and a key left out keeps its default.
  NvmeSsdConfig c = NvmeSsdConfigFromJson(
      nlohmann::json::parse(R"({"version": "2.0", "backing": "nvme/a.img", "mdts": 9})"), "/m");
  EXPECT_EQ(c.version, 0x00020000u);
  EXPECT_EQ(c.backing, "/m/nvme/a.img");
  EXPECT_EQ(c.mdts, 9);
  EXPECT_EQ(c.max_io_queues, 128);
}

}  // namespace
}  // namespace sim

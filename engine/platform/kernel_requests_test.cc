// Every request wrapper against the virtual NVMe controller driver and the
// kernel library: what the driver receives, what the wrapper gives back, and
// how a failed request is reported. One library load serves the suite.

#include "engine/platform/kernel_requests.h"

#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/platform/captured_log.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "sim/machine/device_events.h"
#include "sim/machine/machine.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kError = 1117;  // ERROR_IO_DEVICE, what the driver fails requests with
// The value of IOCTL_MINIPORT_PROCESS_SERVICE_IRP, under which each request reaches the driver.
// The request's own code is inside the envelope.
constexpr uint32_t kServiceIrp = 0x4D038;

// The words as consecutive bytes in memory order: {1, 0} gives the eight bytes 01 00 00 00 00 00
// 00 00.
Bytes U32s(std::initializer_list<uint32_t> words) {
  Bytes b(words.size() * 4);
  size_t at = 0;
  for (uint32_t w : words) {
    memcpy(b.data() + at, &w, 4);
    at += 4;
  }
  return b;
}

// The 64-bit counterpart: each word takes eight bytes, with no padding between words.
Bytes U64s(std::initializer_list<uint64_t> words) {
  Bytes b(words.size() * 8);
  size_t at = 0;
  for (uint64_t w : words) {
    memcpy(b.data() + at, &w, 8);
    at += 8;
  }
  return b;
}

// `text` in a zero-filled field of `size` bytes, cut when longer.
Bytes Field(const std::string& text, size_t size) {
  Bytes b(size, 0);
  memcpy(b.data(), text.data(), std::min(text.size(), size));
  return b;
}

// Joins the parts without padding, so a record's gaps have to be written as zero bytes by the
// caller.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// What the driver must receive for `payload`: {total, code, length, payload, 4 zero bytes}.
Bytes Envelope(uint32_t code, const Bytes& payload) {
  // Built apart from BuildKernelControlRequest, so that a mistake there is not repeated in the
  // expectation. A 4-byte payload gives a total of 20.
  auto n = static_cast<uint32_t>(payload.size());
  return Concat({U32s({n + 16, code, n}), payload, Bytes(4, 0)});
}

// Pairs each text with the error level. Comparing whole lists means that an extra, missing or
// reordered line fails as well.
std::vector<CapturedLog::Line> Errors(const std::vector<std::string>& texts) {
  std::vector<CapturedLog::Line> lines;
  for (const std::string& t : texts) lines.emplace_back(spdlog::level::err, t);
  return lines;
}

// Copies the bytes, so the offset need not be aligned; the four bytes from it must lie inside `b`.
uint32_t U32At(const Bytes& b, size_t offset) {
  uint32_t v;
  memcpy(&v, b.data() + offset, 4);
  return v;
}

// As U32At, for eight bytes from the offset.
uint64_t U64At(const Bytes& b, size_t offset) {
  uint64_t v;
  memcpy(&v, b.data() + offset, 8);
  return v;
}

// A 223-character NQN, and the same NQN with 77 more characters behind it.
const std::string kNqn = [] {
  // Padded to exactly the field size, the edge where the name fits but no closing zero does.
  std::string n = "nqn.2014-08.org.nvmexpress:uuid:tolva-drive-";
  n.resize(kNqnFieldSize, 'x');
  return n;
}();
// 223 + 77 = 300 characters; cutting it at the field size gives kNqn again.
const std::string kLongNqn = kNqn + std::string(77, 'y');
// Larger than 4294967295, so a capacity cut to 32 bits on the way would fail the query check.
constexpr uint64_t kSectors = 7814037168;

// Holds one machine and one open channel for the whole suite. State in the driver therefore
// carries over from test to test: ids given out and not freed stay taken, and a fault that no
// request used up would strike a later test.
class KernelRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = std::filesystem::path(testing::TempDir()) / ("requests-" + std::to_string(getpid()));
    ASSERT_TRUE(nvme_drive_test::UseMachineWithNodes0And3(folder_));
    machine_ = &sim::Machine::Current();
    channel_ = open_kernel_interface();
    ASSERT_TRUE(channel_);
  }
  static void TearDownTestSuite() {
    // The channel must be closed before the kernel shuts down, and the leak counters are read
    // after both. Being static, it would otherwise stay open past this point.
    channel_.reset();
    sim::Kernel::Instance().Shutdown();
    sim::Kernel::Instance().ClearControlRequests();
    EXPECT_EQ(sim::kernel::AllocatedPhysicalBytes(), 0u);
    EXPECT_EQ(sim::kernel::LivePoolAllocations(), 0u);
    EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
    std::filesystem::remove_all(folder_);
  }
  // Ends a test at once if the suite has no channel, since the tests call native() on it.
  void SetUp() override { ASSERT_TRUE(channel_); }

  // Makes the next request with this code fail once with kError. `pending` picks the way: true
  // fails it after it has been pended, false refuses it immediately.
  static void FailNext(uint32_t code, bool pending) {
    machine_->AddFault({vnvme::kFaultApi, "", code, kError, pending, 1});
  }

  // Static because the suite's set-up and tear-down have no fixture object to work on.
  static inline std::filesystem::path folder_;
  static inline sim::Machine* machine_ = nullptr;
  static inline KernelChannel channel_;
};

// One wrapper call: the request the driver must receive, the result, the
// error lines of the call, and the line and result when the driver fails the
// request after pending it.
struct Row {
  const char* name;
  std::function<int64_t()> call;
  uint32_t code;
  // A function and not a value, because it is evaluated after the call: the expected unmap
  // payload, for one, contains an address that is known only once the mapping row has run.
  std::function<Bytes()> payload;  // null: nothing is sent
  uint32_t output_size;
  int64_t result;
  std::vector<std::string> lines;  // error lines of the call
  std::string failure;             // empty: not failed
  // Two rows differ from -5: a failed mapping gives null, written as 0, and unmapping has no
  // result, so its row always gives 0.
  int64_t failure_result = -5;
  // Looks at what the good call left behind, before the failing run can overwrite it.
  std::function<void()> check = nullptr;
};

// A mapped address changes from run to run, so the row compares with this fixed value instead; no
// wrapper's int result can equal it.
constexpr int64_t kNonNull = INT64_MIN;  // a result that is any non-null address

// Runs the rows in order against one driver, and the order counts: a mapping is made before it is
// released, a group before its virtual drive, and both are there when the test counters are read.
// Moving a row can change the ids and counts that others expect.
TEST_F(KernelRequests, EveryWrapperSendsItsPayloadAndFollowsTheResultConvention) {
  const KernelChannel& ch = channel_;
  // The first id given out must be 0, because the ids 1 and 2 below continue from it. This holds
  // while this test is the first in the suite to take an id.
  const int drive = nvme_drive_test::RegisterDrive(kNqn, kSectors, false);
  ASSERT_EQ(drive, 0);
  const int fake = 1;  // the next free ids, handed out in order
  const int blk = 2;
  // 65538, the number that virtual drive create, resume and destroy have in common.
  const uint32_t vd_number = 1u << 16 | 2;  // drive group 1, virtual drive 2

  std::string version;
  Bytes pool(kDmaPoolRecordSize), query, blk_record;
  std::vector<uint64_t> prealloc(kPreallocTableSize / 8);
  void* mapped = nullptr;
  uint32_t test_info[4] = {};

  // 76 + 223 + 85 = 384 bytes, zero except for the NQN.
  auto query_record = [](const std::string& nqn) { return Concat({Bytes(76, 0), Field(nqn, 223), Bytes(85, 0)}); };
  const std::string device_path = "\\\\?\\scsi#disk&ven_sim&prod_block#1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  const std::string pdo_name = "\\Device\\00000042";
  // Two numbers and the name field, 8 + 768 = 776 bytes. The first number is 0 on the way in and
  // receives the id.
  auto blk_input = [&](const std::string& name) { return Concat({U32s({0, 65}), Field(name, 768)}); };
  // 8 + 8 + 4 + 8 + 12 + 120 = 160 bytes. The three words with a 1 in the low half and 0, 1, 2 in
  // the high half are the filled entries; the zeros behind them are unused room.
  Bytes dg_record = Concat({U32s({1, 0}), U64s({1u << 20}), Bytes{1, 3, 0, 0}, U32s({1, 5}),
                            U32s({0u << 16 | 1, 1u << 16 | 1, 2u << 16 | 1}), Bytes(120, 0)});
  // 16 + 20 + 32 + 223 + 40 + 20 + 8 + 33 = 392 bytes, which puts the NQN at byte 68.
  Bytes vd_record = Concat({U64s({0, 1u << 18}), U32s({1, 2, 1, 248, 2}), Bytes(32, 0), Field(kNqn, 223),
                            Field("model", 40), Field("serial", 20), Field("fw", 8), Bytes(33, 0)});
  // 4 + 4 + 12 + 120 = 140 bytes, with two of the three entries from the group record.
  Bytes resume_record = Concat({U32s({1}), Bytes{2, 1, 0, 0}, U32s({1, 1u << 16 | 1, 2u << 16 | 1}), Bytes(120, 0)});
  std::vector<uint8_t> data(4096);
  // The pattern repeats after 256 bytes and has no equal neighbours, so shifted data would not
  // compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Holds the address of `data`, which must therefore not be resized while the rows run. The
  // numbers after the address are the offset 8192 and the length 4096.
  auto io_header = [&](uint32_t type) {
    return Concat({U32s({7, static_cast<uint32_t>(drive), type, 0}),
                   U64s({reinterpret_cast<uint64_t>(data.data()), 8192, data.size()})});
  };
  auto io = [&](uint32_t type) {
    Bytes h = io_header(type);
    return ioctl_pci_internal_io(ch, h.data());
  };
  // The plus sign turns the lambda into a plain function pointer, the type ioctl_blk_create takes;
  // it works because nothing is captured.
  auto pdo_of = +[](const std::string&, std::string* name) {
    *name = "\\Device\\00000042";
    return 0;
  };
  // Its negative result makes the wrapper stop before sending.
  auto no_pdo = +[](const std::string&, std::string*) { return -2; };
  // The wrappers read these fixed sizes from a bare pointer, so a record built too short would be
  // read past its end. The checks stop the test first.
  ASSERT_EQ(dg_record.size(), kDriveGroupRecordSize);
  ASSERT_EQ(vd_record.size(), kVirtualDriveRecordSize);
  ASSERT_EQ(resume_record.size(), kDriveGroupResumeRecordSize);

  const Row rows[] = {
      {"ioctl_get_version", [&] { return ioctl_get_version(ch, &version); }, IOCTL_GET_VERSION, [] { return Bytes{}; },
       64, 0, {}, "IOCTL_GET_VERSION with error 1117", -5, [&] { EXPECT_EQ(version, vnvme::kVersionText); }},
      {"ioctl_get_cpu_nr", [&] { return ioctl_get_cpu_nr(ch); }, IOCTL_GET_CPU_NR, [] { return Bytes{}; }, 4, 8, {},
       "Failed to get cpu nr, 1117"},
      {"ioctl_get_dma_pool", [&] { return ioctl_get_dma_pool(ch, pool.data()); }, IOCTL_GET_DMA_POOL,
       [] { return Bytes{}; }, kDmaPoolRecordSize, 0, {}, "Failed to get DMA pool, error = 1117", -5, [&] {
         EXPECT_EQ(U32At(pool, 0), 2u);
         EXPECT_EQ(pool[36], 0);
         EXPECT_EQ(pool[37], 3);
       }},
      {"ioctl_get_prealloc", [&] { return ioctl_get_prealloc(ch, prealloc.data()); }, IOCTL_GET_PREALLOC,
       [] { return Bytes{}; }, kPreallocTableSize, 0, {}, "Failed to get prealloc memory, error = 1117", -5,
       [&] { EXPECT_NE(prealloc[0], 0u); }},
      {"ioctl_map_address",
       [&] {
         void* m = ioctl_map_address(ch, prealloc[0], 4096);
         // Keeps the address of the good call: the failing run returns null, and storing that
         // would leave the unmap row nothing to release.
         if (m) mapped = m;
         return m ? kNonNull : 0;
       },
       IOCTL_MAP_ADDRESS, [&] { return U64s({prealloc[0], 0, 4096}); }, 24, kNonNull, {},
       "Failed to map address, error = 1117", 0, [&] { EXPECT_EQ(sim::kernel::LiveUserMappings(), 1u); }},
      {"ioctl_unmap_address",
       [&] {
         // The failing run repeats the call with an address already released; the injected fault
         // answers that request, which gives the expected error line.
         ioctl_unmap_address(ch, prealloc[0], mapped, 4096);
         return 0;
       },
       IOCTL_UNMAP_ADDRESS, [&] { return U64s({prealloc[0], reinterpret_cast<uint64_t>(mapped), 4096}); }, 0, 0, {},
       "Failed to unmap address, error = 1117", 0, [&] { EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u); }},
      {"ioctl_query_pci_nvme",
       [&] {
         // Rebuilt for each run because the driver's answer lands in the same buffer.
         query = query_record(kNqn);
         return ioctl_query_pci_nvme(ch, query.data());
       },
       IOCTL_QUERY_PCI_NVME, [&] { return query_record(kNqn); }, kDriveQueryRecordSize, 0, {},
       "Failed to query pci-nvme " + kNqn + ", error = 1117", -5, [&] {
         // Capacity at byte 16, id at byte 24, and the NQN still in its field from 76 up to 299.
         EXPECT_EQ(U64At(query, 16), kSectors);
         EXPECT_EQ(U32At(query, 24), static_cast<uint32_t>(drive));
         EXPECT_EQ(Bytes(query.begin() + 76, query.begin() + 299), Field(kNqn, 223));
       }},
      {"ioctl_query_pci_nvme of a drive not registered",
       [&] {
         // The driver completes this request, with capacity 0, so the result is -12 without a log
         // line. The failing run gives -5, which separates an unknown drive from a failed request.
         query = query_record("nqn.unknown");
         return ioctl_query_pci_nvme(ch, query.data());
       },
       IOCTL_QUERY_PCI_NVME, [&] { return query_record("nqn.unknown"); }, kDriveQueryRecordSize, -12, {},
       "Failed to query pci-nvme nqn.unknown, error = 1117"},
      {"ioctl_alloc_id", [&] { return ioctl_alloc_id(ch); }, IOCTL_ALLOC_ID, [] { return Bytes{}; }, 4, fake, {},
       "Failed to alloc ID, error = 1117"},
      {"ioctl_pci_nvme_dealloc", [&] { return ioctl_pci_nvme_dealloc(ch, drive); }, IOCTL_PCI_NVME_DEALLOC,
       [&] { return U32s({static_cast<uint32_t>(drive)}); }, 0, 0, {}, "IOCTL_PCI_NVME_DEALLOC with error 1117"},
      // A reset or disable goes on to the drive's miniport. The drive registered here is a
      // stand-in without one, so these name the id just handed out, which has no drive record.
      {"ioctl_pci_nvme_reset", [&] { return ioctl_pci_nvme_reset(ch, 1, fake); }, IOCTL_PCI_NVME_RESET,
       [&] { return U32s({1, static_cast<uint32_t>(fake)}); }, 0, 0, {}, "IOCTL_PCI_NVME_RESET with error 1117"},
      {"ioctl_pci_nvme_ctrler_disable", [&] { return ioctl_pci_nvme_ctrler_disable(ch, fake); },
       IOCTL_PCI_NVME_CTRLER_DISABLE, [&] { return U32s({static_cast<uint32_t>(fake)}); }, 0, 0, {},
       "IOCTL_PCI_NVME_CTRLER_DISABLE with error 1117"},
      // A 300-character NQN is cut to its first 223 bytes, the registered drive's NQN.
      {"ioctl_forcekmem_set", [&] { return ioctl_forcekmem_set(ch, kLongNqn); }, IOCTL_FORCEKMEM_SET,
       [] { return Field(kNqn, 223); }, 0, 0, {}, "IOCTL_FORCEKMEM_SET with error 1117"},
      {"ioctl_set_pd_dg_id", [&] { return ioctl_set_pd_dg_id(ch, kLongNqn, 1); }, IOCTL_SET_PD_DG_ID,
       [] { return Concat({Field(kNqn, 223), Bytes{0}, U32s({1})}); }, 0, 0, {}, "IOCTL_SET_PD_DG_ID with error 1117"},
      {"ioctl_dblfw_setup",
       [&] {
         Bytes r = U32s({static_cast<uint32_t>(drive), 4, 1});
         return ioctl_dblfw_setup(ch, r.data());
       },
       IOCTL_DBLFW_SETUP, [&] { return U32s({static_cast<uint32_t>(drive), 4, 1}); }, 0, 0, {},
       "IOCTL_DBLFW_SETUP with error 1117"},
      {"ioctl_dblfw_clear", [&] { return ioctl_dblfw_clear(ch, drive); }, IOCTL_DBLFW_CLEAR,
       [&] { return U32s({static_cast<uint32_t>(drive)}); }, 0, 0, {}, "IOCTL_DBLFW_CLEAR with error 1117"},
      // The device path is replaced by the device's PDO name; the answer carries the id.
      {"ioctl_blk_create",
       [&] {
         // The wrapper writes the PDO name over the path, so the second run needs a new record to
         // start from the path again.
         blk_record = blk_input(device_path);
         return ioctl_blk_create(ch, blk_record.data(), pdo_of);
       },
       IOCTL_BLK_CREATE, [&] { return blk_input(pdo_name); }, kBlockDriveRecordSize, 0, {},
       "IOCTL_BLK_CREATE with error 1117", -5, [&] {
         EXPECT_EQ(U32At(blk_record, 0), static_cast<uint32_t>(blk));
         EXPECT_EQ(Bytes(blk_record.begin() + 8, blk_record.end()), Field(pdo_name, 768));
       }},
      {"ioctl_blk_create without a PDO name",
       [&] {
         // The lookup fails, so nothing may be sent; the null payload makes the loop check that
         // the request list is empty.
         blk_record = blk_input(device_path);
         return ioctl_blk_create(ch, blk_record.data(), no_pdo);
       },
       IOCTL_BLK_CREATE, nullptr, 0, -2, {"Failed to get PDO name of " + device_path}, ""},
      {"ioctl_blk_reset", [&] { return ioctl_blk_reset(ch, 1, blk); }, IOCTL_BLK_RESET,
       [&] { return U32s({1, static_cast<uint32_t>(blk)}); }, 0, 0, {}, "IOCTL_BLK_RESET with error 1117"},
      {"ioctl_blk_destroy", [&] { return ioctl_blk_destroy(ch, blk); }, IOCTL_BLK_DESTROY,
       [&] { return U32s({static_cast<uint32_t>(blk)}); }, 0, 0, {}, "IOCTL_BLK_DESTROY with error 1117"},
      {"ioctl_dg_create", [&] { return ioctl_dg_create(ch, dg_record.data()); }, IOCTL_DG_CREATE,
       [&] { return dg_record; }, 0, 0, {}, "IOCTL_DG_CREATE with error 1117"},
      {"ioctl_vd_create",
       [&] {
         // Works on a copy, since the answer overwrites the record and vd_record is still needed
         // as the expected payload.
         Bytes r = vd_record;
         return ioctl_vd_create(ch, r.data());
       },
       IOCTL_VD_CREATE, [&] { return vd_record; }, kVirtualDriveRecordSize, 0, {}, "IOCTL_VD_CREATE with error 1117"},
      // The kernel number in the low half, the ready flag in the high half.
      {"ioctl_vd_resume", [&] { return ioctl_vd_resume(ch, vd_number, 1); }, IOCTL_VD_RESUME,
       [&] { return U64s({uint64_t{1} << 32 | vd_number}); }, 0, 0, {}, "IOCTL_VD_RESUME with error 1117"},
      {"ioctl_dg_resume", [&] { return ioctl_dg_resume(ch, resume_record.data()); }, IOCTL_DG_RESUME,
       [&] { return resume_record; }, 0, 0, {}, "IOCTL_DG_RESUME with error 1117"},
      {"ioctl_dg_reset", [&] { return ioctl_dg_reset(ch, 1); }, IOCTL_DG_RESET, [] { return U32s({1}); }, 0, 0, {},
       "IOCTL_DG_RESET with error 1117"},
      {"ioctl_get_test_info", [&] { return ioctl_get_test_info(ch, test_info); }, IOCTL_GET_TEST_INFO,
       [] { return Bytes{}; }, 16, 0, {}, "IOCTL_GET_TEST_INFO with error 1117", -5, [&] {
         EXPECT_GT(test_info[0], 0u);  // served
         EXPECT_GT(test_info[1], 0u);  // failed
         // The group and the virtual drive made by earlier rows, whose destroying rows come later.
         // The failing runs of the create rows added none.
         EXPECT_EQ(test_info[2], 1u);  // drive groups
         EXPECT_EQ(test_info[3], 1u);  // virtual drives
       }},
      {"ioctl_vd_destroy", [&] { return ioctl_vd_destroy(ch, vd_number); }, IOCTL_VD_DESTROY,
       [&] { return U32s({vd_number}); }, 0, 0, {}, "IOCTL_VD_DESTROY with error 1117"},
      {"ioctl_dg_destroy", [&] { return ioctl_dg_destroy(ch, 1); }, IOCTL_DG_DESTROY, [] { return U32s({1}); }, 0, 0,
       {}, "IOCTL_DG_DESTROY with error 1117"},
      {"ioctl_free_id", [&] { return ioctl_free_id(ch, fake); }, IOCTL_FREE_ID,
       [&] { return U32s({static_cast<uint32_t>(fake)}); }, 0, 0, {}, "Failed to free ID, error = 1117"},
      // The drive registered here has an adapter object without a miniport:
      // the forwarded request is refused (ERROR_INVALID_FUNCTION), which the
      // transport logs too.
      {"ioctl_pci_internal_io read", [&] { return io(0); }, IOCTL_PCI_INTERNAL_IO, [&] { return io_header(0); },
       4096, -5, {"DeviceIoControl() err=1", "IOCTL_PCI_INTERNAL_IO with error 1"},
       "IOCTL_PCI_INTERNAL_IO with error 1117"},
      {"ioctl_pci_internal_io write", [&] { return io(1); }, IOCTL_PCI_INTERNAL_IO,
       [&] { return Concat({io_header(1), data}); }, 0, -5,
       {"DeviceIoControl() err=1", "IOCTL_PCI_INTERNAL_IO with error 1"}, "IOCTL_PCI_INTERNAL_IO with error 1117"},
  };

  // Each row is run once as it is and, where a failure line is given, once more with an injected
  // fault.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Leaves just this row's request in the list, which is what lets the loop ask for exactly one.
    sim::Kernel::Instance().ClearControlRequests();
    CapturedLog log;
    EXPECT_EQ(row.call(), row.result);
    std::vector<sim::ControlRecord> requests = sim::Kernel::Instance().ControlRequests();
    if (row.payload) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].control_code, kServiceIrp);
      // The whole input is compared, so a wrong length field or a missing closing zero is caught
      // along with a wrong payload.
      EXPECT_EQ(requests[0].input, Envelope(row.code, row.payload()));
      EXPECT_EQ(requests[0].output_size, row.output_size);
    } else {
      EXPECT_TRUE(requests.empty());
    }
    EXPECT_EQ(log.Lines(), Errors(row.lines));
    if (row.check) row.check();
    // A row that sends nothing must not get a fault: no request would use it up, and it would hit
    // a later one with the same code.
    if (row.failure.empty()) continue;
    log.Clear();
    // Failing after pending keeps the transport quiet, so the wrapper's line is the only one
    // expected.
    FailNext(row.code, true);
    EXPECT_EQ(row.call(), row.failure_result);
    EXPECT_EQ(log.Lines(), Errors({row.failure}));
  }
  // Releases drive id 0, which outlives the rows because they use it as the registered drive.
  nvme_drive_test::UnregisterDrive(drive, false);
}

// The transport logs only a request refused at once; a request that fails
// after pending reports the driver's error and leaves the line to the wrapper.
TEST_F(KernelRequests, FailureAfterPendingReportsTheDriversErrorAndNoTransportLine) {
  CapturedLog log;
  uint32_t values[4];
  uint32_t error = 0;
  // First way: DeviceIoControl reports a pending request and the failure comes out of the wait.
  FailNext(IOCTL_GET_TEST_INFO, true);
  EXPECT_FALSE(SendControlRequest(channel_->native(), IOCTL_GET_TEST_INFO, nullptr, 0, values, 16, &error));
  EXPECT_EQ(error, kError);
  EXPECT_TRUE(log.Lines().empty());

  // Second way: the request is refused in the call itself, which gives the same error and in
  // addition the transport's line.
  FailNext(IOCTL_GET_TEST_INFO, false);
  // Reset so that the value left by the first call cannot satisfy the check.
  error = 0;
  EXPECT_FALSE(SendControlRequest(channel_->native(), IOCTL_GET_TEST_INFO, nullptr, 0, values, 16, &error));
  EXPECT_EQ(error, kError);
  EXPECT_EQ(log.Lines(), Errors({"DeviceIoControl() err=1117"}));

  log.Clear();
  // The same pended failure through a wrapper: one line, and it is the wrapper's.
  FailNext(IOCTL_GET_CPU_NR, true);
  EXPECT_EQ(ioctl_get_cpu_nr(channel_), -5);
  EXPECT_EQ(log.Lines(), Errors({"Failed to get cpu nr, 1117"}));

  log.Clear();
  // Both faults have been used up, so the handle works as before and nothing is logged.
  EXPECT_TRUE(SendControlRequest(channel_->native(), IOCTL_GET_TEST_INFO, nullptr, 0, values, 16, &error));
  EXPECT_TRUE(log.Lines().empty());
}

// Drive events of the kernel library as a window registered for custom events
// on the control device's handle receives them.
struct CustomEvent {
  // A copy of what the notice held, because the broadcast structure belongs to the sender and must
  // not be used after the window procedure returns.
  HANDLE handle;
  GUID guid;
  LONG name_offset;
  Bytes data;
};
// Global, as the window procedure is a plain function with no link to the test.
std::vector<CustomEvent> g_events;

LRESULT CALLBACK EventWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Posts the quit message that the test looks for after destroying the window.
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  // Other messages, window creation among them, need the default handling.
  if (msg != WM_DEVICECHANGE || wp != DBT_CUSTOMEVENT) return DefWindowProcW(hwnd, msg, wp, lp);
  auto* b = reinterpret_cast<DEV_BROADCAST_HANDLE*>(lp);
  // The type has to be checked before the handle fields are read, since the layout depends on it.
  if (b->dbch_devicetype != DBT_DEVTYP_HANDLE) return TRUE;
  // The structure ends in a data array of variable length, so the data is what remains of the
  // total size after the array's offset.
  size_t n = b->dbch_size - offsetof(DEV_BROADCAST_HANDLE, dbch_data);
  g_events.push_back({b->dbch_handle, b->dbch_eventguid, b->dbch_nameoffset, Bytes(b->dbch_data, b->dbch_data + n)});
  return TRUE;
}

// Registers a window for events on the channel's handle, causes four drive events and compares
// what arrived, in order. Delivery goes through the thread's message queue, so nothing is recorded
// until the loop below runs.
TEST_F(KernelRequests, DriveEventsReachADeviceNotificationHandler) {
  // Starts from an empty list, as the count is checked exactly.
  g_events.clear();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = EventWindowProc;
  wc.lpszClassName = L"KernelEventWindow";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND hwnd = CreateWindowExW(0, L"KernelEventWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  DEV_BROADCAST_HANDLE filter{};
  filter.dbch_size = sizeof filter;
  filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  // The registration is tied to this open handle, so the channel has to stay open until the
  // notification is withdrawn.
  filter.dbch_handle = channel_->native();
  HDEVNOTIFY notify = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(notify, nullptr);

  int id = nvme_drive_test::RegisterDrive(kNqn, kSectors, true);  // added
  ASSERT_GE(id, 0);
  nvme_drive_test::SendEvent(2, kNqn);                              // reset
  nvme_drive_test::SendEvent(3, kNqn);                              // error
  nvme_drive_test::UnregisterDrive(id, true);                       // removed
  // Has to come before the marker message: an event queued after it would be missed when the loop
  // stops.
  sim::DeviceEvents::Instance().Drain();
  PostMessageW(hwnd, WM_USER, 0, 0);  // behind the notices already queued
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) && msg.message != WM_USER) DispatchMessageW(&msg);

  const GUID kKernelEvent = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
  // In the order the events were caused: added 0, reset 2, error 3, removed 1.
  const uint32_t types[] = {0, 2, 3, 1};
  // Must be fatal, because the loop indexes four entries.
  ASSERT_EQ(g_events.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const CustomEvent& e = g_events[i];
    EXPECT_EQ(e.handle, channel_->native());
    EXPECT_TRUE(IsEqualGUID(e.guid, kKernelEvent));
    // The name begins right behind the 4-byte event type.
    EXPECT_EQ(e.name_offset, 4);
    // 4 + 223 + 1 = 228 bytes: type, full-length name and a closing zero. The string built below
    // reads up to that zero, so the size has to be checked first.
    ASSERT_GE(e.data.size(), 4 + kNqnFieldSize + 1);
    EXPECT_EQ(U32At(e.data, 0), types[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data.data() + 4)), kNqn);
  }

  // Withdrawn while the window still exists, so that no notice is aimed at a destroyed one.
  EXPECT_TRUE(UnregisterDeviceNotification(notify));
  DestroyWindow(hwnd);
  // Zero means that the quit message has been taken from the queue; left there, it would end the
  // next message loop on this thread at once.
  EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
  // A class can be unregistered once its windows are gone; this frees the name for another
  // registration in the process.
  UnregisterClassW(L"KernelEventWindow", nullptr);
}

}  // namespace

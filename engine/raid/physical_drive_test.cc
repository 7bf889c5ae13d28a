// Physical drives on the simulated machine: the virtual NVMe controller
// driver serves their kernel requests (ids, block backends, NVMe
// registrations from the kernel library); the operating system's storage
// calls are answered from files of the test folder.

#include "engine/raid/physical_drive.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/platform/captured_log.h"
#include "engine/platform/file_io.h"
#include "engine/platform/kernel_channel.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "engine/raid/block_drives.h"
#include "engine/raid/block_geometry.h"
#include "engine/raid/hotspare_pool.h"
#include "engine/raid/nvme_pci_drive.h"
#include "engine/raid/utf8_clean.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/wdk/io_manager.h"
#include "sim/wdk/kernel.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One call of record_event as the drive made it, so a test can check the code and look up single
// keys such as "pd_id" or "st_old".
struct ReportedEvent {
  uint64_t code;
  std::map<std::string, std::string> keys;
};

// Keeps events in call order and counts marks separately, because a state re-evaluation marks the
// drive table even when no event follows. Tests therefore compare the mark count with an earlier
// reading and the event codes as a whole sequence.
class MarkCountingReporter : public DriveReporter {
 public:
  void record_event(uint64_t code, const std::map<std::string, std::string>& keys) override {
    events.push_back({code, keys});
  }
  void mark_pd_changed() override { ++marks; }
  std::vector<ReportedEvent> events;
  int marks = 0;
};

// The storage calls, answered from the test folder: block devices are files,
// NVMe controllers bind at once.
class FolderDriveOs : public DriveOs {
 public:
  // The folder is stored as given, while block_path_allowed resolves the path it checks. The
  // folder must therefore already be in canonical form, or files inside it would compare as
  // outside.
  explicit FolderDriveOs(fs::path allowed) : allowed_(std::move(allowed)) {}

  // The lookup succeeds for any NQN, with the prefix chosen by `mode`. A drive that is absent in
  // these tests is absent because it never registered with the kernel library, not because its
  // path was not found.
  int find_nvme_path_by_nqn(const std::string& nqn, std::string* path, int mode) override {
    *path = (mode ? "\\\\?\\tolvanvme#" : "\\\\?\\stornvme#") + nqn;
    return 0;
  }
  // A non-zero `bind_result` fails the bring-up before its first pause, which the bind test sees
  // as zero sleeps.
  int bind_nvme(const std::string&) override { return bind_result; }
  int unbind_nvme(const std::string& nqn, const std::string&) override {
    unbound.push_back(nqn);
    return 0;
  }
  int get_slot_bdf_by_nqn(const std::string&, uint64_t* bdf) override {
    *bdf = 0x00410100;
    return 0;
  }
  int get_dev_bdf_by_nqn(const std::string&, uint64_t* bdf) override {
    *bdf = 0x00420000;
    return 0;
  }
  std::shared_ptr<TolvaHandle> open_device_handle(const std::string&) override {
    return std::make_shared<TolvaWinHandle>(nullptr);
  }
  int nvme_identify(const std::string&, uint64_t* caps) override {
    *caps = 0x24;
    return 0;
  }
  // The hook runs before the page is filled, so a hook that blocks keeps the reading thread inside
  // this call, like a drive that stopped answering. The temperature is little endian in bytes 1
  // and 2: 0x3A + 0x01 * 256 = 314.
  int nvme_get_smart_log(const std::string&, uint8_t page[512]) override {
    if (smart_hook) smart_hook();
    memset(page, 0, 512);
    page[1] = 0x3A;  // 314 K
    page[2] = 0x01;
    return 0;
  }
  int nvme_get_vwc(const std::string&, bool* enabled) override {
    *enabled = true;
    return 0;
  }
  int nvme_set_vwc(const std::string&, bool) override { return 0; }
  int nvme_dealloc_path(const std::string&) override { return 0; }
  int get_device_numa_node(const std::string&, int32_t* node) override {
    *node = 0;
    return 0;
  }
  int list_disks(DiskList* list) override {
    *list = disks;
    return 0;
  }
  int find_scsi_path_by_wwid(const std::string&, std::string*) override { return -2; }
  int scsi_get_dev_info(const std::string&, std::string*, uint64_t*, bool*) override { return -5; }
  // On failure file_size returns the all-ones value, which ends up in `*size`; the return code is
  // what tells a caller that the size is not usable.
  int get_device_size(const std::string& path, uint64_t* size) override {
    std::error_code ec;
    *size = fs::file_size(path, ec);
    return ec ? -13 : 0;
  }
  int raw_io(const std::string& path, void* buffer, uint64_t offset, uint64_t length,
             bool read) override {
    // The qualification is needed: inside the class the plain name finds this member, which would
    // call itself without end instead of reaching the file routine.
    return tolva::raw_io(path, buffer, offset, length, read);
  }
  // The name is derived from the path, so the same file gets the same name throughout a run. With
  // 1000 possible numbers two files can share one, so a test should not tell drives apart by it.
  int get_pdo_name(const std::string& path, std::string* name) override {
    *name = "\\Device\\File" + std::to_string(std::hash<std::string>()(path) % 1000);
    return 0;
  }
  bool block_path_allowed(const std::string& path) override {
    // Resolving ".." and links before the comparison is what stops a path that merely starts with
    // the allowed folder. "drives/../tolva.conf" becomes "tolva.conf" beside the folder, its
    // relative path is "../tolva.conf", and the first element refuses it.
    fs::path p = fs::weakly_canonical(path);
    auto rel = p.lexically_relative(allowed_);
    // An empty relative path means the two have no common base; it must be tested first, since
    // begin() of an empty path has no element to read. The allowed folder itself yields "." and
    // passes.
    return !rel.empty() && *rel.begin() != "..";
  }
  // The answer comes from `sed_locked` and does not change after an unlock, so a drive brought up
  // again is found locked again, as after a power cycle.
  int sed_discovery0(const KernelChannel&, uint32_t drive_id, bool* locked) override {
    discovered.push_back(drive_id);
    *locked = sed_locked;
    return 0;
  }
  // The id is recorded before the result is returned, so a refused unlock still shows which kernel
  // id it was sent to.
  int sed_unlock_global_range(const KernelChannel&, uint32_t drive_id,
                              const std::string&) override {
    unlocked.push_back(drive_id);
    return unlock_result;
  }

  int bind_result = 0;
  bool sed_locked = false;
  int unlock_result = 0;
  std::vector<uint32_t> discovered, unlocked;  // the drive ids the SED helpers were given
  DiskList disks;
  std::vector<std::string> unbound;
  std::function<void()> smart_hook;

 private:
  fs::path allowed_;
};

// The slot patterns the drives asked for, as (hotspare, locating, state).
class RecordingLeds : public DriveLeds {
 public:
  void query_led_register(uint64_t, int32_t) override {}
  int find_slot_by_bdf(uint64_t, int32_t* slot) override {
    *slot = 0;
    return 0;
  }
  // Records a fixed 1 in the locating place, whatever the descriptor says, so a locate request can
  // be told from a state pattern shown with locating off.
  void locate(const LedDescriptor& led) override { shown.push_back({led.hotspare, 1, led.state}); }
  void set_led_by_pd_state(const LedDescriptor& led) override {
    shown.push_back({led.hotspare, led.locating, led.state});
  }
  void remove_slot(const LedDescriptor&) override {}

  std::vector<std::array<int, 3>> shown;
};

// A clock whose pauses can do something (a drive registering meanwhile).
class HookClock : public ManualClock {
 public:
  // The counter is raised before the hook runs, so the hook sees 1 during the first pause. A hook
  // that acts on 2 therefore acts between the second and the third query of a polling loop.
  void Sleep(std::chrono::milliseconds pause) override {
    ManualClock::Sleep(pause);
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  std::atomic<int> sleeps{0};
  std::function<void(int)> on_sleep;
};

// Finds a function of the driver library image that the simulated kernel has already loaded. The
// result is null when the image is not loaded or lacks the symbol.
template <typename F>
F* LibraryExport(const char* name) {
  fs::path image = sim::Kernel::Instance().DriverDirectory() / "tolvadriver_dll.sys";
  // RTLD_NOLOAD refuses to load a fresh copy, which would have its own empty drive table. The
  // dlclose below gives back just the reference taken here; the pointer stays usable for as long
  // as the kernel keeps the image loaded.
  void* handle = dlopen(image.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  return reinterpret_cast<F*>(symbol);
}

// Registers an NVMe drive with the kernel library as the miniport would.
int RegisterNvme(const std::string& nqn, const std::function<void(PciNvmeRecord&)>& adjust) {
  auto alloc = LibraryExport<decltype(tolva_alloc_pd_qp_id)>("tolva_alloc_pd_qp_id");
  auto reg = LibraryExport<decltype(tolva_register_pci_nvme)>("tolva_register_pci_nvme");
  // The id is allocated first because the record carries it into the registration. The caller owns
  // the registration afterwards and has to end it with UnregisterDrive, or the id stays taken for
  // later tests.
  int id = alloc();
  PciNvmeRecord r{};
  r.usable_sectors = 2000000;
  r.pd_qp_id = id;
  r.gpu_queue_count = 8;
  r.db_stride = 4;
  r.io_qdepth_shift = 16;
  r.max_xfer_pages = 32;
  r.lba_shift = 12;
  // Copied without a terminator; the zeroed record supplies it as long as the name is shorter than
  // the field.
  memcpy(r.nqn, nqn.data(), nqn.size());
  // Fills all 40 bytes without a NUL, so the reader has to stop at the field's length. 0xFF and
  // 0xFE never occur in UTF-8, which lets a test see them replaced.
  memcpy(r.model, "Sim NVMe \xff\xfe Model                         ", 40);
  // Eight bytes here and twelve blanks below make a 20-byte, blank-padded serial; the drive is
  // expected to report it trimmed, as "SN0001".
  memcpy(r.serial, "SN0001  ", 8);
  memset(r.serial + 8, ' ', 12);
  r.cmd_timeout_ms = 30000;
  r.nsid = 1;
  r.adapter_fdo = reinterpret_cast<uint64_t>(sim::CreatePdo("TEST\\NVME\\" + nqn));
  // Runs last before the registration, so a caller can override any default above. Passing nullptr
  // gives an empty function, which is skipped.
  if (adjust) adjust(r);
  reg(&r, 0);
  return id;
}

// The machine, its folder and the kernel channel are shared by the whole suite, while reporter,
// clock, IPC page and context are new for each test. Kernel ids therefore outlive a test: each one
// must give back what it took, since a later test may count on ids 0 to 4 being free.
class DriveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nvme_drive_test::OpenSuiteMachine("pdrive-", &folder_, &channel_);
  }
  static void TearDownTestSuite() { nvme_drive_test::CloseSuiteMachine(folder_, &channel_); }
  void SetUp() override {
    fs::create_directories(folder_ / "drives");
    os_ = std::make_shared<FolderDriveOs>(folder_ / "drives");
    context_.kernel_channel = channel_;
    // The context holds plain pointers to the fixture's page and clock, so a drive must not
    // outlive the fixture. Drives held in a test's local variables end before it does.
    context_.ipc_page = ipc_.data();
    context_.reporter = reporter_;
    context_.os = os_;
    context_.clock = &clock_;
    // A very short cycle makes the drive's worker read the health log almost at once in real time,
    // although the test's own clock stands still.
    context_.smart_cycle = 1ms;
  }

  // Group membership follows the flags: with PDF_USED the drive belongs to group 0, otherwise to
  // -1, none. The rebuild position starts as "no rebuild".
  static tvapi::PhysicalDriveConfig Config(int32_t pd_id, tvapi::PhysicalDriveType type,
                                           const std::string& guid, uint32_t flags) {
    tvapi::PhysicalDriveConfig config;
    config.set_pd_id(pd_id);
    config.set_pd_type(type);
    config.set_guid(guid);
    config.set_flags(flags);
    config.set_dg_id(flags & tvapi::PDF_USED ? 0 : -1);
    config.set_rebuild_pos(kNoRebuild);
    return config;
  }

  std::vector<uint64_t> Codes() const {
    std::vector<uint64_t> codes;
    for (const ReportedEvent& e : reporter_->events) codes.push_back(e.code);
    return codes;
  }
  // Reads the slot as the GPU would, by kernel id and not by pd_id: id 5 is at 2328 + 4 * 5 =
  // 2348. The 32 states end at 2456, exactly where the rebuild positions begin.
  int32_t IpcState(int kernel_id) const {
    int32_t v;
    memcpy(&v, ipc_.data() + kIpcDriveStates + 4 * kernel_id, 4);
    return v;
  }
  uint64_t IpcRebuild(int kernel_id) const {
    uint64_t v;
    memcpy(&v, ipc_.data() + kIpcRebuildPositions + 8 * kernel_id, 8);
    return v;
  }

  static inline fs::path folder_;
  static inline KernelChannel channel_;
  // Aligned to 8 because the rebuild positions in it are 64-bit values, at offsets that are
  // multiples of 8.
  alignas(8) std::array<uint8_t, 4096> ipc_{};
  std::shared_ptr<MarkCountingReporter> reporter_ = std::make_shared<MarkCountingReporter>();
  std::shared_ptr<FolderDriveOs> os_;
  HookClock clock_;
  DriveContext context_;
};

// The rows set several flags at once to fix the precedence. PDF_DISABLED beats everything,
// PDF_ERROR beats PDF_DEGRADED, and without PDF_USED a degraded flag has no effect: ERROR with
// DEGRADED is still unconfigured bad.
TEST_F(DriveTest, FlagsDeriveTheStateFirstMatchWins) {
  struct Case {
    uint32_t flags;
    int32_t state;
  } cases[] = {
      {tvapi::PDF_USED | tvapi::PDF_ERROR | tvapi::PDF_DEGRADED, tvapi::PDS_FAILED},
      {tvapi::PDF_DISABLED | tvapi::PDF_USED | tvapi::PDF_ERROR, tvapi::PDS_OFFLINE},
      {tvapi::PDF_USED | tvapi::PDF_DEGRADED, tvapi::PDS_REBUILD},
      {tvapi::PDF_USED, tvapi::PDS_ONLINE},
      {tvapi::PDF_ERROR, tvapi::PDS_UNCONFIGURED_BAD},
      {tvapi::PDF_ERROR | tvapi::PDF_DEGRADED, tvapi::PDS_UNCONFIGURED_BAD},
      {0, tvapi::PDS_UNCONFIGURED_GOOD},
      {tvapi::PDF_HOTSPARE | tvapi::PDF_DBLFWD, tvapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const Case& c : cases) {
    FakeDrive drive(context_, Config(1, tvapi::PDT_FAKE, "tolva.fake:1", c.flags));
    EXPECT_EQ(drive.state(), c.state) << c.flags;
    EXPECT_EQ(drive.flags() & tvapi::PDF_DBLFWD, 0u) << "forwarding is for NVMe PCI drives only";
  }
}

TEST_F(DriveTest, FakeMemberComesOnlineAndFollowsItsMarkers) {
  // Ids 0..4 are taken, so the drive gets kernel id 5.
  std::vector<int> taken;
  // Pushing the kernel id to 5 while the pd_id is 3 makes a mix-up of the two show: the state
  // would land in the wrong IPC slot.
  for (int i = 0; i < 5; ++i) taken.push_back(ioctl_alloc_id(channel_));
  ASSERT_EQ(taken.back(), 4);

  auto drive =
      create_physical_drive(context_, Config(3, tvapi::PDT_FAKE, "tolva.fake:3", tvapi::PDF_USED));
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->kernel_id(), 5);
  EXPECT_EQ(drive->state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(drive->dev_path(), "tolvadev:fake3");
  EXPECT_EQ(drive->model(), "TOLVA_Fake_PD");
  EXPECT_EQ(drive->usable_sectors(), 2147483648u);
  EXPECT_EQ(IpcState(5), tvapi::PDS_ONLINE);
  EXPECT_EQ(IpcRebuild(5), kNoRebuild);
  ASSERT_EQ(Codes(), std::vector<uint64_t>{10004});
  EXPECT_EQ(reporter_->events[0].keys.at("pd_id"), "3");
  EXPECT_EQ(reporter_->events[0].keys.at("st_old"), "unknown");

  // A bad marker sets ERROR and DEGRADED together and moves the rebuild position to 0, so whatever
  // the member held counts as stale from the start. The result is 3 because online is an active
  // state and failed is not.
  EXPECT_EQ(drive->set_marker(tvapi::PDM_BAD), 3);
  EXPECT_EQ(drive->state(), tvapi::PDS_FAILED);
  EXPECT_EQ(drive->flags(), uint32_t{tvapi::PDF_USED | tvapi::PDF_ERROR | tvapi::PDF_DEGRADED});
  EXPECT_EQ(drive->rebuild_pos(), 0u);
  EXPECT_EQ(IpcState(5), tvapi::PDS_FAILED);
  EXPECT_EQ(IpcRebuild(5), 0u);

  // A good marker clears the error but leaves DEGRADED set: the member returns to rebuild, not
  // straight to online. Rebuild counts as active, hence 2.
  EXPECT_EQ(drive->set_marker(tvapi::PDM_GOOD), 2);
  EXPECT_EQ(drive->state(), tvapi::PDS_REBUILD);
  EXPECT_EQ(drive->flags(), uint32_t{tvapi::PDF_USED | tvapi::PDF_DEGRADED});

  // Both refusals return before the state is re-evaluated. A re-evaluation would raise the mark
  // count even with the state unchanged, so an equal count proves that none took place.
  int marks = reporter_->marks;
  EXPECT_EQ(drive->set_marker(tvapi::PDM_GOOD), -1);
  EXPECT_EQ(drive->set_marker(99), -2);
  EXPECT_EQ(reporter_->marks, marks) << "a refused marker changes nothing";
  EXPECT_EQ(Codes(), (std::vector<uint64_t>{10004, 10001, 10005}));
  EXPECT_EQ(reporter_->events[1].keys.at("st_old"), "online");
  EXPECT_EQ(reporter_->events[2].keys.at("st_old"), "failed");

  drive.reset();  // gives id 5 back
  // Frees the five ids taken at the start, so the next test finds the table empty again.
  for (int id : taken) ioctl_free_id(channel_, static_cast<uint32_t>(id));
}

TEST_F(DriveTest, StateResultsAndMissingSticksUntilTheDriveReappears) {
  FakeDrive drive(context_, Config(2, tvapi::PDT_FAKE, "tolva.fake:2", 0));
  // join_dg returns the result of the state change: 2 when the drive becomes active, 1 when it
  // moves between two active states.
  EXPECT_EQ(drive.join_dg(1, false), 2);  // unconfigured good -> online
  EXPECT_EQ(drive.join_dg(1, true), 1);   // online -> rebuild, both active
  EXPECT_EQ(drive.update_state(0), 0);
  int events = static_cast<int>(reporter_->events.size());
  int marks = reporter_->marks;
  EXPECT_EQ(drive.update_state(0), 0);
  EXPECT_EQ(static_cast<int>(reporter_->events.size()), events) << "no change, no event";
  EXPECT_EQ(reporter_->marks, marks + 1) << "TOLVA_PD is marked even when nothing changed";
  EXPECT_EQ(drive.update_state(-1), 3);
  // A flag change re-evaluates with event 0, which cannot lift the missing state. The flag is
  // stored all the same, and only event 1 derives a state from the flags again.
  EXPECT_EQ(drive.add_flags(tvapi::PDF_HOTSPARE), 0);
  EXPECT_EQ(drive.state(), tvapi::PDS_MISSING);
  // The flags were kept while the drive was missing, so it returns as a rebuilding member rather
  // than as online or unconfigured.
  EXPECT_EQ(drive.update_state(1), 2);
  EXPECT_EQ(drive.state(), tvapi::PDS_REBUILD);
  EXPECT_EQ(drive.leave_dg(), 3);
  EXPECT_EQ(drive.state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(drive.dg_id(), -1);
  EXPECT_EQ(drive.to_config().sed_key(), "");
}

TEST_F(DriveTest, FinishedRebuildBringsTheMemberOnline) {
  FakeDrive drive(context_, Config(2, tvapi::PDT_FAKE, "tolva.fake:2", 0));
  drive.join_dg(1, true);
  // Progress by itself does not end a rebuild; the member stays degraded until finish_rebuild
  // clears the flag and re-evaluates the state.
  drive.update_rebuild_progress(100);
  ASSERT_EQ(drive.state(), tvapi::PDS_REBUILD);
  drive.finish_rebuild();
  EXPECT_EQ(drive.state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(drive.flags() & tvapi::PDF_DEGRADED, 0u);
}

TEST_F(DriveTest, BlockFileOfExactly128MiBGives131072Sectors) {
  fs::path file = folder_ / "drives" / "blk0.img";
  { std::ofstream(file, std::ios::binary); }
  // resize_file needs an existing file, hence the empty one created above. 134217728 bytes are
  // 262144 sectors of 512 bytes, and 131072 of them are held back, which leaves 131072.
  fs::resize_file(file, 134217728);
  auto config = Config(4, tvapi::PDT_GENERIC_BLK, "tolva.blk:" + file.string(), 0);
  config.set_timeout_ms(2000);
  auto drive = create_physical_drive(context_, config);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(drive->usable_sectors(), 131072u);
  EXPECT_EQ(drive->dev_path(), file.string());
  EXPECT_EQ(drive->model(), "TOLVA_Generic_Blk");
  EXPECT_TRUE(kernel_id_in_range(drive->kernel_id()));
  EXPECT_EQ(drive->nrq(), 65);
  const uint8_t* record = static_cast<BlockDeviceDrive&>(*drive).blk_record();
  uint32_t queues;
  memcpy(&queues, record + 4, 4);
  EXPECT_EQ(queues, 65u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 8)).rfind("\\Device\\", 0), 0u);

  // The engine's own I/O reaches the file; a flush is not a path request.
  char out[4096] = "metadata", in[4096] = {};
  EXPECT_EQ(drive->internal_io(kInternalWrite, out, 4096, 4096), 0);
  EXPECT_EQ(drive->internal_io(kInternalRead, in, 4096, 4096), 0);
  EXPECT_STREQ(in, "metadata");
  EXPECT_EQ(drive->flush(), -1);

  EXPECT_EQ(drive->hot_removed(), 0);
  // Removal gives the kernel id back and leaves the drive object alive, so a second removal finds
  // it already missing and returns -103. Plugging it in registers the file afresh, and the state
  // follows from the unchanged flags.
  EXPECT_EQ(drive->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(drive->kernel_id(), -1);
  EXPECT_EQ(drive->hot_removed(), -103);
  EXPECT_EQ(drive->hot_plugged(), 0);
  EXPECT_EQ(drive->state(), tvapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(DriveTest, BlockFileOneByteShortOrOutsideTheAllowedFolderIsRefused) {
  CapturedLog log;
  fs::path file = folder_ / "drives" / "blk1.img";
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, 134217727);
  auto config = Config(5, tvapi::PDT_GENERIC_BLK, "tolva.blk:" + file.string(), 0);
  config.set_timeout_ms(1000);
  // A refused drive is still returned, as a missing one without a kernel id, so its configuration
  // entry is not lost.
  auto drive = create_physical_drive(context_, config);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(drive->kernel_id(), -1);
  EXPECT_NE(log.Text().find("PD5 size too small: 134217727"), std::string::npos);
  EXPECT_EQ(Codes(), std::vector<uint64_t>{10003});

  // A file the service could write, but outside the drives folder.
  fs::path outside = folder_ / "tolva.conf";
  { std::ofstream(outside, std::ios::binary); }
  // One gibibyte is well above the minimum, so the refusal below can only come from the path.
  fs::resize_file(outside, 1ull << 30);
  auto escaping = Config(6, tvapi::PDT_GENERIC_BLK,
                         "tolva.blk:" + (folder_ / "drives" / ".." / "tolva.conf").string(), 0);
  escaping.set_timeout_ms(1000);
  auto refused = create_physical_drive(context_, escaping);
  EXPECT_EQ(refused->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(clock_.sleeps, 0) << "no size query for a refused path";
}

TEST_F(DriveTest, NvmeDriveRegisteringAfterThreePollsComesUpAfterThreeQueries) {
  const std::string nqn = "nqn.2024-01.com.sim:nvme-late";
  int id = -1;
  clock_.on_sleep = [&](int sleeps) {
    // The first query is made at once and one more after each pause. Registering during the second
    // pause lets the third query succeed, with two sleeps counted.
    if (sleeps == 2) id = RegisterNvme(nqn, nullptr);
  };
  auto config = Config(7, tvapi::PDT_NVME_PCI, nqn, 0);
  config.set_timeout_ms(5000);
  auto drive = create_physical_drive(context_, config);
  // The hook refers to local variables of this test, while the clock belongs to the fixture, so it
  // is removed as soon as the bring-up is over.
  clock_.on_sleep = nullptr;
  ASSERT_TRUE(drive);
  EXPECT_EQ(clock_.sleeps, 2) << "three queries, one second apart";
  EXPECT_EQ(drive->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(drive->kernel_id(), id);
  EXPECT_EQ(drive->nrq(), 8);
  EXPECT_EQ(drive->qlen(), 15) << "queue length is capped at 15";
  EXPECT_EQ(drive->lba_shift(), 12);
  EXPECT_EQ(drive->usable_sectors(), 2000000u);
  EXPECT_EQ(drive->serial(), "SN0001");
  EXPECT_EQ(drive->model().size(), 40u) << "the model keeps its blanks";
  EXPECT_EQ(drive->model().substr(0, 12), "Sim NVMe ?? ") << "made valid UTF-8";
  EXPECT_EQ(drive->slot_bdf(), 0x00410100u);
  EXPECT_TRUE(static_cast<NVMePCIDrive&>(*drive).worker_started());

  // A health-log read that hangs: 15 seconds is not yet a time-out, 16 is.
  std::mutex gate;
  // Locked before the hook is installed, so the next read that runs the hook is certain to block.
  std::unique_lock hold(gate);
  std::atomic<bool> reading{false};
  os_->smart_hook = [&] {
    reading = true;
    std::lock_guard wait(gate);
  };
  // Waits in real time, about two seconds at the least before giving up, until the worker is
  // inside the read. Advancing the clock earlier would not measure a read that is under way.
  for (int i = 0; i < 2000 && !reading; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(reading);
  // The limit is exceeded, not reached: at 15 seconds the read is still accepted, and one second
  // later check_smart reports the time-out and the drive goes missing.
  clock_.Advance(15s);
  EXPECT_FALSE(drive->check_smart());
  clock_.Advance(1s);
  EXPECT_TRUE(drive->check_smart());
  EXPECT_EQ(drive->state(), tvapi::PDS_MISSING);
  os_->smart_hook = nullptr;
  // The gate opens before the drive is released, because its worker is still waiting in the hook
  // and could not end otherwise. The explicit reset then ends the drive while the gate still
  // exists.
  hold.unlock();
  drive.reset();
  nvme_drive_test::UnregisterDrive(id, false);
}

TEST_F(DriveTest, NvmeDriveThatNeverRegistersIsQueriedSixtyTimesUnboundAndMissing) {
  auto config = Config(8, tvapi::PDT_NVME_PCI, "nqn.2024-01.com.sim:nvme-absent", 0);
  config.set_timeout_ms(60000);
  auto drive = create_physical_drive(context_, config);
  ASSERT_TRUE(drive);
  // At one query per second a 60000 ms limit allows 60 queries with 59 pauses between them. The
  // bind made before polling is undone once the drive has not appeared.
  EXPECT_EQ(clock_.sleeps, 59);
  EXPECT_EQ(drive->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(os_->unbound, std::vector<std::string>{"nqn.2024-01.com.sim:nvme-absent"});
  EXPECT_EQ(Codes(), std::vector<uint64_t>{10003});
}

// A self-encrypting drive pulled and put back registers under a new kernel
// id and has locked itself: its hot plug unlocks it through that id, and a
// refused unlock leaves it missing.
TEST_F(DriveTest, NvmeDrivePutBackIsUnlockedUnderItsNewKernelId) {
  const std::string nqn = "nqn.2024-01.com.sim:nvme-sed";
  int first = RegisterNvme(nqn, nullptr);
  auto config = Config(10, tvapi::PDT_NVME_PCI, nqn, 0);
  config.set_sed_key("key");
  os_->sed_locked = true;
  auto drive = create_physical_drive(context_, config);
  ASSERT_EQ(drive->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(os_->unlocked, std::vector<uint32_t>{static_cast<uint32_t>(first)});

  // The freed id stays taken by another drive, so the next one differs.
  std::vector<int> blockers;
  // The accepted unlock has to come first: it leaves the drive present, so the second round again
  // starts by pulling a working drive.
  for (int refused : {0, -13}) {
    SCOPED_TRACE(refused);
    ASSERT_EQ(drive->hot_removed(), 0);
    nvme_drive_test::UnregisterDrive(first, false);
    // The blocker takes the id just freed. Without it the drive could register under its old
    // number, and a stale kernel id would pass unnoticed.
    blockers.push_back(RegisterNvme("nqn.2024-01.com.sim:nvme-blocker", nullptr));
    int again = RegisterNvme(nqn, nullptr);
    ASSERT_NE(again, first);
    os_->unlocked.clear();
    os_->unlock_result = refused;
    // The unlock's result is passed through unchanged: 0 brings the drive back, -13 is returned as
    // it is.
    EXPECT_EQ(drive->hot_plugged(), refused);
    EXPECT_EQ(os_->discovered.back(), static_cast<uint32_t>(again));
    EXPECT_EQ(os_->unlocked, std::vector<uint32_t>{static_cast<uint32_t>(again)});
    EXPECT_EQ(drive->state(), refused ? tvapi::PDS_MISSING : tvapi::PDS_UNCONFIGURED_GOOD);
    // The new id is the one to unregister in the next round, and after the loop for the final
    // cleanup.
    first = again;
  }
  drive.reset();
  nvme_drive_test::UnregisterDrive(first, false);
  for (int blocker : blockers) nvme_drive_test::UnregisterDrive(blocker, false);
}

TEST_F(DriveTest, NvmeDriveWhoseBindFailsHasNoWorkerToJoin) {
  os_->bind_result = -2;
  auto drive = create_physical_drive(context_, Config(9, tvapi::PDT_NVME_PCI, "nqn.x:none", 0));
  EXPECT_EQ(drive->state(), tvapi::PDS_MISSING);
  EXPECT_FALSE(static_cast<NVMePCIDrive&>(*drive).worker_started());
  EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(DriveTest, SpareAssignmentSetsTheSlotPattern) {
  const std::string nqn = "nqn.2024-01.com.sim:nvme-spare";
  int id = RegisterNvme(nqn, nullptr);
  auto leds = std::make_shared<RecordingLeds>();
  // Set before the drive is created, because the drive keeps its own copy of the context.
  context_.led_manager = leds;
  auto drive = create_physical_drive(context_, Config(11, tvapi::PDT_NVME_PCI, nqn, 0));
  ASSERT_EQ(drive->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  const int good = tvapi::PDS_UNCONFIGURED_GOOD;
  // Each step: what the pool does, and the pattern the slot then shows (none
  // when the assignment did not change).
  HotsparePool pool;
  // The steps run in order on one pool, each building on the one before: "again" repeats an
  // assignment already in force and must show nothing.
  const struct {
    const char* step;
    std::function<void()> change;
    std::vector<std::array<int, 3>> shown;
  } steps[] = {
      {"global", [&] { pool.add_hotspare(drive, {-1}); }, {{1, 0, good}}},
      {"again", [&] { pool.add_hotspare(drive, {-1}); }, {}},
      {"none", [&] { pool.remove_pd(nqn); }, {{0, 0, good}}},
      {"dg 3", [&] { pool.add_hotspare(drive, {3}); }, {{1, 0, good}}},
      {"dg 3 gone", [&] { pool.remove_dg(3); }, {{0, 0, good}}},
  };
  for (const auto& step : steps) {
    // Drops the patterns of the bring-up and of earlier steps, so each comparison covers a single
    // step.
    leds->shown.clear();
    step.change();
    EXPECT_EQ(leds->shown, step.shown) << step.step;
  }
  drive.reset();
  nvme_drive_test::UnregisterDrive(id, false);
}

TEST_F(DriveTest, WriteCacheFlagFollowsWhatWasSet) {
  const std::string nqn = "nqn.2024-01.com.sim:nvme-vwc";
  int id = RegisterNvme(nqn, nullptr);
  auto drive = create_physical_drive(context_, Config(12, tvapi::PDT_NVME_PCI, nqn, 0));
  ASSERT_EQ(drive->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  // The repeated `true` shows that the flag is set from the requested value and not toggled.
  // PDF_VWC_OFF has the inverse sense: it is present when the cache is off.
  for (bool enable : {false, true, true, false}) {
    ASSERT_EQ(drive->set_vwc(enable), 0);
    EXPECT_EQ((drive->flags() & tvapi::PDF_VWC_OFF) != 0, !enable) << enable;
  }
  drive.reset();
  nvme_drive_test::UnregisterDrive(id, false);
}

TEST_F(DriveTest, NoDriveForUnknownKinds) {
  for (auto type : {tvapi::PDT_UNKNOWN, tvapi::PDT_NVME_FABRIC_NS, tvapi::PDT_MD_NVME_PCI}) {
    EXPECT_EQ(create_physical_drive(context_, Config(1, type, "x", 0)), nullptr);
  }
}

// The first two rows sit on the accepted limits. The third breaks all five rules and must report
// MDTS alone; the fourth repairs just that one and must report MPSMIN. The remaining rows break
// one rule each.
TEST(DriveRules, NvmeLimitsAreCheckedInOrder) {
  struct Case {
    uint16_t mdts, mpsmin, qlen;
    uint32_t nrq;
    uint16_t lba;
    std::string error;
  } cases[] = {
      {32, 0, 8, 4, 9, ""},
      {32, 0, 16, 4, 12, ""},
      {31, 1, 7, 3, 10, "nvme n has too small MDTS: 31 pages"},
      {32, 1, 7, 3, 10, "nvme n MPSMIN is not zero(1)"},
      {32, 0, 7, 4, 9, "nvme n has too small queue len: 7"},
      {32, 0, 8, 3, 9, "nvme n supports too few I/O queues: 3"},
      {32, 0, 8, 4, 10, "nvme n LBA shift not supported: 10"},
  };
  for (const Case& c : cases) {
    // The other bytes stay zero, so the result rests on the five fields copied in. memcpy places
    // them at their byte offsets without any alignment requirement.
    uint8_t q[384] = {};
    memcpy(q + query_record::kMdts, &c.mdts, 2);
    memcpy(q + query_record::kMpsmin, &c.mpsmin, 2);
    memcpy(q + query_record::kQueueLength, &c.qlen, 2);
    memcpy(q + query_record::kQueueCount, &c.nrq, 4);
    memcpy(q + query_record::kLbaShift, &c.lba, 2);
    EXPECT_EQ(check_nvme_limits("n", q), c.error);
  }
}

TEST(DriveRules, SizeRules) {
  EXPECT_EQ(block_usable_sectors(134217728, 0), 131072u);
  // 1000204886528 / 512 = 1953525169 sectors; less the 131072 held back that is 1953394097,
  // rounded down to a multiple of 8: 1953394096.
  EXPECT_EQ(block_usable_sectors(1000204886528ull, 0), 1953394096u);
  EXPECT_EQ(block_usable_sectors(1ull << 30, 1000), 1000u);
  // A configured restriction is rounded as well: 1003 becomes 1000, while 1000 is already a
  // multiple of 8 and stays.
  EXPECT_EQ(block_usable_sectors(1ull << 30, 1003), 1000u);
  // For a fake drive 0 means the default size; any other request is rounded down, so 4097 loses
  // its last sector.
  EXPECT_EQ(fake_usable_sectors(0), 2147483648u);
  EXPECT_EQ(fake_usable_sectors(4097), 4096u);
  EXPECT_EQ(fake_usable_sectors(2147483649ull), 2147483648u);
}

TEST(DriveRules, QueuePairRecordLayout) {
  // Both buffers are given their larger size and a non-zero pattern, so the clearing shows exactly
  // where it stops.
  std::vector<uint8_t> sq(65536, 0xAA), cq(16384, 0xBB);
  uint8_t record[128];
  // Filling with 0xFF separates a field written as zero, like the one at byte 24, from bytes that
  // are not written at all.
  memset(record, 0xFF, sizeof(record));
  DoorbellRecord db{0x10000, 0x20000, 0x30000};
  // The host addresses must be real, since init_qp clears the buffers through them. The GPU and
  // physical addresses are merely copied into the record, so any distinct numbers will do.
  BufferEntry s{reinterpret_cast<uint64_t>(sq.data()), 0x5000, 0x6000};
  BufferEntry c{reinterpret_cast<uint64_t>(cq.data()), 0x7000, 0x8000};
  init_qp(record, 3, 4, db, s, c, true);
  auto u64 = [&](size_t o) {
    uint64_t v;
    memcpy(&v, record + o, 8);
    return v;
  };
  EXPECT_EQ(u64(0), 0x6000u);
  // Queue 3 with stride 4 has its submission doorbell at 2 * 3 * 4 = 24 and its completion
  // doorbell at 7 * 4 = 28. The GPU address is stored first and the host address after it.
  EXPECT_EQ(u64(8), 0x20000u + 24);
  EXPECT_EQ(u64(16), 0x10000u + 24);
  EXPECT_EQ(u64(24), 0u);
  EXPECT_EQ(u64(32), 0x8000u);
  EXPECT_EQ(u64(40), 0x20000u + 28);
  EXPECT_EQ(u64(48), 0x10000u + 28);
  EXPECT_EQ(u64(64), 0x5000u);
  EXPECT_EQ(u64(80), 0x7000u);
  EXPECT_EQ(record[96], 3);
  EXPECT_EQ(record[99], 1);
  EXPECT_EQ(record[98], 0xFF) << "bytes not listed are left as they are";
  EXPECT_EQ(sq[32767], 0);
  EXPECT_EQ(sq[32768], 0xAA) << "a drive queue clears 32 KiB";
  EXPECT_EQ(cq[8191], 0);
  EXPECT_EQ(cq[8192], 0xBB);
}

TEST(DriveRules, DriveTextsBecomeValidUtf8) {
  EXPECT_EQ(utf8_clean("Model X"), "Model X");
  EXPECT_EQ(utf8_clean("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, "\xffb" would be read as one escape.
  EXPECT_EQ(utf8_clean("a\xff"
                       "b"),
            "a?b");
  // One question mark stands for each bad byte, not for each bad sequence, so the text keeps its
  // length in bytes: two here, three for the surrogate.
  EXPECT_EQ(utf8_clean("\xc0\xaf"), "??") << "overlong";
  EXPECT_EQ(utf8_clean("\xed\xa0\x80"), "???") << "surrogate";
  EXPECT_EQ(utf8_clean("\xe2\x82"), "??") << "cut short";
}

}  // namespace
}  // namespace tolva

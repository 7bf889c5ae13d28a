// Drive-group creation, deletion and listing over real drive objects on the
// simulated machine: fake drives that take kernel ids from the virtual NVMe
// controller driver and keep their bytes in sparse files, a real
// configuration file and event database. The service around them is a small
// table of its own that counts saves and relaunches.

#include "engine/api/drive_group_operations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/gpu/ipc_page.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/platform/file_io.h"
#include "engine/platform/kernel_channel.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "engine/raid/block_drives.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/metadata_region.h"
#include "engine/raid/physical_drive.h"
#include "sim/machine/machine.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// A fake drive whose bytes live in a sparse file, so that what a group
// creation writes can be read back.
class FileFakeDrive : public FakeDrive {
 public:
  // The base class gets the drive's context and record; the file path is this class's own and is
  // moved in.
  FileFakeDrive(const DriveContext& context, const tvapi::PhysicalDriveConfig& config,
                fs::path file)
      : FakeDrive(context, config), file_(std::move(file)) {
    // Truncation drops whatever an earlier run left, and the single zero byte makes the file
    // exist. The rest stays unwritten until a test or a group creation writes there.
    std::ofstream(file_, std::ios::binary | std::ios::trunc).put('\0');
  }
  using TolvaPhysicalDrive::internal_io;
  // Stands in for the drive's I/O path. A failing drive answers before the counter moves, and a
  // flush succeeds without touching the file, so `writes` counts the requests passed on to raw_io,
  // reads included. A count of 0 therefore means that no data request got as far as the file.
  int internal_io(InternalIoRequest* request) override {
    if (fail_io) return -5;
    if (request->type == kInternalFlush) return 0;
    ++writes;
    return raw_io(file_.string(), reinterpret_cast<void*>(request->buffer), request->offset,
                  request->length, request->type == kInternalRead);
  }
  // `length` bytes at `offset`, as the file holds them now.
  std::string BytesAt(uint64_t offset, size_t length) const {
    // A new stream on each call sees what raw_io wrote through its own access to the file. The
    // buffer starts as 0x7f, so bytes beyond the end of the file come back as 0x7f and cannot be
    // mistaken for zeroed bytes or for the 'M' marks.
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\x7f');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes;
  }
  // Writes past internal_io on purpose: the marks neither count in `writes` nor depend on
  // `fail_io`. The ASSERT leaves only this helper, so the calling test goes on after a failed
  // fill.
  void Fill(uint64_t offset, size_t length) {
    std::string marks(length, 'M');
    ASSERT_EQ(raw_io(file_.string(), marks.data(), offset, length, false), 0);
  }

  // While set, each internal request fails with -5, flushes too.
  bool fail_io = false;
  int writes = 0;

 private:
  fs::path file_;
};

// The service the operations see: the drive table, the groups, the
// configuration and event database, and counters for what reaches the GPU
// thread.
class TableService : public DriveGroupService {
 public:
  std::map<int32_t, Group>& group_map() override { return groups; }
  // Null for an unknown guid is part of the interface: a configured drive without an object, such
  // as PD9 in the refusal test, takes this path.
  Drive find_drive(const std::string& guid) override {
    auto found = drives.find(guid);
    return found == drives.end() ? nullptr : found->second;
  }
  TolvaConfig& config() override { return *store; }
  TolvaEventDB* event_db() override { return events.get(); }
  DriveGroupContext drive_group_context() override { return context; }
  const uint8_t* ipc_page() const override { return context.ipc_page; }
  // With the initial -1 no group matches, since group ids start at 0.
  bool has_cc_error(int32_t dg_id) override { return dg_id == cc_error_group; }
  void release_hotspares(int32_t dg_id) override { released.push_back(dg_id); }
  void prepare_before_launch(const Drive& drive) override { prepared.push_back(drive->pd_id()); }
  void clear_doorbell_after_stop(const Drive& drive) override { cleared.push_back(drive->pd_id()); }
  void destroy_after_relaunch(int32_t dg_id) override { destroyed.push_back(dg_id); }
  // Keeps the interface's promise for both outcomes: 0 once Save reports the file written,
  // otherwise the configuration is put back from `before` and a negative value returned. The
  // counter moves first, so failed attempts count as saves too.
  int save_config_and_notify(const ConfigSnapshot& before) override {
    ++saves;
    bool written = false;
    store->Save(nullptr, &written);
    if (written) return 0;
    store->Restore(before);
    return -5;
  }
  // As the GPU thread's kick: the groups queued for it are destroyed in the
  // kernel driver after the relaunch.
  void restart_gpu_kernels() override {
    // Runs at once in the calling thread, so the queued groups are gone when the call returns. The
    // ids are copied to `destroyed_in_kernel` before the queue is emptied; without the clear, the
    // next relaunch would destroy the same groups again.
    ++relaunches;
    for (int32_t dg_id : destroyed) ioctl_dg_destroy(context.kernel_channel, dg_id);
    destroyed_in_kernel.insert(destroyed_in_kernel.end(), destroyed.begin(), destroyed.end());
    destroyed.clear();
  }

  std::shared_ptr<DriveLeds> drive_leds() override { return leds; }

  std::map<std::string, Drive> drives;
  std::map<int32_t, Group> groups;
  // Stays null unless a test sets it, which the operations must accept as a machine without an LED
  // manager.
  std::shared_ptr<DriveLeds> leds;
  std::shared_ptr<TolvaConfig> store;
  std::shared_ptr<TolvaEventDB> events;
  DriveGroupContext context;
  int32_t cc_error_group = -1;
  // Logs in call order. `destroyed` is the exception: it is a queue that the next relaunch empties
  // into `destroyed_in_kernel`, so tests check the latter.
  std::vector<int32_t> prepared, cleared, destroyed, destroyed_in_kernel, released;
  int saves = 0;
  int relaunches = 0;
};

// Each test gets its own directory, configuration, event database, IPC page and service, while the
// simulated machine and the kernel channel are shared by the suite. Whatever a test leaves in the
// shared part must be cleared in SetUp or TearDown.
class DriveGroupOperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nvme_drive_test::OpenSuiteMachine("dgops-", &folder_, &channel_); }
  static void TearDownTestSuite() { nvme_drive_test::CloseSuiteMachine(folder_, &channel_); }

  void SetUp() override {
    // The test's name keeps the configuration, the database and the drive files of different tests
    // apart in the suite's folder.
    dir_ = folder_ / testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    // Drives and groups get the same channel, page and clock, so what one side reports in the page
    // is visible to the other.
    drive_context_.kernel_channel = channel_;
    drive_context_.ipc_page = ipc_.data();
    drive_context_.clock = &clock_;
    service_.context.kernel_channel = channel_;
    service_.context.ipc_page = ipc_.data();
    service_.context.clock = &clock_;
    // The page starts zeroed, and a zero here would read as group 0, an id these tests do create.
    ipc::Store<uint16_t>(ipc_.data(), ipc::kReportedDriveGroup, 0xFFFF);
    TolvaConfig::LoadOptions options;
    options.path = (dir_ / "tolva.conf").string();
    options.running_version = "1.0.0-1";
    service_.store = TolvaConfig::Load(options);
    ASSERT_TRUE(service_.store);
    service_.events =
        TolvaEventDB::Open((dir_ / "event.db").string(), (dir_ / "none.json").string());
    ASSERT_TRUE(service_.events);
    // The request log outlives a test because the machine does. Clearing it lets Payloads count
    // only what this test sends.
    sim::Kernel::Instance().ClearControlRequests();
  }
  // Groups are stopped while the clock, the IPC page and the drives they use still exist; the
  // fixture's members are destroyed only afterwards. Faults belong to the shared machine, so one
  // left over would hit the next test.
  void TearDown() override {
    for (auto& [id, group] : service_.groups) group->stop();
    sim::Machine::Current().ClearFaults();
  }

  // `count` created drives with ids from `first`, unconfigured good.
  std::vector<std::shared_ptr<FileFakeDrive>> AddDrives(int count, int first = 0) {
    std::vector<std::shared_ptr<FileFakeDrive>> added;
    for (int id = first; id < first + count; ++id) {
      const std::string guid = "tolva.fake:" + std::to_string(id);
      // The record comes first and the drive object is built from it, as the operations look a
      // drive up by id in the configuration and then by guid in the service. The check on the
      // returned id ensures that a test's drive numbers are the real PD ids.
      int pd_id = service_.store->AddPhysicalDrive(guid, tvapi::PDT_FAKE, 0, id, 20000, 0, 0);
      EXPECT_EQ(pd_id, id);
      // A copy, so records added later cannot invalidate what the constructor reads.
      tvapi::PhysicalDriveConfig config = service_.store->message().pd_map_v3().at(id);
      auto drive = std::make_shared<FileFakeDrive>(drive_context_, config,
                                                   dir_ / ("pd" + std::to_string(id)));
      EXPECT_EQ(drive->state(), tvapi::PDS_UNCONFIGURED_GOOD);
      service_.drives[guid] = drive;
      added.push_back(drive);
    }
    return added;
  }

  // Passes the ids on unchanged, duplicates and order included. Without a reply from the caller, a
  // local one takes the answer and only the status is returned.
  Status Create(std::vector<uint32_t> pd_ids, tvapi::DriveGroupMode mode,
                tvapi::DriveGroupCreateReply* reply = nullptr) {
    tvapi::DriveGroupCreateRequest request;
    for (uint32_t id : pd_ids) request.add_pd_ids(id);
    request.set_mode(mode);
    tvapi::DriveGroupCreateReply local;
    return operations_.DriveGroupCreate(request, reply ? reply : &local);
  }

  // Keeps only the codes that creating a group (20009) and deleting one (20010) leave, so other
  // events in the database do not disturb the comparison.
  std::vector<uint64_t> EventCodes() {
    std::vector<EventRecord> events;
    EXPECT_EQ(service_.events->ListEvents(0, UINT64_MAX, 0, &events), 0);
    std::vector<uint64_t> codes;
    for (const EventRecord& e : events)
      if (e.event_type == 20009 || e.event_type == 20010) codes.push_back(e.event_type);
    return codes;
  }

  // The payloads of the requests of `code` the driver received.
  static std::vector<std::vector<uint8_t>> Payloads(uint32_t code) {
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& r : sim::Kernel::Instance().ControlRequests()) {
      // The size check comes before the copies, which read up to byte 12. Shorter requests and
      // other control codes are passed over.
      if (r.control_code != vnvme::kServiceIrp || r.input.size() < 16) continue;
      uint32_t sub, length;
      std::memcpy(&sub, r.input.data() + 4, 4);
      std::memcpy(&length, r.input.data() + 8, 4);
      // The service request has its code at byte 4, its payload length at byte 8 and the payload
      // from byte 12. A length of 40 thus gives bytes 12 to 51.
      if (sub == code) payloads.emplace_back(r.input.begin() + 12, r.input.begin() + 12 + length);
    }
    return payloads;
  }

  // Static because the suite-level set-up fills them before any fixture object exists.
  static inline fs::path folder_;
  static inline KernelChannel channel_;
  fs::path dir_;
  // A byte array alone guarantees no alignment beyond one byte, while the page is also accessed in
  // wider units, as the 16-bit store in SetUp does.
  alignas(8) std::array<uint8_t, 4096> ipc_{};
  ManualClock clock_;
  DriveContext drive_context_;
  TableService service_;
  // Holds a reference to `service_`, so it is declared after it and destroyed before it.
  DriveGroupOperations operations_{service_};
};

// Follows one successful creation through each place it leaves a trace: drive bytes, drive state,
// kernel request, stored record, counters and events.
TEST_F(DriveGroupOperationsTest, Raid10OfFourIsRecordedStartedAndAnnounced) {
  auto drives = AddDrives(4);
  // Partition tables where the creation wipes them.
  const uint64_t backup = (drives[0]->usable_sectors() + 131064) * 512;
  for (auto& d : drives) {
    d->Fill(0, 8192);
    // Marks three 4 KiB pieces: one before the backup table, the one to be wiped and one after it.
    // The outer two must survive, which catches a wipe at a wrong offset or of a wrong length.
    d->Fill(backup - 4096, 12288);
  }

  tvapi::DriveGroupCreateReply reply;
  Status status = Create({0, 1, 2, 3}, tvapi::DGM_RAID10, &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(reply.dg_id(), 0);
  EXPECT_NE(reply.dg_uuid(), 0u);
  EXPECT_EQ(reply.dg_uuid() & 63, 1u);  // a drive group's uuid type

  // Exactly the first 4 KiB and the 4 KiB at the backup table are zeroed.
  for (auto& d : drives) {
    EXPECT_EQ(d->BytesAt(0, 4096), std::string(4096, '\0'));
    EXPECT_EQ(d->BytesAt(4096, 4096), std::string(4096, 'M'));
    EXPECT_EQ(d->BytesAt(backup - 4096, 4096), std::string(4096, 'M'));
    EXPECT_EQ(d->BytesAt(backup, 4096), std::string(4096, '\0'));
    EXPECT_EQ(d->BytesAt(backup + 4096, 4096), std::string(4096, 'M'));
    EXPECT_EQ(d->state(), tvapi::PDS_ONLINE);
    EXPECT_EQ(d->dg_id(), 0);
  }

  // The kernel driver got the group with one word per member.
  auto creates = Payloads(vnvme::kDgCreate);
  // An ASSERT, because the loop below indexes the first payload.
  ASSERT_EQ(creates.size(), 1u);
  for (size_t i = 0; i < drives.size(); ++i) {
    uint32_t word = 0;
    // The member words start at payload byte 28, four bytes each, so member 3 is at byte 40. The
    // upper 16 bits carry the drive's kernel id, the lower 16 its state.
    std::memcpy(&word, creates[0].data() + 28 + 4 * i, 4);
    EXPECT_EQ(word, static_cast<uint32_t>(drives[i]->kernel_id()) << 16 | tvapi::PDS_ONLINE)
        << "member " << i;
  }

  // The record: members in request order, the size from the smallest member,
  // the flags the group settled (fake drives deallocate: no initialisation).
  const tvapi::DriveGroupConfig& record = service_.store->message().dg_map().at(0);
  EXPECT_EQ(record.uuid(), reply.dg_uuid());
  // The division rounds down per member before multiplying. With 100 usable sectors, each of the
  // four would count 6, giving 24 blocks rather than 25.
  EXPECT_EQ(record.block_num(), 4 * (drives[0]->usable_sectors() / 16));
  EXPECT_EQ(record.flags(), uint32_t{tvapi::DGF_SKIP_HEAD_STRIPE | tvapi::DGF_DIRTY});
  EXPECT_EQ(record.sync_pos(), ~0ull);
  EXPECT_EQ(record.rebuild_speed(), tvapi::RBS_HIGH);
  EXPECT_EQ(record.physical_drives_map().at(3), "tolva.fake:3");
  EXPECT_EQ(service_.store->message().pd_map_v3().at(2).dg_id(), 0);

  // The whole creation costs one save and one relaunch, however many members it has.
  EXPECT_EQ(service_.saves, 1);
  EXPECT_EQ(service_.relaunches, 1);
  EXPECT_EQ(service_.prepared, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(EventCodes(), std::vector<uint64_t>{20009});
  ASSERT_EQ(service_.groups.count(0), 1u);

  // The same drives cannot join a second group.
  status = Create({0, 1}, tvapi::DGM_RAID1);
  EXPECT_EQ(status.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "PD0 guid tolva.fake:0 not in valid state: online");
}

// Each case breaks a rule and expects the exact text, which also fixes the order of the checks.
// Drives are looked up first, then the mode's member count, then the members themselves.
TEST_F(DriveGroupOperationsTest, RefusalsComeInOrderBeforeAnyWrite) {
  auto drives = AddDrives(4);
  // A record without a created drive behind it.
  ASSERT_EQ(service_.store->AddPhysicalDrive("tolva.fake:9", tvapi::PDT_FAKE, 0, 9, 20000, 0, 0),
            9);
  // PD3 is still unconfigured good, so only the hot-spare check can refuse it.
  drives[3]->add_flags(tvapi::PDF_HOTSPARE);
  // Breaks two rules at once: 33 members are over the limit of 32, and PD0 is repeated. The
  // expected text is about the limit, so that check must come before the one for duplicates.
  const std::vector<uint32_t> many(33, 0);

  struct Case {
    std::vector<uint32_t> pd_ids;
    int32_t mode;
    StatusCode code;
    std::string text;
  } cases[] = {
      {{0, 12}, tvapi::DGM_RAID1, StatusCode::kNotFound, "Failed to get PD12 guid"},
      {{0, 9}, tvapi::DGM_RAID1, StatusCode::kNotFound, "PD9 not in physical_drives"},
      {{}, tvapi::DGM_RAID0, StatusCode::kFailedPrecondition, "Invalid number of PDs for RAID0: 0"},
      {{0, 1, 2}, 0, StatusCode::kFailedPrecondition, "Invalid number of PDs for UNKNOWN: 3"},
      {{0, 1, 2},
       tvapi::DGM_RAID10,
       StatusCode::kFailedPrecondition,
       "Invalid number of PDs for RAID10: 3"},
      {{0, 1, 2},
       tvapi::DGM_RAID6,
       StatusCode::kFailedPrecondition,
       "Invalid number of PDs for RAID6: 3"},
      {{0, 1, 0},
       tvapi::DGM_RAID5,
       StatusCode::kFailedPrecondition,
       "PD0 guid tolva.fake:0 is listed more than once"},
      {many, tvapi::DGM_RAID0, StatusCode::kFailedPrecondition,
       "Too many PDs for RAID0: 33, at most 32"},
      {{0, 3},
       tvapi::DGM_RAID1,
       StatusCode::kFailedPrecondition,
       "PD3 guid tolva.fake:3 is hotspare"},
  };
  for (const Case& c : cases) {
    tvapi::DriveGroupCreateRequest request;
    for (uint32_t id : c.pd_ids) request.add_pd_ids(id);
    // The cast lets a case carry 0, which is reported as UNKNOWN.
    request.set_mode(static_cast<tvapi::DriveGroupMode>(c.mode));
    tvapi::DriveGroupCreateReply reply;
    Status status = operations_.DriveGroupCreate(request, &reply);
    EXPECT_EQ(status.code(), c.code) << c.text;
    EXPECT_EQ(status.message(), c.text);
    EXPECT_EQ(reply.dg_uuid(), 0u);
  }
  // No refusal may reach the drives: wiping the partition tables cannot be undone.
  for (auto& d : drives) EXPECT_EQ(d->writes, 0) << "PD" << d->pd_id();
  EXPECT_TRUE(service_.store->message().dg_map().empty());
  EXPECT_EQ(service_.saves, 0);

  // A failed partition-table write refuses the group; nothing is recorded.
  drives[1]->fail_io = true;
  Status status = Create({0, 1}, tvapi::DGM_RAID1);
  EXPECT_EQ(status.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "Failed to clean PD GPT");
  EXPECT_TRUE(service_.store->message().dg_map().empty());
  EXPECT_EQ(drives[0]->state(), tvapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(DriveGroupOperationsTest, KernelRefusalPutsTheDrivesBackAndSavesNothing) {
  auto drives = AddDrives(4);
  // The fault strikes one create request only: the second Create below succeeds without it being
  // cleared.
  sim::Machine::Current().AddFault({vnvme::kFaultApi, "", vnvme::kDgCreate, 31, false, 1});
  Status status = Create({0, 1, 2, 3}, tvapi::DGM_RAID10);
  EXPECT_EQ(status.code(), StatusCode::kUnavailable);
  EXPECT_EQ(status.message(), "Failed to create DG0 in kernel module");
  // The membership is kept twice, in the drive object and in its configuration record, and both
  // must go back to -1, meaning no group.
  for (auto& d : drives) {
    EXPECT_EQ(d->state(), tvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(d->dg_id(), -1);
    EXPECT_EQ(service_.store->message().pd_map_v3().at(d->pd_id()).dg_id(), -1);
  }
  EXPECT_TRUE(service_.store->message().dg_map().empty());
  EXPECT_TRUE(service_.groups.empty());
  // The kernel driver is asked before anything is saved, so a refusal leaves no file to correct
  // and no kernels to relaunch.
  EXPECT_EQ(service_.saves, 0);
  EXPECT_EQ(service_.relaunches, 0);
  EXPECT_TRUE(EventCodes().empty());
  // The staging record the group wrote is inactive again.
  EXPECT_FALSE(ipc::StagingRecordActive(ipc_.data(), 0));

  // The id is free for the next request.
  tvapi::DriveGroupCreateReply reply;
  ASSERT_TRUE(Create({0, 1, 2, 3}, tvapi::DGM_RAID10, &reply).ok());
  EXPECT_EQ(reply.dg_id(), 0);
}

// Ids are handed out from 0 upwards. With groups 0, 2 and 3 left after the deletion, the next
// creation takes the gap at 1.
TEST_F(DriveGroupOperationsTest, FifthGroupIsRefusedAndFreedIdsAreReused) {
  AddDrives(5);
  for (uint32_t pd = 0; pd < 4; ++pd) {
    tvapi::DriveGroupCreateReply reply;
    ASSERT_TRUE(Create({pd}, tvapi::DGM_RAID0, &reply).ok());
    EXPECT_EQ(reply.dg_id(), static_cast<int32_t>(pd));
  }
  Status status = Create({4}, tvapi::DGM_RAID0);
  EXPECT_EQ(status.code(), StatusCode::kResourceExhausted);
  EXPECT_EQ(status.message(), "Only support four DGs currently");

  tvapi::DriveGroupDeleteRequest remove;
  remove.add_dg_ids(1);
  tvapi::DriveGroupDeleteReply removed;
  ASSERT_TRUE(operations_.DriveGroupDelete(remove, &removed).ok());
  tvapi::DriveGroupCreateReply reply;
  ASSERT_TRUE(Create({4}, tvapi::DGM_RAID0, &reply).ok());
  EXPECT_EQ(reply.dg_id(), 1);
}

TEST_F(DriveGroupOperationsTest, DeleteTakesEmptyGroupsAndReportsTheRest) {
  auto drives = AddDrives(4);
  ASSERT_TRUE(Create({0, 1}, tvapi::DGM_RAID1).ok());
  ASSERT_TRUE(Create({2, 3}, tvapi::DGM_RAID1).ok());
  // Group 1 holds a virtual drive.
  TolvaDriveGroup& busy = *service_.groups.at(1);
  tvapi::VirtualDriveConfig vd;
  vd.set_dg_id(1);
  // The first block not yet in use, so the virtual drive fits behind whatever the group already
  // occupies.
  vd.set_block_offset(busy.used_block_num());
  vd.set_block_num(16);
  vd.set_nqn("nqn.test:vd");
  vd.set_model("m");
  vd.set_serial("s");
  vd.set_fw_rev("f");
  ASSERT_NE(busy.create_vd(vd), nullptr);
  // Baselines, because the two creations above have already saved and relaunched.
  const int saves = service_.saves;
  const int relaunches = service_.relaunches;

  // Nothing to delete: nothing saved, no relaunch.
  tvapi::DriveGroupDeleteRequest none;
  none.add_dg_ids(1);
  tvapi::DriveGroupDeleteReply refused;
  // The call itself succeeds even when no group could be deleted; refusals are reported per group
  // in the reply. Their codes are the gRPC numbers, 9 for a failed precondition and 5 for not
  // found.
  ASSERT_TRUE(operations_.DriveGroupDelete(none, &refused).ok());
  ASSERT_EQ(refused.failed_dgs_size(), 1);
  EXPECT_EQ(refused.failed_dgs(0).code(), 9u);
  EXPECT_EQ(refused.failed_dgs(0).error_message(), "DG1 still has 1VD(s)");
  EXPECT_EQ(service_.saves, saves);
  EXPECT_EQ(service_.relaunches, relaunches);

  tvapi::DriveGroupDeleteRequest request;
  request.add_dg_ids(0);
  request.add_dg_ids(7);
  tvapi::DriveGroupDeleteReply reply;
  ASSERT_TRUE(operations_.DriveGroupDelete(request, &reply).ok());
  ASSERT_EQ(reply.failed_dgs_size(), 1);
  EXPECT_EQ(reply.failed_dgs(0).id(), 7u);
  EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG7 not found");
  // One save and one relaunch for the request, although one of its two ids failed: an unknown id
  // does not hold back the others.
  EXPECT_EQ(service_.saves, saves + 1);
  EXPECT_EQ(service_.relaunches, relaunches + 1);
  EXPECT_EQ(service_.released, std::vector<int32_t>{0});
  EXPECT_EQ(service_.destroyed_in_kernel, std::vector<int32_t>{0});
  EXPECT_EQ(Payloads(vnvme::kDgDestroy).size(), 1u);
  EXPECT_EQ(service_.cleared, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(service_.groups.count(0), 0u);
  EXPECT_EQ(service_.store->message().dg_map().count(0), 0u);
  for (int i : {0, 1}) {
    EXPECT_EQ(drives[i]->state(), tvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(service_.store->message().pd_map_v3().at(i).dg_id(), -1);
  }
  EXPECT_EQ(EventCodes(), (std::vector<uint64_t>{20009, 20009, 20010}));
  // Takes the virtual drive away before TearDown stops the group.
  busy.delete_vd(0);
}

TEST_F(DriveGroupOperationsTest, ListingAndDescription) {
  auto drives = AddDrives(6);
  ASSERT_TRUE(Create({0, 1, 2}, tvapi::DGM_RAID5).ok());
  ASSERT_TRUE(Create({3}, tvapi::DGM_RAID0).ok());
  // Named in descending order, so a listing that sorted the members would show.
  ASSERT_TRUE(Create({5, 4}, tvapi::DGM_RAID1).ok());
  service_.cc_error_group = 2;
  // Sets the check byte in the live record of group 2 alone, which must make `cc_running` true
  // there and leave it false for group 0.
  ipc_[ipc::kLiveRecords + 2 * ipc::kRecordSize + ipc::kRecordCheckByte] = 1;

  tvapi::DriveGroupListIDReply ids;
  ASSERT_TRUE(operations_.DriveGroupListID({}, &ids).ok());
  EXPECT_EQ(std::vector<uint32_t>(ids.dg_ids().begin(), ids.dg_ids().end()),
            (std::vector<uint32_t>{0, 1, 2}));

  // Chosen ids come in id order, each once; an unknown id lists nothing.
  tvapi::DriveGroupListRequest chosen;
  for (int32_t id : {2, 0, 2}) chosen.add_dg_ids(id);
  tvapi::DriveGroupListReply listed;
  ASSERT_TRUE(operations_.DriveGroupList(chosen, &listed).ok());
  ASSERT_EQ(listed.drive_groups_size(), 2);
  EXPECT_EQ(listed.drive_groups(0).dg_id(), 0);
  const tvapi::DriveGroupAbstract& mirror = listed.drive_groups(1);
  EXPECT_EQ(mirror.dg_id(), 2);
  EXPECT_EQ(std::vector<int32_t>(mirror.pd_ids().begin(), mirror.pd_ids().end()),
            (std::vector<int32_t>{5, 4}));
  EXPECT_EQ(mirror.mode(), tvapi::DGM_RAID1);
  EXPECT_EQ(mirror.state(), tvapi::DGS_OPTIMAL);
  EXPECT_EQ(mirror.rebuilding_dg_id(), -1);
  EXPECT_TRUE(mirror.cc_running());
  EXPECT_TRUE(mirror.cc_error());
  // The position counts eight units per block: 1000 blocks would end at 8000.
  EXPECT_EQ(mirror.sync_end_pos(), mirror.block_num() * 8);
  EXPECT_EQ(mirror.free_block_num() + mirror.used_block_num(), mirror.block_num());
  EXPECT_FALSE(listed.drive_groups(0).cc_running());

  // The list is now 2, 0, 2, 9. One unknown id refuses the whole request, and the reply stays
  // empty although groups 0 and 2 exist.
  chosen.add_dg_ids(9);
  tvapi::DriveGroupListReply none;
  Status status = operations_.DriveGroupList(chosen, &none);
  EXPECT_EQ(status.code(), StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "DG9 not found");
  EXPECT_EQ(none.drive_groups_size(), 0);
  // With `all` set the id list is ignored, the unknown 9 included.
  chosen.set_all(true);
  ASSERT_TRUE(operations_.DriveGroupList(chosen, &none).ok());
  EXPECT_EQ(none.drive_groups_size(), 3);
  tvapi::DriveGroupListReply empty;
  // Neither ids nor `all` means no groups, not every group.
  ASSERT_TRUE(operations_.DriveGroupList({}, &empty).ok());
  EXPECT_EQ(empty.drive_groups_size(), 0);

  tvapi::DriveGroupDescribeRequest describe;
  describe.set_dg_id(0);
  tvapi::DriveGroupDescribeReply described;
  ASSERT_TRUE(operations_.DriveGroupDescribe(describe, &described).ok());
  const tvapi::DriveGroupInfo& info = described.drive_group();
  EXPECT_EQ(info.mode(), tvapi::DGM_RAID5);
  EXPECT_EQ(info.pd_ids_size(), 3);
  EXPECT_EQ(info.block_num(), listed.drive_groups(0).block_num());
  EXPECT_EQ(info.uuid(), service_.store->message().dg_map().at(0).uuid());
  ASSERT_EQ(info.attrs_size(), 1);
  EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
  EXPECT_FALSE(info.is_rescue_mode_enabled());
  describe.set_dg_id(3);
  status = operations_.DriveGroupDescribe(describe, &described);
  EXPECT_EQ(status.code(), StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "DG3 not found");
}

TEST_F(DriveGroupOperationsTest, FailedGroupTakesRescueModeOnceAndIsForcedOnline) {
  AddDrives(2);
  ASSERT_TRUE(Create({0, 1}, tvapi::DGM_RAID1).ok());
  TolvaDriveGroup& group = *service_.groups.at(0);
  // Returns the status alone, so that each step below can be checked against its code and text.
  auto edit = [&](const std::string& attr, const std::string& val) {
    tvapi::DriveGroupEditRequest request;
    request.set_dg_id(0);
    request.set_attr(attr);
    request.set_val(val);
    tvapi::DriveGroupEditReply reply;
    return operations_.DriveGroupEdit(request, &reply);
  };
  // What a group that lost too many members carries.
  group.add_flags(tvapi::DGF_INCONSISTENT);
  const int saves = service_.saves;
  const int relaunches = service_.relaunches;

  Status status = edit("rescue_mode", "on");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(group.flags() & tvapi::DGF_RESCUE);
  // The flag must be in the stored record as well as in the running group, or a restart would lose
  // it.
  EXPECT_TRUE(service_.store->message().dg_map().at(0).flags() & tvapi::DGF_RESCUE);
  EXPECT_EQ(service_.relaunches, relaunches + 1);
  status = edit("rescue_mode", "on");
  EXPECT_EQ(status.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "DG0 is already in rescue mode");

  status = edit("marker", "forced_online");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(service_.store->message().dg_map().at(0).flags() & tvapi::DGF_INCONSISTENT);
  // Two relaunches for three edits so far: the refused second rescue request caused none.
  EXPECT_EQ(service_.relaunches, relaunches + 2);
  EXPECT_EQ(service_.saves, saves + 2);
  status = edit("marker", "forced_online");
  EXPECT_EQ(status.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "DG0 is not in failed state");
  // Unchanged, so the refused edit did not write the configuration.
  EXPECT_EQ(service_.saves, saves + 2);
}

}  // namespace
}  // namespace tolva

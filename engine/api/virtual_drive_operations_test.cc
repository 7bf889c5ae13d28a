// Virtual-drive creation, deletion, editing and listing through the control
// API on a real loopback server, over an active service on a simulated
// machine: drive groups of fake drives registered with the virtual NVMe
// controller driver, whose started virtual drives become the machine's disks.
// The stripe-cache pairing never reaches a mapping program here: this
// platform has none.

#include "engine/api/virtual_drive_operations.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include "engine/api/private_service.h"
#include "engine/api/public_service.h"
#include "engine/api/service_views.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/pending_disk_actions.h"
#include "engine/host/service_gate.h"
#include "engine/host/service_gpu_model.h"
#include "engine/host/test_service.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/service_request_test_util.h"
#include "engine/raid/block_drives.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/drive_group_geometry.h"
#include "engine/raid/metadata_region.h"
#include "engine/raid/platform_virtual_drive_os.h"
#include "engine/raid/test_fake_drives.h"
#include "proto/control_server.h"
#include "sim/machine/machine.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"

namespace tolva {
namespace {

using Bytes = std::vector<uint8_t>;

// Drive events go nowhere: these tests look at virtual drives.
class NoReporter : public DriveReporter {
 public:
  void record_event(uint64_t, const std::map<std::string, std::string>&) override {}
  void mark_pd_changed() override {}
};

// A member with its write cache on whose cache flushes and doorbell clearing go into one
// list, in the order they happen.
class RecordingDrive : public FakeDrive {
 public:
  // The drive borrows the mutex and the list, so both must outlive it. The one test that uses it
  // declares them before the members for that reason.
  RecordingDrive(const DriveContext& context, const tvapi::PhysicalDriveConfig& config,
                 std::mutex* mu, std::vector<std::string>* steps)
      : FakeDrive(context, config), mu_(mu), steps_(steps) {}
  using FakeDrive::internal_io;
  int get_vwc(bool* enabled) override {
    *enabled = true;
    return 0;
  }
  // A flush is noted and every other request is answered with success without reaching FakeDrive,
  // so the list stays free of reads and writes. The using-declaration above keeps the base's other
  // internal_io overloads visible, which this override would otherwise hide.
  int internal_io(InternalIoRequest* request) override {
    if (request->type == kInternalFlush) Record("flush");
    return 0;
  }
  void clear_doorbell() override { Record("clear"); }

 private:
  // Flushes of several members run at the same time, so the shared list is appended to under the
  // mutex. An entry reads like "flush PD0", which lets a test tell the members apart.
  void Record(const std::string& what) {
    std::lock_guard lock(*mu_);
    steps_->push_back(what + " PD" + std::to_string(pd_id()));
  }
  std::mutex* mu_;
  std::vector<std::string>* steps_;
};

// Tests drive the engine through the gRPC stubs and then look behind it: at the configuration, the
// live groups in the service, the requests the kernel driver received and the devices of the
// simulated machine. Whatever touches the service's own state directly from a test has to respect
// the gate mutex, because server threads use the same state.
class VirtualDriveApiTest : public testing::Test {
 protected:
  // The service is initialised before the server is started, so no call can arrive at a service
  // that is not ready. The two contexts are filled here once and then shared by the drives and
  // groups AddGroup() makes, which talk to the same simulated kernel and the same IPC page.
  void SetUp() override {
    ASSERT_EQ(service_->Init(), 0);
    drive_context_.kernel_channel = machine_.kernel();
    drive_context_.ipc_page = ipc_.data();
    drive_context_.reporter = reporter_;
    drive_context_.clock = &clock_;
    group_context_.kernel_channel = machine_.kernel();
    group_context_.ipc_page = ipc_.data();
    group_context_.reporter = reporter_;
    group_context_.os = std::make_shared<PlatformVirtualDriveOs>();
    group_context_.clock = &clock_;
    server_ = tvapi::StartControlServer(0, &facade_, &private_facade_, &async_base_);
    ASSERT_TRUE(server_.server);
    auto channel = grpc::CreateChannel(server_.address, grpc::InsecureChannelCredentials());
    stub_ = tvapi::TolvaAPIPublic::NewStub(channel);
    private_stub_ = tvapi::TolvaAPIPrivate::NewStub(channel);
    sim::Kernel::Instance().ClearControlRequests();
    // The highest event id already stored marks where this test begins. If ids up to 40 are there,
    // events_before_ is 40 and Events() counts from 41 on, so creations recorded by an earlier
    // test do not disturb the counts.
    for (const EventRecord& e : AllEvents()) events_before_ = std::max(events_before_, e.id);
  }
  // The server goes first so that no call is still using a drive while it is stopped. Virtual
  // drives are stopped before the group that holds them, under the gate mutex, and the mutex is
  // released again before the service itself stops.
  void TearDown() override {
    server_.server->Shutdown();
    {
      std::lock_guard lock(views_.gate().mutex());
      for (auto& [id, group] : views_.group_map()) {
        for (auto& [vd_id, vd] : group->virtual_drives()) vd.stop();
        group->stop();
      }
    }
    service_->Stop();
  }

  // A started drive group `dg` of `count` fake drives, with its record in
  // the configuration.
  TolvaDriveGroup& AddGroup(int32_t dg, int32_t mode, int count, uint64_t blocks = 3000) {
    // The group map is shared with the server threads, so building and entering the group happens
    // under the gate mutex. Callers must therefore not hold that mutex themselves.
    std::lock_guard lock(views_.gate().mutex());
    std::vector<TolvaDriveGroup::Drive> members =
        MakeFakeDrives(drive_context_, count, dg, next_pd_);
    // Moving on by `count` gives the next group its own drives: after a group of four and one of
    // two, next_pd_ stands at 6.
    next_pd_ += count;
    auto group = TolvaDriveGroup::create(group_context_, dg, mode, blocks, members, 0, 100 + dg,
                                         kNoSyncPosition, 0, tvapi::RBS_HIGH);
    EXPECT_TRUE(group);
    EXPECT_EQ(group->start(), 0);
    // The live group and its configuration record are two separate things, and the tests need
    // both: creation adds its virtual drive to each. The record is written straight into the
    // message, which leaves config_epoch alone, so a later difference in Epoch() counts saves made
    // by the operations.
    tvapi::DriveGroupConfig& record = (*config().message().mutable_dg_map())[dg];
    record.set_dg_id(dg);
    record.set_mode(static_cast<tvapi::DriveGroupMode>(mode));
    record.set_block_num(blocks);
    // The map's shared pointer keeps the group alive, so the returned reference is good for as
    // long as the entry stays in the map.
    views_.group_map()[dg] = group;
    return *group;
  }

  TolvaConfig& config() { return *machine_.config(); }
  // Tests compare this before and after a call to count saves: one more after a creation, the same
  // after a refusal, three more after three deletions.
  uint64_t Epoch() { return config().message().config_epoch(); }

  // The status is handed back unchecked so that refusals can be examined too. Use CreateOk() where
  // success is expected.
  grpc::Status Create(int32_t dg, uint64_t size, tvapi::VirtualDriveCreateReply* reply,
                      bool all_size = false) {
    grpc::ClientContext context;
    tvapi::VirtualDriveCreateRequest request;
    request.set_dg_id(dg);
    request.set_size(size);
    request.set_all_size(all_size);
    return stub_->VirtualDriveCreate(&context, request, reply);
  }
  // A failure is recorded but does not end the test, since a function that returns a value cannot
  // use ASSERT. The id returned is then the default 0 of an unfilled reply, which looks like a
  // real first drive.
  int32_t CreateOk(int32_t dg, uint64_t size) {
    tvapi::VirtualDriveCreateReply reply;
    grpc::Status status = Create(dg, size, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.vd_id();
  }
  // The ids go out in the order given, duplicates included. That order matters, because the
  // operation works through them one by one against the drives left at that moment.
  grpc::Status Delete(uint32_t dg, const std::vector<uint32_t>& ids,
                      tvapi::VirtualDriveDeleteReply* reply, bool force = false) {
    grpc::ClientContext context;
    tvapi::VirtualDriveDeleteRequest request;
    request.set_dg_id(dg);
    for (uint32_t id : ids) request.add_vd_ids(id);
    request.set_force(force);
    return stub_->VirtualDriveDelete(&context, request, reply);
  }
  grpc::Status Edit(int32_t dg, int32_t vd, const std::string& attr, const std::string& value) {
    grpc::ClientContext context;
    tvapi::VirtualDriveEditRequest request;
    request.set_dg_id(dg);
    request.set_vd_id(vd);
    request.set_attr(attr);
    request.set_value(value);
    tvapi::VirtualDriveEditReply reply;
    return stub_->VirtualDriveEdit(&context, request, &reply);
  }
  tvapi::VirtualDriveInfo Describe(int32_t dg, int32_t vd) {
    grpc::ClientContext context;
    tvapi::VirtualDriveDescribeRequest request;
    request.set_dg_id(dg);
    request.set_vd_id(vd);
    tvapi::VirtualDriveDescribeReply reply;
    grpc::Status status = stub_->VirtualDriveDescribe(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.virtual_drive();
  }

  // The event database outlives one test's machine.
  std::vector<EventRecord> AllEvents() {
    std::vector<EventRecord> events;
    EXPECT_EQ(views_.event_db()->ListEvents(0, std::numeric_limits<int64_t>::max(), 0, &events), 0);
    return events;
  }

  // The events of `code` this test recorded, as (dg_id, vd_id) texts.
  std::vector<std::string> Events(int32_t code) {
    // The id and the code are tested before the keys are read, because at() throws on an event
    // without dg_id or vd_id. Ask only for codes whose events carry both. A deletion of VD2 in DG0
    // shows up as "0/2".
    std::vector<std::string> found;
    for (const EventRecord& e : AllEvents()) {
      if (e.id > events_before_ && e.event_type == code)
        found.push_back(e.keys.at("dg_id") + "/" + e.keys.at("vd_id"));
    }
    return found;
  }

  // Cuts a fixed-width field out of a request, padding included. Nothing is checked against the
  // record's end, so the caller asserts the record's size first.
  static std::string Text(const Bytes& record, size_t offset, size_t size) {
    return std::string(record.begin() + offset, record.begin() + offset + size);
  }
  // The storage changes made to the disk `instance_id`, in order.
  static std::vector<std::string> StorageSteps(const std::string& instance_id) {
    // A machine that has recorded no storage change yet has no such list in its state; the empty
    // array given as default turns that into an empty result.
    std::vector<std::string> steps;
    for (const auto& e :
         sim::Machine::Current().State()->value("storage_steps", nlohmann::json::array())) {
      if (e.value("target", "") == instance_id) steps.push_back(e.value("step", ""));
    }
    return steps;
  }
  // The instance id of the disk that presented `nqn`.
  static std::string DiskInstanceId(const std::string& nqn) {
    // Whether the disk is still present is deliberately not asked: a removed disk stays in the
    // device list, and the deletion test looks up the steps made on it before it went. The result
    // is empty when no disk ever carried the NQN.
    std::string id;
    for (const sim::Device& d : sim::Machine::Current().Devices()) {
      if (d.kind == "disk" && d.properties.value("Nqn", "") == nqn) id = d.instance_id;
    }
    return id;
  }
  // The attributes last set on the disk that presented `nqn`.
 public:
  // Whether the machine shows a disk for `nqn`.
  static bool DiskPresent(const std::string& nqn) {
    // Unlike DiskInstanceId(), this demands `present`, so a disk that has been taken away counts
    // as gone. It is public because the restart tests, which use another fixture, call it as well.
    for (const sim::Device& d : sim::Machine::Current().Devices()) {
      if (d.present && d.kind == "disk" && d.properties.value("Nqn", "") == nqn) return true;
    }
    return false;
  }

 protected:
  ManualClock clock_;
  TestServiceMachine machine_;
  // Members are built in the order they are declared, and the ones below depend on those above:
  // the service needs the machine and the clock, the views and both facades need the service.
  // Moving one up would use an object that does not exist yet. Destruction runs the other way
  // round.
  std::shared_ptr<TolvaService> service_ = machine_.NewService(&clock_);
  ServiceViews views_{*service_};
  TolvaPublicService facade_{service_};
  TolvaPrivateAPIService private_facade_{service_};
  tvapi::AsyncApiCallbackService async_base_;
  tvapi::ControlServer server_;
  std::unique_ptr<tvapi::TolvaAPIPublic::Stub> stub_;
  std::unique_ptr<tvapi::TolvaAPIPrivate::Stub> private_stub_;
  // One page that drives and groups share through their contexts. It starts zeroed and is aligned
  // to 8 bytes.
  alignas(8) std::array<uint8_t, 4096> ipc_{};
  std::shared_ptr<NoReporter> reporter_ = std::make_shared<NoReporter>();
  DriveContext drive_context_;
  DriveGroupContext group_context_;
  int next_pd_ = 0;
  uint64_t events_before_ = 0;
};

TEST_F(VirtualDriveApiTest, CreateAlignsRegistersSavesAndAnnounces) {
  AddGroup(0, tvapi::DGM_RAID5, 4);
  const uint64_t epoch = Epoch();
  CapturedLog log;
  tvapi::VirtualDriveCreateReply reply;
  // One byte is rounded up to a whole stripe. A RAID5 group of four has three data members, so a
  // stripe is 3 x 4096 = 12288 bytes, which is the size in the log line and the 3 blocks in the
  // record and in the driver's request.
  ASSERT_TRUE(Create(0, 1, &reply).ok());
  EXPECT_EQ(reply.vd_id(), 0);
  EXPECT_NE(reply.vd_uuid(), 0u);
  EXPECT_NE(log.Text().find("Align VD size from 1 bytes to 12288 bytes"), std::string::npos);

  // The record: saved once, with the identity the kernel receives.
  EXPECT_EQ(Epoch(), epoch + 1);
  const tvapi::VirtualDriveConfig& record =
      config().message().dg_map().at(0).virtual_drives_map().at(0);
  EXPECT_EQ(record.uuid(), reply.vd_uuid());
  EXPECT_EQ(record.block_num(), 3u);
  EXPECT_EQ(record.block_offset(), 0u);
  // "No cache" is -1 and not 0, because 0 is a real key: VirtualDriveKey(0, 0) gives 0 for
  // DG0/VD0.
  EXPECT_EQ(record.cache_dg_vd_id(), -1);
  ASSERT_EQ(record.serial().size(), 16u);
  EXPECT_EQ(record.serial().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The NQN ends in the drive's own serial, which makes it unique to the drive. The tests rely on
  // this when they use the NQN to find a drive's disk among the machine's devices.
  EXPECT_EQ(record.nqn(), std::string(kVirtualDriveNqnPrefix) + "SER0001" + record.serial());

  Bytes sent = service_request_test::LastPayload(IOCTL_VD_CREATE);
  ASSERT_EQ(sent.size(), 392u);
  uint64_t blocks;
  // The payload is a plain byte vector, so the 64-bit block count at offset 8 is copied out
  // instead of being read through a cast pointer.
  std::memcpy(&blocks, sent.data() + 8, 8);
  EXPECT_EQ(blocks, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 68)), record.nqn());
  // The three text fields follow each other and are filled up with spaces, not zeros: 7 characters
  // + 33 spaces make 40 bytes at 291, 16 + 4 make 20 at 331, and 4 + 4 make 8 at 351. The NQN
  // before them is different: it ends at a zero byte.
  EXPECT_EQ(Text(sent, 291, 40), "SER0001" + std::string(33, ' '));
  EXPECT_EQ(Text(sent, 331, 20), record.serial() + std::string(4, ' '));
  EXPECT_EQ(Text(sent, 351, 8), "0.01    ");

  // The disk appears, under the interface name by which disk arrivals are
  // told to be the engine's own virtual drives.
  EXPECT_TRUE(DiskPresent(record.nqn()));
  std::string instance_id, link;
  for (const sim::Device& d : sim::Machine::Current().Devices()) {
    if (d.properties.value("Nqn", "") != record.nqn()) continue;
    instance_id = d.instance_id;
    for (const auto& i : d.interfaces) link = i.symbolic_link;
  }
  // rfind() with start position 0 can match at the very beginning only, so this asks whether the
  // link starts with the prefix. The rest of the link varies and is left open.
  EXPECT_EQ(link.rfind("\\\\?\\scsi#disk&ven_tolva&prod_virtual_drive#", 0), 0u) << link;
  EXPECT_EQ(Describe(0, 0).dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);

  // Its first arrival turns the write cache on, and only that: the public
  // create never cleans; a later arrival finds nothing left to do.
  EXPECT_TRUE(PeekPendingDiskActions(0, 0).write_back);
  EXPECT_FALSE(PeekPendingDiskActions(0, 0).clean);
  // The arrival handler is called by hand with the disk's link. The first call carries out the
  // pending action and drops it, and the second finds none, so a single "write-cache on" step
  // remains.
  service_->handle_disk_added(link);
  service_->handle_disk_added(link);
  EXPECT_EQ(StorageSteps(instance_id), std::vector<std::string>{"write-cache on"});
  EXPECT_FALSE(PeekPendingDiskActions(0, 0).write_back);
  EXPECT_EQ(Events(30002), std::vector<std::string>{"0/0"});
}

TEST_F(VirtualDriveApiTest, SizesAlignToWholeStripesOfEachMode) {
  AddGroup(0, tvapi::DGM_RAID5, 4);
  AddGroup(1, tvapi::DGM_RAID1, 2);
  AddGroup(2, tvapi::DGM_RAID6, 4);
  AddGroup(3, tvapi::DGM_RAID10, 4);
  // Sizes go up to the next whole stripe, which is one 4096-byte block per data member. In DG0,
  // 12288 bytes are exactly one stripe and stay at 3 blocks, while 12289 need a second stripe and
  // become 6. In DG2 with two data members the same step lies between 8192 bytes, 2 blocks, and
  // 8193 bytes, 4 blocks.
  struct Case {
    int32_t dg;
    uint64_t bytes;
    uint64_t blocks;
  } cases[] = {
      {0, 1, 3},     {0, 12288, 3}, {0, 12289, 6},  // three data members
      {1, 1, 1},     {1, 4097, 2},                  // one
      {2, 8192, 2},  {2, 8193, 4},                  // two
      {3, 16383, 4}, {3, 16385, 8},                 // four
  };
  for (const Case& c : cases) {
    int32_t vd = CreateOk(c.dg, c.bytes);
    EXPECT_EQ(Describe(c.dg, vd).block_num(), c.blocks) << "DG" << c.dg << " " << c.bytes;
  }
}

TEST_F(VirtualDriveApiTest, RefusalsChangeNothing) {
  TolvaDriveGroup& group = AddGroup(0, tvapi::DGM_RAID5, 4, 3000);
  const uint64_t free_bytes = group.free_block_num() * 4096;
  // Seven drives leave one place below the limit of eight, so the refusals that follow come from
  // the size asked for and not from the number of drives.
  for (int i = 0; i < 7; ++i) CreateOk(0, 12288);
  const uint64_t left = group.free_block_num() * 4096;  // 21 blocks used
  const uint64_t epoch = Epoch();
  struct Case {
    int32_t dg;
    uint64_t size;
    bool all_size;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {3, 1, false, grpc::StatusCode::NOT_FOUND, "DG3 not found"},
      {0, 0, false, grpc::StatusCode::RESOURCE_EXHAUSTED, "DG0: No enough size, free = 0"},
      {0, left + 1, false, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "DG0: No enough size, free = " + std::to_string(left) +
           ", need = " + std::to_string(left + 1)},
      // A size that would wrap when rounded up is no small drive.
      {0, ~0ull, false, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "DG0: No enough size, free = " + std::to_string(left) + ", need = " + std::to_string(~0ull)},
  };
  // The largest 64-bit size is the case to watch: adding 12287 to it in order to round up wraps
  // around to 12286, which is less than one stripe. The size has to be compared with the free
  // space before it is rounded, and the message then names it unrounded.
  for (const Case& c : cases) {
    tvapi::VirtualDriveCreateReply reply;
    grpc::Status status = Create(c.dg, c.size, &reply, c.all_size);
    EXPECT_EQ(status.error_code(), c.code) << c.text;
    EXPECT_EQ(status.error_message(), c.text);
  }
  // A refusal must leave no trace in three places: nothing saved, no drive in the live group, no
  // record in the configuration.
  EXPECT_EQ(Epoch(), epoch);
  EXPECT_EQ(group.virtual_drives().size(), 7u);
  EXPECT_EQ(config().message().dg_map().at(0).virtual_drives_map().size(), 7u);
  EXPECT_LT(left, free_bytes);

  // The rest exactly is accepted; then the group is full twice over.
  EXPECT_EQ(CreateOk(0, left), 7);
  // With eight drives and no space left, both limits are exceeded. The answer names the number of
  // drives, which shows that this is checked before the space.
  tvapi::VirtualDriveCreateReply reply;
  grpc::Status status = Create(0, 1, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "DG0: Exceed max VD number 8");
  EXPECT_EQ(Events(30002).size(), 8u);
}

TEST_F(VirtualDriveApiTest, TheWholeFreeSpaceIsTakenUnaligned) {
  // 1001 blocks are 333 stripes of 3 and 2 blocks over. Rounding up would ask for 1002, more than
  // there is, and rounding down would leave 2 blocks unusable, so a request for the whole space
  // skips the alignment.
  TolvaDriveGroup& group = AddGroup(0, tvapi::DGM_RAID5, 4, 1001);
  tvapi::VirtualDriveCreateReply reply;
  // The size is 0 here, which is refused when all_size is not set. With all_size set, the free
  // space decides.
  ASSERT_TRUE(Create(0, 0, &reply, /*all_size=*/true).ok());
  EXPECT_EQ(Describe(0, reply.vd_id()).block_num(), 1001u);
  ASSERT_EQ(group.free_block_num(), 0u);
  grpc::Status status = Create(0, 0, &reply, /*all_size=*/true);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "DG0: No enough size, free = 0");
}

TEST_F(VirtualDriveApiTest, ExtendedCreateCleansOnlyItsOwnDisk) {
  AddGroup(0, tvapi::DGM_RAID5, 4);
  AddGroup(1, tvapi::DGM_RAID1, 2);
  std::vector<tvapi::ExtendedVirtualDriveCreateReply> replies(2);
  // Both groups get a drive with id 0, and both are to be cleaned. If the pending actions were
  // kept by drive id alone, the arrival of one disk would also clean or clear the other. Replies
  // are stored by group number, so the reversed order of creation does not matter.
  for (int32_t dg : {1, 0}) {
    grpc::ClientContext context;
    tvapi::ExtendedVirtualDriveCreateRequest request;
    request.set_dg_id(dg);
    request.set_size(4096);
    request.set_force_clean(true);
    ASSERT_TRUE(private_stub_->ExtendedVirtualDriveCreate(&context, request, &replies[dg]).ok());
    EXPECT_EQ(replies[dg].vd_id(), 0);
    EXPECT_EQ(replies[dg].vd_uuid(),
              config().message().dg_map().at(dg).virtual_drives_map().at(0).uuid());
  }
  // The arrival of DG1's disk cleans that disk alone; DG0's stays pending.
  const std::string nqn = config().message().dg_map().at(1).virtual_drives_map().at(0).nqn();
  std::string link;
  for (const sim::Device& d : sim::Machine::Current().Devices()) {
    if (d.properties.value("Nqn", "") == nqn) link = d.interfaces.at(0).symbolic_link;
  }
  service_->handle_disk_added(link);
  // The layout is deleted before the write cache is turned on, and the comparison is sensitive to
  // that order.
  EXPECT_EQ(StorageSteps(DiskInstanceId(nqn)),
            (std::vector<std::string>{"layout deleted", "write-cache on"}));
  const std::string other = config().message().dg_map().at(0).virtual_drives_map().at(0).nqn();
  EXPECT_TRUE(StorageSteps(DiskInstanceId(other)).empty());
  EXPECT_TRUE(PeekPendingDiskActions(0, 0).clean);
  EXPECT_TRUE(PeekPendingDiskActions(0, 0).write_back);
  EXPECT_FALSE(PeekPendingDiskActions(1, 0).clean);
}

TEST_F(VirtualDriveApiTest, AnyArrivalKeepsTheDisksOfReadOnlyGroupsReadOnly) {
  // DG0 read-only, DG1 in rescue, DG2 as usual; every drive waits for its first arrival.
  TolvaDriveGroup& readonly = AddGroup(0, tvapi::DGM_RAID5, 4);
  TolvaDriveGroup& rescue = AddGroup(1, tvapi::DGM_RAID1, 2);
  AddGroup(2, tvapi::DGM_RAID0, 2);
  // DG0 gets two drives so that the test can tell "the disk that arrived" from "every disk of a
  // read-only group". The flags are set only after the drives exist, so their creation runs on
  // ordinary groups.
  CreateOk(0, 12288);
  CreateOk(0, 12288);
  CreateOk(1, 4096);
  CreateOk(2, 8192);
  {
    std::lock_guard lock(views_.gate().mutex());
    readonly.add_flags(tvapi::DGF_READONLY);
    rescue.add_flags(tvapi::DGF_RESCUE);
  }
  auto nqn = [&](int32_t dg, int32_t vd) {
    return config().message().dg_map().at(dg).virtual_drives_map().at(vd).nqn();
  };
  // Gives an empty link when no device carries the NQN.
  auto link = [&](int32_t dg, int32_t vd) {
    for (const sim::Device& d : sim::Machine::Current().Devices()) {
      if (d.properties.value("Nqn", "") == nqn(dg, vd)) return d.interfaces.at(0).symbolic_link;
    }
    return std::string();
  };
  using Steps = std::vector<std::string>;
  const struct {
    int32_t arrived_dg;
    Steps dg0, dg1, dg2;  // the steps of DG0's drives, DG1/VD0 and DG2/VD0 so far
  } arrivals[] = {
      {2, {"read-only"}, {"read-only"}, {"write-cache on"}},
      {0, {"read-only", "read-only"}, {"read-only", "read-only"}, {"write-cache on"}},
  };
  // Each arrival, of whatever disk, sets the disks of DG0 and DG1 read-only again. After DG2's
  // disk arrives they have one such step, though none of their own disks has arrived; after DG0's
  // they have two, VD1 of DG0 included. DG2's drive has done its first-arrival action in the first
  // round and gains nothing in the second.
  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.arrived_dg);
    service_->handle_disk_added(link(a.arrived_dg, 0));
    EXPECT_EQ(StorageSteps(DiskInstanceId(nqn(0, 0))), a.dg0);
    EXPECT_EQ(StorageSteps(DiskInstanceId(nqn(0, 1))), a.dg0);
    EXPECT_EQ(StorageSteps(DiskInstanceId(nqn(1, 0))), a.dg1);
    EXPECT_EQ(StorageSteps(DiskInstanceId(nqn(2, 0))), a.dg2);
  }
  // The read-only groups' first-arrival actions are still to come.
  std::lock_guard lock(views_.gate().mutex());
  EXPECT_TRUE(PeekPendingDiskActions(0, 0).write_back);
  EXPECT_TRUE(PeekPendingDiskActions(1, 0).write_back);
  EXPECT_FALSE(PeekPendingDiskActions(2, 0).write_back);
}

TEST_F(VirtualDriveApiTest, AfterTheKernelsExitCachesAreFlushedBeforeDoorbellsAreCleared) {
  std::mutex mu;
  std::vector<std::string> steps;
  std::vector<TolvaDriveGroup::Drive> members;
  // The members are built by hand because they must be RecordingDrives. They begin outside a
  // group, with dg_id -1, and then join DG0.
  for (int32_t id : {0, 1, 2}) {
    tvapi::PhysicalDriveConfig config;
    config.set_pd_id(id);
    config.set_pd_type(tvapi::PDT_FAKE);
    config.set_guid("tolva.fake:" + std::to_string(id));
    config.set_dg_id(-1);
    config.set_rebuild_pos(kNoRebuild);
    members.push_back(std::make_shared<RecordingDrive>(drive_context_, config, &mu, &steps));
    members.back()->join_dg(0, false);
  }
  {
    std::lock_guard lock(views_.gate().mutex());
    auto group = TolvaDriveGroup::create(group_context_, 0, tvapi::DGM_RAID5, 3000, members, 0, 100,
                                         kNoSyncPosition, 0, tvapi::RBS_HIGH);
    ASSERT_TRUE(group);
    views_.group_map()[0] = group;
    // PD2 stopped serving: its doorbells are cleared once the kernels are out.
    views_.clear_doorbell_after_stop(members[2]);
    // The step that follows the kernels' exit is called directly, so the test needs no GPU. It
    // runs while the gate mutex is held.
    ServiceGpuModel(*service_).AfterKernelsExit();
    // This group was never started, so it is taken out of the map before TearDown() would stop it
    // with the others.
    views_.group_map().erase(0);
  }
  // The size is asserted first because the sort needs three elements. Sorting just the first three
  // hides the order among the flushes but not a clear that came too early: "clear PD2" in second
  // place would be sorted to the front and the comparison would fail.
  ASSERT_EQ(steps.size(), 4u);
  std::sort(steps.begin(), steps.begin() + 3);  // the flushes run side by side
  EXPECT_EQ(steps, (std::vector<std::string>{"flush PD0", "flush PD1", "flush PD2", "clear PD2"}));
}

TEST_F(VirtualDriveApiTest, AFailedKernelStartStillAnswersTheNewDrive) {
  AddGroup(0, tvapi::DGM_RAID1, 2);
  // Makes the driver refuse the request that creates the drive. By then the drive is configured,
  // and that is why the call still succeeds: the id is answered, the configuration is saved once
  // and the creation is recorded, yet no disk appears.
  machine_.machine().AddFault({vnvme::kFaultApi, "", IOCTL_VD_CREATE, 31, false, 1});
  const uint64_t epoch = Epoch();
  grpc::ClientContext context;
  tvapi::ExtendedVirtualDriveCreateRequest request;
  request.set_dg_id(0);
  request.set_size(4096);
  request.set_force_clean(true);
  tvapi::ExtendedVirtualDriveCreateReply reply;
  ASSERT_TRUE(private_stub_->ExtendedVirtualDriveCreate(&context, request, &reply).ok());
  EXPECT_EQ(reply.vd_id(), 0);
  EXPECT_EQ(Epoch(), epoch + 1);
  const std::string& nqn = config().message().dg_map().at(0).virtual_drives_map().at(0).nqn();
  EXPECT_FALSE(DiskPresent(nqn));
  EXPECT_EQ(Events(30002).size(), 1u);
  std::lock_guard lock(views_.gate().mutex());
  EXPECT_FALSE(PeekPendingDiskActions(0, 0).clean);  // a later disk is never cleaned
  // Only the clean flag is forgotten. Turning the write cache on destroys nothing, so that action
  // may wait for a disk that appears later.
  EXPECT_TRUE(PeekPendingDiskActions(0, 0).write_back);
  EXPECT_FALSE(views_.group_map().at(0)->find_vd(0)->started());
}

TEST_F(VirtualDriveApiTest, AnOfflineGroupKeepsItsNewDriveConfiguredButUnstarted) {
  TolvaDriveGroup& group = AddGroup(0, tvapi::DGM_RAID1, 2);
  {
    std::lock_guard lock(views_.gate().mutex());
    // Both members of the mirror are marked, since one left in service would keep the group going.
    // update_ipc_dg() then lets the group take note of the markers, and the state is asserted
    // before the test relies on it.
    for (const auto& member : group.members()) member->set_marker(tvapi::PDM_OFFLINE);
    group.update_ipc_dg();
    ASSERT_EQ(group.state(), tvapi::DGS_OFFLINE);
  }
  const uint64_t epoch = Epoch();
  EXPECT_EQ(CreateOk(0, 4096), 0);
  EXPECT_EQ(Epoch(), epoch + 1);
  // The drive occupies its one block although it was not started, so the space cannot be given out
  // twice.
  EXPECT_EQ(group.used_block_num(), 1u);
  const std::string& nqn = config().message().dg_map().at(0).virtual_drives_map().at(0).nqn();
  EXPECT_FALSE(DiskPresent(nqn));
  EXPECT_EQ(Describe(0, 0).state(), tvapi::DGS_OFFLINE);
  // The path names no drive here either, but the answer is about the state. The state is therefore
  // checked before the path is looked up.
  grpc::Status status = Edit(0, 0, "stripecache", "/dev/tvd1");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "DG0/VD0 not in active state: offline");
}

TEST_F(VirtualDriveApiTest, DeletionGoesFromTheLastDriveDown) {
  TolvaDriveGroup& group = AddGroup(0, tvapi::DGM_RAID5, 4);
  const uint64_t free_blocks = group.free_block_num();
  for (int i = 0; i < 3; ++i) CreateOk(0, 12288);
  std::vector<std::string> nqns;
  // The NQNs are collected now because a deleted drive can no longer be asked for its own.
  for (auto& [id, vd] : group.virtual_drives()) nqns.push_back(vd.nqn());
  uint64_t epoch = Epoch();

  tvapi::VirtualDriveDeleteReply reply;
  // Each id is compared with the last drive at its turn. VD0 and VD1 come while VD2 is still the
  // last and are refused; VD2 is then deleted. The call as a whole succeeds, and the refusals are
  // listed one by one with gRPC status numbers: 9 is FAILED_PRECONDITION, 5 further down is
  // NOT_FOUND.
  ASSERT_TRUE(Delete(0, {0, 1, 2}, &reply).ok());
  ASSERT_EQ(reply.failed_vds_size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reply.failed_vds(i).id(), static_cast<uint32_t>(i));
    EXPECT_EQ(reply.failed_vds(i).code(), 9u);
    EXPECT_EQ(reply.failed_vds(i).error_message(), "Need to delete from last VD2");
  }
  EXPECT_EQ(Epoch(), epoch + 1);
  EXPECT_FALSE(DiskPresent(nqns[2]));
  // Read-only and offline while the disk was still there to be told.
  EXPECT_EQ(StorageSteps(DiskInstanceId(nqns[2])),
            (std::vector<std::string>{"read-only", "offline"}));
  EXPECT_TRUE(StorageSteps(DiskInstanceId(nqns[1])).empty());
  EXPECT_EQ(group.virtual_drives().size(), 2u);

  // A duplicate is gone by its second turn; an absent group is refused whole.
  reply.Clear();
  // VD0 and VD1 are left. VD1 is the last and goes, its second mention finds nothing, and VD0 has
  // become the last by then and goes too. That makes two saves, three together with the call
  // before.
  ASSERT_TRUE(Delete(0, {1, 1, 0}, &reply).ok());
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).code(), 5u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "VD1 not found in DG0");
  EXPECT_EQ(Epoch(), epoch + 3);
  EXPECT_EQ(group.free_block_num(), free_blocks);
  EXPECT_EQ(group.used_block_num(), 0u);
  EXPECT_TRUE(config().message().dg_map().at(0).virtual_drives_map().empty());
  EXPECT_EQ(Events(30003), (std::vector<std::string>{"0/2", "0/1", "0/0"}));
  for (const std::string& nqn : nqns) EXPECT_FALSE(DiskPresent(nqn));

  reply.Clear();
  grpc::Status status = Delete(2, {0}, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG2 not found");
  reply.Clear();
  // An empty list is no error and saves nothing.
  ASSERT_TRUE(Delete(0, {}, &reply).ok());
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_EQ(Epoch(), epoch + 3);
}

TEST_F(VirtualDriveApiTest, DeletingInDescendingOrderTakesAllAndForgetsArrivalActions) {
  AddGroup(0, tvapi::DGM_RAID5, 4);
  for (int i = 0; i < 3; ++i) CreateOk(0, 12288);
  const uint64_t epoch = Epoch();
  tvapi::VirtualDriveDeleteReply reply;
  // In this order each drive is the last one at its turn, so a single call removes all three. Each
  // deletion saves the configuration for itself, hence three steps of the epoch.
  ASSERT_TRUE(Delete(0, {2, 1, 0}, &reply).ok());
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_EQ(Epoch(), epoch + 3);
  EXPECT_EQ(Events(30003).size(), 3u);
  std::lock_guard lock(views_.gate().mutex());
  // Ids are given out again after a deletion. A flag left behind would be applied to the disk of a
  // new drive with the same id.
  for (int vd = 0; vd < 3; ++vd) EXPECT_FALSE(PeekPendingDiskActions(0, vd).write_back);
}

TEST_F(VirtualDriveApiTest, StripeCachePairingsAreKeptInStepWhenUndone) {
  TolvaDriveGroup& group = AddGroup(0, tvapi::DGM_RAID5, 4);
  CreateOk(0, 12288);
  CreateOk(0, 12288);
  // A pairing as a restart finds it in the configuration (this platform
  // cannot make one): `owner` uses `cache`, detached.
  auto pair = [&](int32_t owner_id, int32_t cache_id) {
    std::lock_guard lock(views_.gate().mutex());
    TolvaVirtualDrive* owner = group.find_vd(owner_id);
    TolvaVirtualDrive* cache = group.find_vd(cache_id);
    owner->set_cache_child(cache);
    cache->set_cache_parent(owner);
    // The two maps are keyed from opposite ends. For pair(0, 1) the owner's key 0 leads to VD1 in
    // caches(), the cache's key 1 leads to VD0 in cache_owners(), and VD0's record holds 1. A
    // pairing consists of both pointers, both map entries and this record, and undoing it must
    // clear all five.
    views_.caches()[VirtualDriveKey(0, owner_id)] = cache;
    views_.cache_owners()[VirtualDriveKey(0, cache_id)] = owner;
    (*config().message().mutable_dg_map()->at(0).mutable_virtual_drives_map())[owner_id]
        .set_cache_dg_vd_id(VirtualDriveKey(0, cache_id));
  };
  pair(0, 1);
  EXPECT_EQ(Describe(0, 1).dev_path(), "= Stripe Cache =");
  EXPECT_EQ(Describe(0, 0).dev_path(), "");  // paired but not attached

  // The cache is not deleted, not even by force; the owner takes no second.
  tvapi::VirtualDriveDeleteReply reply;
  // VD1 is the last drive, so the rule about the order of deletion does not stand in the way. It
  // is refused because it serves as a cache, and force does not override that.
  ASSERT_TRUE(Delete(0, {1}, &reply, /*force=*/true).ok());
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).code(), 9u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "DG0/VD1 is a cache VD for DG0/VD0");
  EXPECT_EQ(Edit(0, 0, "stripecache", "\\\\.\\PHYSICALDRIVE1").error_message(),
            "DG0/VD0 has configured stripe-cache already");
  // "none" is meant for the drive that uses a cache. VD1 is a cache itself and uses none, so there
  // is nothing to remove from it.
  EXPECT_EQ(Edit(0, 1, "stripecache", "none").error_message(), "No stripe cache configured");

  // Removed: both links, both maps and the record, saved once.
  uint64_t epoch = Epoch();
  ASSERT_TRUE(Edit(0, 0, "stripecache", "none").ok());
  EXPECT_EQ(Epoch(), epoch + 1);
  EXPECT_EQ(config().message().dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), -1);
  // A drive in use as a cache shows a fixed text instead of a path. Its own device path comes back
  // once the pairing is gone.
  EXPECT_EQ(Describe(0, 1).dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
  EXPECT_TRUE(views_.caches().empty());
  EXPECT_TRUE(views_.cache_owners().empty());

  // The last drive, using a cache, goes with force; its cache stays as an
  // ordinary drive.
  pair(1, 0);
  reply.Clear();
  // The roles are now reversed: VD1 is the last drive and the one using the cache. Force lets it
  // go, and the pairing is undone on the way.
  ASSERT_TRUE(Delete(0, {1}, &reply, /*force=*/true).ok());
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_EQ(group.virtual_drives().size(), 1u);
  // The back pointer has to be cleared with the deletion, or VD0 would point at a drive that no
  // longer exists.
  EXPECT_EQ(group.find_vd(0)->cache_parent(), nullptr);
  EXPECT_EQ(Describe(0, 0).dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
  EXPECT_TRUE(views_.caches().empty());
  EXPECT_TRUE(views_.cache_owners().empty());
}

TEST_F(VirtualDriveApiTest, EditRefusesWhatThisPlatformCannotPair) {
  AddGroup(0, tvapi::DGM_RAID5, 4);
  // The group must hold a drive of 1 GiB, the smallest size accepted for a cache. That is 262144
  // blocks of 4096 bytes, and 300000 are enough for it on a mirror with one data member.
  AddGroup(1, tvapi::DGM_RAID1, 2, 300000);
  CreateOk(0, 12288);
  CreateOk(1, 1ull << 30);  // large enough to be a cache
  const std::string own = Describe(0, 0).dev_path();
  const std::string large = Describe(1, 0).dev_path();
  CreateOk(0, 12288);
  const std::string small = Describe(0, 1).dev_path();
  // Makes sure that the "self" case below really compares a device path and not an empty text.
  ASSERT_EQ(own.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
  const uint64_t epoch = Epoch();
  struct Case {
    int32_t dg, vd;
    std::string attr, value;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {2, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG2 not found"},
      {0, 5, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG0/VD5 not found"},
      {0, 0, "StripeCache", "none", grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown VD attribute StripeCache"},
      {0, 0, "", "none", grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute "},
      {0, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "No stripe cache configured"},
      {0, 0, "stripecache", own, grpc::StatusCode::FAILED_PRECONDITION,
       "Cannot add self as the stripe cache"},
      {0, 0, "stripecache", "/dev/tvd9", grpc::StatusCode::FAILED_PRECONDITION,
       "Failed to find the corresponding VD of /dev/tvd9"},
      {1, 0, "stripecache", small, grpc::StatusCode::FAILED_PRECONDITION,
       "sripe cache cannot be smaller than 1 GiB"},
      {0, 0, "stripecache", large, grpc::StatusCode::FAILED_PRECONDITION,
       large + " is not a TOLVA virtual drive"},
  };
  // Each case gets past the checks before it and fails at a later one: group, drive, attribute
  // name, where upper and lower case count, then the value. The last one names a large enough
  // drive of another group and is stopped only when the disk itself is examined. The texts are
  // compared letter for letter, so changing a message means changing it here.
  for (const Case& c : cases) {
    grpc::Status status = Edit(c.dg, c.vd, c.attr, c.value);
    EXPECT_EQ(status.error_code(), c.code) << c.text;
    EXPECT_EQ(status.error_message(), c.text);
  }
  EXPECT_EQ(Epoch(), epoch);
}

TEST_F(VirtualDriveApiTest, EditNamesWhyTheCacheCouldNotBeOpened) {
  AddGroup(0, tvapi::DGM_RAID5, 4);
  AddGroup(1, tvapi::DGM_RAID1, 2, 300000);
  CreateOk(0, 12288);
  CreateOk(1, 1ull << 30);
  // The path is read before the faults are added, because they apply to opening exactly this path.
  const std::string large = Describe(1, 0).dev_path();
  const struct {
    uint32_t windows_error;
    std::string reason;
  } cases[] = {
      {ERROR_ACCESS_DENIED, "Permission denied"},
      {ERROR_FILE_NOT_FOUND, "No such file or directory"},
      {ERROR_NOT_READY, "Device or resource busy"},
  };
  // Windows error codes are reported in the wording of POSIX errors: access denied becomes
  // "Permission denied", a missing file "No such file or directory", a device that is not ready
  // "Device or resource busy". Each round adds its own fault and expects its own reason.
  for (const auto& c : cases) {
    sim::Machine::Current().AddFault(
        {"CreateFileW", large, std::nullopt, c.windows_error, false, 1});
    grpc::Status status = Edit(0, 0, "stripecache", large);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.windows_error;
    EXPECT_EQ(status.error_message(), "Failed to open " + large + ": " + c.reason);
  }
}

TEST_F(VirtualDriveApiTest, EditRefusalsAreLoggedAtTheirLevels) {
  TolvaDriveGroup& group = AddGroup(0, tvapi::DGM_RAID5, 4);
  CreateOk(0, 12288);
  CreateOk(0, 12288);
  {
    // VD0 uses VD1 as its cache, as a restart finds it.
    std::lock_guard lock(views_.gate().mutex());
    // The two pointers are enough for the refusals tested here. The pairing maps and the record
    // stay as they are, since nothing in this test undoes the pairing.
    group.find_vd(0)->set_cache_child(group.find_vd(1));
    group.find_vd(1)->set_cache_parent(group.find_vd(0));
  }
  const std::string own = Describe(0, 0).dev_path();
  const struct {
    int32_t dg, vd;
    std::string attr, value;
    spdlog::level::level_enum level;
    std::string line;
  } cases[] = {
      {4, 0, "stripecache", "none", spdlog::level::warn, "EditVD: DG4 not found"},
      {0, 7, "stripecache", "none", spdlog::level::warn, "EditVD: DG0/VD7 not found"},
      {0, 0, "cache", "none", spdlog::level::err, "Edit VD: Unknown VD attribute cache"},
      {0, 0, "stripecache", own, spdlog::level::err,
       "EditVD: DG0/VD0 has configured stripe-cache already"},
      {0, 1, "stripecache", "none", spdlog::level::err, "EditVD: No stripe cache configured"},
  };
  // Ids that do not exist are logged as warnings, the other refusals as errors. The case with the
  // drive's own path shows an order as well: an existing pairing is reported before the drive is
  // recognised as itself.
  for (const auto& c : cases) {
    // A fresh capture in each round keeps the lines of earlier cases out. The comparison with a
    // one-element list also fails if the refusal is logged twice at that level.
    CapturedLog log;
    EXPECT_FALSE(Edit(c.dg, c.vd, c.attr, c.value).ok()) << c.line;
    EXPECT_EQ(log.At(c.level), std::vector<std::string>{c.line});
  }
}

TEST_F(VirtualDriveApiTest, ListingFiltersGroupsAndDrivesAlike) {
  AddGroup(0, tvapi::DGM_RAID5, 4);
  AddGroup(1, tvapi::DGM_RAID1, 2);
  CreateOk(0, 12288);
  CreateOk(0, 12288);
  CreateOk(1, 4096);
  // An empty id list does not filter. Two filled lists must both match, and `all` overrides both:
  // {7}, {5} with `all` still gives the three drives. Repeated ids do not repeat a drive, so {0,
  // 0}, {1, 1} gives "0/1" once.
  auto list = [&](std::vector<int32_t> dgs, std::vector<int32_t> vds, bool all) {
    grpc::ClientContext context;
    tvapi::VirtualDriveListRequest request;
    for (int32_t d : dgs) request.add_dg_ids(d);
    for (int32_t v : vds) request.add_vd_ids(v);
    request.set_all(all);
    tvapi::VirtualDriveListReply reply;
    EXPECT_TRUE(stub_->VirtualDriveList(&context, request, &reply).ok());
    std::vector<std::string> ids;
    for (const auto& vd : reply.virtual_drives()) {
      ids.push_back(std::to_string(vd.dg_id()) + "/" + std::to_string(vd.vd_id()));
      // DG0's drives are one RAID5 stripe of 3 blocks, DG1's is a mirror with 1 block.
      EXPECT_EQ(vd.block_num(), vd.dg_id() == 0 ? 3u : 1u);
      EXPECT_EQ(vd.state(), tvapi::DGS_OPTIMAL);
      EXPECT_EQ(vd.dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
      EXPECT_TRUE(vd.name().empty());
    }
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(list({}, {0}, false), (Ids{"0/0", "1/0"}));
  EXPECT_EQ(list({1}, {}, false), (Ids{"1/0"}));
  EXPECT_EQ(list({7}, {}, false), Ids{});
  EXPECT_EQ(list({7}, {5}, true), (Ids{"0/0", "0/1", "1/0"}));
  EXPECT_EQ(list({0, 0}, {1, 1}, false), (Ids{"0/1"}));

  grpc::ClientContext context;
  tvapi::VirtualDriveListIDRequest by_group;
  by_group.set_dg_id(0);
  tvapi::VirtualDriveListIDReply ids;
  ASSERT_TRUE(stub_->VirtualDriveListID(&context, by_group, &ids).ok());
  EXPECT_EQ(std::vector<uint32_t>(ids.vd_ids().begin(), ids.vd_ids().end()),
            (std::vector<uint32_t>{0, 1}));
  // A gRPC client context serves a single call, so the second request needs its own.
  grpc::ClientContext absent_context;
  by_group.set_dg_id(3);
  ids.Clear();
  // Listing treats an absent group as one without drives and succeeds. Describing a drive there is
  // answered with NOT_FOUND, as the end of this test shows.
  ASSERT_TRUE(stub_->VirtualDriveListID(&absent_context, by_group, &ids).ok());
  EXPECT_EQ(ids.vd_ids_size(), 0);

  tvapi::VirtualDriveInfo info = Describe(0, 1);
  const tvapi::VirtualDriveConfig& record =
      config().message().dg_map().at(0).virtual_drives_map().at(1);
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.vd_id(), 1);
  EXPECT_EQ(info.uuid(), record.uuid());
  EXPECT_EQ(info.nqn(), record.nqn());
  EXPECT_EQ(info.model(), "SER0001");
  EXPECT_EQ(info.block_num(), 3u);
  // The description leaves the serial out, though the configuration record has one. It can still
  // be seen as the end of the NQN.
  EXPECT_TRUE(info.serial().empty());
  for (auto [dg, vd, text] : {std::tuple{5, 0, "DG5 not found"}, {0, 4, "DG0/VD4 not found"}}) {
    grpc::ClientContext describe_context;
    tvapi::VirtualDriveDescribeRequest request;
    request.set_dg_id(dg);
    request.set_vd_id(vd);
    tvapi::VirtualDriveDescribeReply reply;
    grpc::Status status = stub_->VirtualDriveDescribe(&describe_context, request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), text);
  }
}

// One run of the engine over the machine's configuration: the service, its
// facades and a loopback server.
struct EngineRun {
  // Nothing is started here. The gap before Start() lets a test write the configuration that the
  // run is to find.
  EngineRun(TestServiceMachine& machine, Clock* clock)
      : service(machine.NewService(clock)),
        views(*service),
        facade(service),
        private_facade(service) {}
  // The server may be missing when Start() failed or was not called. Otherwise it is shut down
  // before the service stops, so no call meets a stopped service.
  ~EngineRun() {
    if (server.server) server.server->Shutdown();
    service->Stop();
  }
  // ASSERT needs a function without a return value, and it leaves only this function. After a
  // failed Start() the test goes on, with no stub to call.
  void Start() {
    ASSERT_EQ(service->Init(), 0);
    server = tvapi::StartControlServer(0, &facade, &private_facade, &async_base);
    ASSERT_TRUE(server.server);
    stub = tvapi::TolvaAPIPublic::NewStub(
        grpc::CreateChannel(server.address, grpc::InsecureChannelCredentials()));
  }
  // Anything but exactly one match gives an empty entry with uuid 0, which then fails the caller's
  // comparison.
  tvapi::VirtualDriveAbstract Listed(int32_t dg, int32_t vd) {
    grpc::ClientContext context;
    tvapi::VirtualDriveListRequest request;
    request.add_dg_ids(dg);
    request.add_vd_ids(vd);
    tvapi::VirtualDriveListReply reply;
    EXPECT_TRUE(stub->VirtualDriveList(&context, request, &reply).ok());
    return reply.virtual_drives_size() == 1 ? reply.virtual_drives(0)
                                            : tvapi::VirtualDriveAbstract();
  }

  // The service has to stay the first member, because the views and facades below are built from
  // it in this order.
  std::shared_ptr<TolvaService> service;
  ServiceViews views;
  TolvaPublicService facade;
  TolvaPrivateAPIService private_facade;
  tvapi::AsyncApiCallbackService async_base;
  tvapi::ControlServer server;
  std::unique_ptr<tvapi::TolvaAPIPublic::Stub> stub;
};

class VirtualDriveRestartTest : public testing::Test {
 protected:
  // Four fake drives configured as a RAID5 group, as a restart finds them.
  // They keep no on-drive copy of the configuration (fake drives hold no
  // bytes).
  void ConfigureGroup() {
    TolvaConfig& config = *machine_.config();
    const uint32_t flags = tvapi::PDF_USED | tvapi::PDF_NO_METADATA;
    std::vector<DriveGroupMember> members;
    for (int32_t pd = 0; pd < 4; ++pd) {
      std::string guid = "tolva.fake:" + std::to_string(pd);
      // The configuration hands out the drive ids itself. The group's member list is built with
      // `pd`, so the two are required to agree.
      ASSERT_EQ(config.AddPhysicalDrive(guid, tvapi::PDT_FAKE, flags, pd, 0, 0, 0), pd);
      DriveGroupMember member;
      member.drive.pd_id = pd;
      member.drive.dg_id = 0;
      member.drive.flags = flags;
      member.guid = guid;
      member.usable_sectors = 1u << 21;
      members.push_back(member);
    }
    ASSERT_TRUE(config.AddDriveGroup(tvapi::DGM_RAID5, tvapi::DGIT_FORCE_CLEAN, members));
    ASSERT_EQ(config.Save(), 0);
  }

  ManualClock clock_;
  // The machine outlives the engine runs of a test and carries the configuration from one to the
  // next.
  TestServiceMachine machine_;
};

TEST_F(VirtualDriveRestartTest, DrivesComeBackStartedWithTheirIdentities) {
  std::vector<tvapi::VirtualDriveAbstract> before;
  std::vector<std::string> nqns;
  {
    EngineRun run(machine_, &clock_);
    // The group is configured between building the run and starting it, so that the service comes
    // up with a group it did not create itself.
    ConfigureGroup();
    run.Start();
    for (int i = 0; i < 2; ++i) {
      grpc::ClientContext context;
      tvapi::VirtualDriveCreateRequest request;
      request.set_dg_id(0);
      // The sizes differ, 3 blocks for VD0 and 6 for VD1, so two drives exchanged by the restart
      // would be noticed.
      request.set_size(12288 * (i + 1));
      tvapi::VirtualDriveCreateReply reply;
      grpc::Status status = run.stub->VirtualDriveCreate(&context, request, &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      ASSERT_EQ(reply.vd_id(), i);
      before.push_back(run.Listed(0, i));
      EXPECT_EQ(before.back().uuid(), reply.vd_uuid());
      nqns.push_back(machine_.config()->message().dg_map().at(0).virtual_drives_map().at(i).nqn());
      EXPECT_TRUE(VirtualDriveApiTest::DiskPresent(nqns.back()));
    }
  }
  // Both disks must have gone with the first run. Otherwise finding them after the second start
  // would prove nothing.
  for (const std::string& nqn : nqns) EXPECT_FALSE(VirtualDriveApiTest::DiskPresent(nqn));

  EngineRun run(machine_, &clock_);
  run.Start();
  for (int i = 0; i < 2; ++i) {
    tvapi::VirtualDriveAbstract after = run.Listed(0, i);
    EXPECT_EQ(after.uuid(), before[i].uuid());
    EXPECT_EQ(after.block_num(), before[i].block_num());
    EXPECT_EQ(after.dev_path(), before[i].dev_path());
    EXPECT_TRUE(VirtualDriveApiTest::DiskPresent(nqns[i]));
    // Listed() goes through the API, whose operations take the service mutex themselves. It is
    // therefore called before this lock, which lasts to the end of the round.
    std::lock_guard lock(run.views.gate().mutex());
    TolvaVirtualDrive* vd = run.views.group_map().at(0)->find_vd(i);
    ASSERT_TRUE(vd);
    EXPECT_TRUE(vd->started());
    EXPECT_EQ(vd->nqn(), nqns[i]);
  }
}

}  // namespace
}  // namespace tolva

// Physical drives through the control API of a real engine process on a
// simulated machine with four NVMe SSDs, the last of which holds C:.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"
#include "sim/machine/machine_builder.h"
#include "sim/machine/test_machine.h"
#include "tests/e2e/console_engine.h"
#include "tests/e2e/engine_scenario.h"
#include "tests/e2e/loopback_port.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Public = tvapi::TolvaAPIPublic::Stub;

// Checks physical-drive calls by comparing what the engine answers over gRPC with the
// configuration it saves, the events it logs and the backing files of the simulated disks. SetUp
// prepares the machine before the engine runs, and each test starts the engine itself, which
// leaves room to add hardware in between. A typical test lists the candidates, hands their NQNs or
// paths to Create, then reads the lists and the saved configuration back. A create call as a whole
// succeeds even when it refuses entries, so the tests judge each entry by its own code, at the
// same index as in the request.
class PhysicalDriveE2eTest : public EngineScenario {
 protected:
  // Runs before each test and leaves the engine stopped, so the volumes are already in place when
  // a test calls StartEngine.
  void SetUp() override {
    UseMachine(sim::MachineSpec{});
    // C: lies on the disk with the highest number: that SSD is the system disk.
    // D: on the one below it: that SSD is busy.
    std::map<uint32_t, std::string> disks;
    // The map sorts by disk number, so its last key is the highest one whatever order Devices()
    // uses. Devices without a number or an interface are skipped, because the value kept is the
    // link of the first interface.
    for (const sim::Device& device : machine_->machine().Devices()) {
      if (device.kind == "disk" && device.disk_number && !device.interfaces.empty())
        disks[*device.disk_number] = device.interfaces[0].symbolic_link;
    }
    ASSERT_GE(disks.size(), 4u);  // the SSDs come last, after the boot disk
    uint32_t system_number = disks.rbegin()->first;
    // Stepping a reverse iterator forward goes down in number: with disks 0 to 4, rbegin() is disk
    // 4 and its next is disk 3.
    uint32_t busy_number = std::next(disks.rbegin())->first;
    system_path_ = disks.rbegin()->second;
    busy_path_ = std::next(disks.rbegin())->second;
    machine_->machine().Update([&](nlohmann::json& state) {
      // The assignment replaces the whole volume list, so these two are the machine's only
      // volumes. An extent ties a volume to its disk by number, which is why the numbers are
      // looked up first. C: gets 1 GiB and D: 1 MiB, both starting 1 MiB into their disk.
      state["volumes"] = nlohmann::json::array(
          {{{"name", "\\\\?\\Volume{00000000-0000-0000-0000-0000000000c0}\\"},
            {"mount", "C:\\"},
            {"extents", {{{"disk", system_number}, {"offset", 1048576}, {"length", 1 << 30}}}}},
           {{"name", "\\\\?\\Volume{00000000-0000-0000-0000-0000000000d0}\\"},
            {"mount", "D:\\"},
            {"extents", {{{"disk", busy_number}, {"offset", 1048576}, {"length", 1 << 20}}}}}});
      return true;
    });
  }

  // Sends the entries unchanged and in order, so pds(i) answers devices[i]. It checks the status
  // of the call only; refusals of single entries are left to the caller.
  tvapi::PhysicalDriveCreateReply Create(const std::vector<std::string>& devices) {
    tvapi::PhysicalDriveCreateRequest request;
    for (const std::string& device : devices) request.add_nvme_devs(device);
    tvapi::PhysicalDriveCreateReply reply;
    grpc::Status status = Call(&Public::PhysicalDriveCreate, request, &reply);
    // EXPECT instead of ASSERT, since a fatal assertion returns without a value and so compiles
    // only in functions returning void. The other helpers that return something follow the same
    // rule.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // Reads the file anew on each call, so it shows what has reached the disk and not what the
  // engine holds in memory. A copy taken earlier does not follow later saves.
  tvapi::TolvaConfig SavedConfig() const {
    tvapi::TolvaConfig config;
    EXPECT_TRUE(config.ParseFromString(ReadText(Install() / "conf" / "tolva.conf")));
    return config;
  }

  // The NVMe drives the engine offers at this moment. A drive that has been created leaves this
  // list and returns once it is deleted, so tests use the size as a count of what is still free.
  std::vector<tvapi::NVMeDrive> NvmeDrives() {
    tvapi::NVMeDriveListReply reply;
    EXPECT_TRUE(Call(&Public::NVMeDriveList, tvapi::NVMeDriveListRequest(), &reply).ok());
    return {reply.nvme_drives().begin(), reply.nvme_drives().end()};
  }

  // Adds an ordinary disk with an NAA identifier; its interface path.
  std::string AddScsiDisk(uint32_t number) {
    // The same string becomes the device's instance id and the "device" key of its entry in the
    // disk state below. The two must match for both halves to describe one disk.
    const std::string id = "SCSI\\DISK&VEN_SAS&PROD_DATA\\4&aa&0&000100";
    sim::Device disk;
    disk.instance_id = id;
    disk.class_guid = sim::kClassDiskDrive;
    disk.kind = "disk";
    disk.disk_number = number;
    disk.driver = {"Disk drive", "disk.inf", "disk", "10.0.26100.1", "Microsoft"};
    disk.properties["FriendlyName"] = "SAS DATA DISK";
    // The test finds the disk in the engine's answer by comparing dev_path with this link, so it
    // is returned to the caller.
    std::string link =
        "\\\\?\\scsi#disk&ven_sas&prod_data#4&aa&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    disk.interfaces.push_back({sim::kInterfaceDisk, link, true});
    machine_->machine().AddDevice(disk);
    machine_->machine().Update([&](nlohmann::json& state) {
      // The hex digits come back from the engine as the WWID with "naa." in front. The size is
      // widened to 64 bits before the shift, as 8 << 30 = 8589934592 does not fit an int.
      state["disks"].push_back({{"device", id},
                                {"size_bytes", uint64_t{8} << 30},
                                {"product_id", "SAS DATA DISK"},
                                {"identifiers",
                                 {{{"code_set", 1},
                                   {"type", 3},
                                   {"association", 0},
                                   {"hex", "600A0B800011223344556677889900AA"}}}}});
      return true;
    });
    return link;
  }

  // The backing file of the SSD that reports `nqn`.
  fs::path BackingFile(const std::string& nqn) const {
    // Parsed from the file on each call, and the SSD is matched by NQN, not by its position. An
    // NQN that no SSD reports gives an empty path, which the caller has to check for.
    nlohmann::json state = nlohmann::json::parse(ReadText(machine_->folder() / "machine.json"));
    for (const auto& ssd : state["nvme"])
      if (ssd["nqn"] == nqn) return machine_->folder() / ssd["backing"].get<std::string>();
    return {};
  }

  // For tests with exactly one created drive. On an empty list the expectation fails and a default
  // message is returned, so nothing reads past the end of the list.
  tvapi::PhysicalDriveInfo OnlyDrive() {
    tvapi::PhysicalDriveListRequest all;
    all.set_all(true);
    tvapi::PhysicalDriveListReply listed;
    EXPECT_TRUE(Call(&Public::PhysicalDriveList, all, &listed).ok());
    EXPECT_EQ(listed.physical_drives_size(), 1);
    return listed.physical_drives_size() > 0 ? listed.physical_drives(0)
                                             : tvapi::PhysicalDriveInfo();
  }

  // Interface path of the disk that holds C:, set in SetUp. Naming it must be refused in every
  // form.
  std::string system_path_;
  // Interface path of the disk that holds D:. This disk is still listed as a candidate, yet
  // creating a drive on it is refused as busy.
  std::string busy_path_;
};

TEST_F(PhysicalDriveE2eTest, CreationAnswersEveryEntryInRequestOrder) {
  StartEngine();
  // The system disk is no candidate; the other three SSDs are.
  std::vector<tvapi::NVMeDrive> candidates = NvmeDrives();
  // Three and not two: a volume does not take a disk off the list, so the D: disk counts here and
  // is turned down only on creation.
  ASSERT_EQ(candidates.size(), 3u);
  tvapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(Call(&Public::NVMeDriveListPath, tvapi::NVMeDriveListPathRequest(), &paths).ok());
  ASSERT_EQ(paths.nvme_paths_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(paths.nvme_paths(i), candidates[i].dev_path());
  for (const tvapi::NVMeDrive& drive : candidates) {
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The message checks further down use the same form.
    EXPECT_EQ(drive.nqn().rfind("nqn.", 0), 0u);
    EXPECT_GT(drive.capacity(), 0u);
    EXPECT_EQ(drive.nsid(), 1);
    EXPECT_FALSE(drive.address().empty());
  }
  tvapi::SCSIDriveListReply scsi;
  EXPECT_TRUE(Call(&Public::SCSIDriveList, tvapi::SCSIDriveListRequest(), &scsi).ok());
  const tvapi::NVMeDrive& first = candidates[0];
  // Taken before the creation, so that the saves it causes can be counted as a difference.
  uint64_t epoch = SavedConfig().config_epoch();

  // One request with four outcomes: a path padded with white space that is accepted, the same
  // drive again by its NQN, an NQN no drive has, and the system disk. The refused entries must not
  // undo the first.
  tvapi::PhysicalDriveCreateReply reply = Create({" \t" + first.dev_path() + "\r\n", first.nqn(),
                                                  "nqn.2014-08.org.example:absent", system_path_});
  ASSERT_EQ(reply.pds_size(), 4);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  // The answer carries the path without the surrounding space, tab and line ends, so the entry was
  // trimmed before it was looked up.
  EXPECT_EQ(reply.pds(0).reqname(), first.dev_path());
  EXPECT_EQ(reply.pds(0).guid(), first.nqn());
  EXPECT_EQ(reply.pds(0).pd_id(), 0);
  EXPECT_NE(reply.pds(0).pd_uuid(), 0u);
  // Within one request a repeated drive gets code 9. In a later request the same drive gets code
  // 6, as the end of this test shows.
  EXPECT_EQ(reply.pds(1).code(), 9);
  EXPECT_EQ(reply.pds(1).error_message(),
            "Device " + first.nqn() + " is being created (duplicated operation).");
  EXPECT_EQ(reply.pds(1).pd_id(), -1);
  EXPECT_EQ(reply.pds(2).code(), 5);
  EXPECT_EQ(reply.pds(2).error_message(), "Invalid GUID nqn.2014-08.org.example:absent");
  EXPECT_EQ(reply.pds(2).guid(), "");
  EXPECT_EQ(reply.pds(3).code(), 9);
  EXPECT_EQ(reply.pds(3).error_message().rfind("Device nqn.", 0), 0u);
  EXPECT_NE(reply.pds(3).error_message().find(" is used by rootfs."), std::string::npos);

  tvapi::TolvaConfig saved = SavedConfig();
  EXPECT_EQ(saved.config_epoch(), epoch + 1);  // one save for the one created drive
  ASSERT_EQ(saved.pd_map_v3().size(), 1u);
  // The map is keyed by drive id, here the 0 from the reply. The size is asserted first because
  // at() on a missing key aborts the whole test process.
  const tvapi::PhysicalDriveConfig& record = saved.pd_map_v3().at(0);
  EXPECT_EQ(record.guid(), first.nqn());
  EXPECT_EQ(record.pd_type(), tvapi::PDT_NVME_PCI);
  // Recorded with 20000 ms, then the controller's own time-out (CAP.TO of
  // the simulated SSD: 30 s) once the drive came up.
  EXPECT_EQ(record.timeout_ms(), 30000u);
  EXPECT_EQ(record.uuid(), reply.pds(0).pd_uuid());
  EXPECT_EQ(record.dg_id(), -1);
  std::vector<uint64_t> events = EventCodes();
  EXPECT_EQ(std::count(events.begin(), events.end(), 10007u), 1);

  // The taken drive is listed as a drive and no longer offered.
  tvapi::PhysicalDriveListRequest all;
  all.set_all(true);
  tvapi::PhysicalDriveListReply listed;
  ASSERT_TRUE(Call(&Public::PhysicalDriveList, all, &listed).ok());
  ASSERT_EQ(listed.physical_drives_size(), 1);
  EXPECT_EQ(listed.physical_drives(0).guid(), first.nqn());
  EXPECT_EQ(listed.physical_drives(0).state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(listed.physical_drives(0).dg_id(), -1);
  // All bits set is what the engine reports for a drive that has no rebuild behind it.
  EXPECT_EQ(listed.physical_drives(0).rebuild_end_pos(), ~0ull);
  EXPECT_EQ(NvmeDrives().size(), 2u);
  tvapi::PhysicalDriveListRequest of_group;
  of_group.set_dg_id(3);
  EXPECT_EQ(Call(&Public::PhysicalDriveList, of_group, &listed).error_message(), "DG3 not found");
  tvapi::PhysicalDriveListRequest free_drives;
  free_drives.set_dg_id(3);  // not looked at
  free_drives.set_free(true);
  tvapi::PhysicalDriveListReply free_listed;
  ASSERT_TRUE(Call(&Public::PhysicalDriveList, free_drives, &free_listed).ok());
  EXPECT_EQ(free_listed.physical_drives_size(), 1);

  // The same drive in a later request is already there.
  reply = Create({first.nqn()});
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 6);
  EXPECT_EQ(reply.pds(0).error_message(), "Device " + first.nqn() + " has already been created");
  StopEngine();
}

// Fills the table of 32 drives almost entirely with fake entries, since the machine has too few
// SSDs for that.
TEST_F(PhysicalDriveE2eTest, TheThirtyThirdDriveFindsNoId) {
  StartEngine();
  std::vector<std::string> fakes;
  for (int i = 0; i < 32; ++i) fakes.push_back("tolva.fake:" + std::to_string(i));
  // Leaves out the last fake, so 31 ids are taken and one is free. The one held back,
  // "tolva.fake:31", is used for the overflow below.
  std::vector<std::string> first_batch(fakes.begin(), fakes.end() - 1);
  tvapi::PhysicalDriveCreateReply reply = Create(first_batch);
  ASSERT_EQ(reply.pds_size(), 31);
  for (const auto& result : reply.pds()) EXPECT_EQ(result.code(), 0) << result.error_message();

  std::vector<tvapi::NVMeDrive> candidates = NvmeDrives();
  ASSERT_FALSE(candidates.empty());
  // The SSD takes the last free id (31 + 1 = 32), and the fake after it in the same request finds
  // none. The full table refuses that entry alone, and the saved map still ends at 32.
  reply = Create({candidates[0].nqn(), fakes.back()});
  ASSERT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  EXPECT_EQ(reply.pds(1).code(), 8);
  EXPECT_EQ(reply.pds(1).error_message(), "Exceed max PD number: 32");
  tvapi::TolvaConfig saved = SavedConfig();
  EXPECT_EQ(saved.pd_map_v3().size(), 32u);
  // A drive without a controller keeps the time-out it was recorded with.
  EXPECT_EQ(saved.pd_map_v3().at(0).timeout_ms(), 20000u);
  StopEngine();
}

TEST_F(PhysicalDriveE2eTest, CreatedDrivesComeBackAfterARestart) {
  StartEngine();
  std::vector<tvapi::NVMeDrive> candidates = NvmeDrives();
  ASSERT_EQ(candidates.size(), 3u);
  // Two of the three SSDs are created, so the restart can be checked from both sides: two drives
  // come back and one is still offered.
  tvapi::PhysicalDriveCreateReply created = Create({candidates[0].nqn(), candidates[1].nqn()});
  ASSERT_EQ(created.pds_size(), 2);
  for (const auto& result : created.pds()) ASSERT_EQ(result.code(), 0) << result.error_message();
  // The stop ends the process, so what the second start knows about these drives has to come from
  // what was stored.
  StopEngine();

  StartEngine();
  tvapi::PhysicalDriveListRequest all;
  all.set_all(true);
  tvapi::PhysicalDriveListReply listed;
  ASSERT_TRUE(Call(&Public::PhysicalDriveList, all, &listed).ok());
  ASSERT_EQ(listed.physical_drives_size(), 2);
  // In identifier order, which is also the order they were named in.
  for (int i = 0; i < 2; ++i) {
    const tvapi::PhysicalDriveInfo& drive = listed.physical_drives(i);
    EXPECT_EQ(drive.guid(), created.pds(i).guid());
    EXPECT_EQ(drive.pd_id(), created.pds(i).pd_id());
    // The uuid has to match as well: an engine that created the drives afresh from the same NQNs
    // could get the other fields right.
    EXPECT_EQ(drive.uuid(), created.pds(i).pd_uuid());
    EXPECT_EQ(drive.state(), tvapi::PDS_UNCONFIGURED_GOOD);
  }
  tvapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(Call(&Public::PhysicalDriveListID, tvapi::PhysicalDriveListIDRequest(), &ids).ok());
  ASSERT_EQ(ids.pd_ids_size(), 2);
  // The create reply has a signed id, as it uses -1 for a refused entry, while the id list is
  // unsigned. The cast keeps the comparison between equal types.
  EXPECT_EQ(ids.pd_ids(0), static_cast<uint32_t>(created.pds(0).pd_id()));
  EXPECT_EQ(NvmeDrives().size(), 1u);
  StopEngine();
}

TEST_F(PhysicalDriveE2eTest, AnOtherDiskIsListedAndTakenByItsWwid) {
  // Added before StartEngine, so the disk is there from the first scan. SetUp has already chosen
  // the system and busy disks by then, so number 9 does not shift them.
  const std::string scsi_path = AddScsiDisk(9);
  const std::string wwid = "naa.600A0B800011223344556677889900AA";
  StartEngine();

  // Asks the engine again on every call, so it shows the state before and after the creation. A
  // missing disk is recorded as a failure and a default drive is returned, which lets the test
  // carry on.
  auto scsi_drives = [&] {
    tvapi::SCSIDriveListReply reply;
    EXPECT_TRUE(Call(&Public::SCSIDriveList, tvapi::SCSIDriveListRequest(), &reply).ok());
    for (const tvapi::SCSIDrive& drive : reply.scsi_drives())
      if (drive.dev_path() == scsi_path) return drive;
    ADD_FAILURE() << "the SCSI disk is not listed";
    return tvapi::SCSIDrive();
  };
  tvapi::SCSIDrive listed = scsi_drives();
  EXPECT_EQ(listed.wwid(), wwid);
  EXPECT_EQ(listed.capacity(), uint64_t{8} << 30);
  EXPECT_FALSE(listed.binded());

  tvapi::PhysicalDriveCreateReply reply = Create({wwid});
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  tvapi::TolvaConfig saved = SavedConfig();
  ASSERT_EQ(saved.pd_map_v3().size(), 1u);
  EXPECT_EQ(saved.pd_map_v3().at(0).pd_type(), tvapi::PDT_SCSI);
  // A SCSI disk the engine holds stays listed, marked as held.
  EXPECT_TRUE(scsi_drives().binded());
  StopEngine();
}

// A block path or a device path names only a drive the engine may
// overwrite: never the system disk, a disk with a volume, or a file outside
// the drive-file folder.
TEST_F(PhysicalDriveE2eTest, PathsThatNameWhatTheEngineMayNotTakeAreRefused) {
  StartEngine();
  // An image path outside the folder for drive files.
  const std::string outside = "tolva.blk:C:\\Windows\\drive.img";
  // As text this path begins inside the drive-file folder, but ".." leads out of it to the
  // engine's own configuration. A plain prefix comparison would let it pass.
  const std::string escaping =
      "tolva.blk:C:\\Program Files\\Quorvex\\blk_files\\..\\conf\\tolva.conf";
  // The block prefix in front of a raw disk path must not get round the check on the system disk.
  const std::string system_disk = "tolva.blk:" + system_path_;
  struct Case {
    std::string entry;
    int code;
    std::string text;  // the start of the answer's text
  } cases[] = {
      {outside, 9, "Device " + outside + " is not allowed to back a drive"},
      {escaping, 9, "Device " + escaping + " is not allowed to back a drive"},
      {system_disk, 9, "Device " + system_disk + " is busy"},
      {"tolva.blk:", 9, "Device tolva.blk: is not allowed to back a drive"},
      {busy_path_, 9, "Device nqn."},
      {"\\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 5,
       "Invalid device path \\\\?\\scsi#disk&ven_none"},
      {"", 5, "Invalid GUID "},
  };
  // All cases go in one request, so the answer to cases[i] is pds(i) and one refusal is shown not
  // to stop the next.
  std::vector<std::string> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  tvapi::PhysicalDriveCreateReply reply = Create(entries);
  ASSERT_EQ(reply.pds_size(), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].entry);
    EXPECT_EQ(reply.pds(i).code(), cases[i].code);
    EXPECT_EQ(reply.pds(i).error_message().rfind(cases[i].text, 0), 0u)
        << reply.pds(i).error_message();
    EXPECT_EQ(reply.pds(i).pd_id(), -1);
  }
  // Entry 4 is the D: disk. Its answer names the NQN, which the table cannot know in advance, so
  // the table checks just the start and the reason is looked for here.
  EXPECT_NE(reply.pds(4).error_message().find(" is busy"), std::string::npos);
  EXPECT_TRUE(SavedConfig().pd_map_v3().empty());
  StopEngine();
}

TEST_F(PhysicalDriveE2eTest, DeletionWipesTheMetadataAndGivesTheDriveBack) {
  StartEngine();
  std::vector<tvapi::NVMeDrive> candidates = NvmeDrives();
  ASSERT_EQ(candidates.size(), 3u);
  const std::string nqn = candidates[0].nqn();
  tvapi::PhysicalDriveCreateReply created = Create({nqn});
  ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();

  tvapi::PhysicalDriveInfo drive = OnlyDrive();
  EXPECT_EQ(drive.guid(), nqn);
  EXPECT_GT(drive.sector_num(), 0u);
  tvapi::PhysicalDriveDescribeRequest describe;
  describe.set_pd_id(drive.pd_id());
  tvapi::PhysicalDriveDescribeReply described;
  ASSERT_TRUE(Call(&Public::PhysicalDriveDescribe, describe, &described).ok());
  // Refers into `described`, which the next call fills again. The checks on it therefore come
  // before the request for the unknown drive 5.
  const tvapi::NVMeSMARTLog& smart = described.physical_drive_detail().smart_log();
  EXPECT_EQ(described.physical_drive_detail().guid(), nqn);
  EXPECT_EQ(smart.power_cycles_low(), 1u);
  EXPECT_GT(smart.temperature(), 0u);
  EXPECT_LT(smart.temperature(), 100u);
  describe.set_pd_id(5);
  EXPECT_EQ(Call(&Public::PhysicalDriveDescribe, describe, &described).error_message(),
            "PD5 not found");

  // Something that looks like a configuration copy lies in the metadata area.
  fs::path backing = BackingFile(nqn);
  ASSERT_FALSE(backing.empty());
  // The metadata area begins right after the sectors the drive reports, so the count times 512 is
  // its byte offset: 2048 sectors would put it at 1048576.
  const uint64_t metadata_at = drive.sector_num() * 512;
  {
    // Opened for both reading and writing because output alone would truncate the backing file to
    // nothing. The inner scope closes the stream, so the bytes are flushed before they are read
    // back.
    std::fstream file(backing, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(metadata_at));
    std::string pattern(32768, '\xAB');
    file.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
    ASSERT_TRUE(file.good());
  }
  auto metadata_head = [&] {
    std::ifstream file(backing, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(metadata_at));
    // Filled with 1 first, so a read that fails or comes up short cannot pass for the zeros
    // expected after the deletion.
    std::string area(32768, '\x01');
    file.read(area.data(), static_cast<std::streamsize>(area.size()));
    return area;
  };
  // Shows that the pattern really lies at this offset. Without it, an area that was zero all along
  // would make the wipe look successful.
  ASSERT_EQ(metadata_head(), std::string(32768, '\xAB'));

  tvapi::PhysicalDriveDeleteRequest request;
  // The unknown id comes first on purpose: its failure is reported in the reply while the drive
  // after it is still deleted and the call succeeds.
  request.add_pd_ids(7);
  request.add_pd_ids(static_cast<uint32_t>(drive.pd_id()));
  tvapi::PhysicalDriveDeleteReply reply;
  ASSERT_TRUE(Call(&Public::PhysicalDriveDelete, request, &reply).ok());
  ASSERT_EQ(reply.failed_pds_size(), 1);
  EXPECT_EQ(reply.failed_pds(0).id(), 7u);
  EXPECT_EQ(reply.failed_pds(0).code(), 5u);
  EXPECT_EQ(reply.failed_pds(0).error_message(), "PD7 not in tolva config");

  EXPECT_EQ(metadata_head(), std::string(32768, '\0'));
  EXPECT_TRUE(SavedConfig().pd_map_v3().empty());
  std::vector<uint64_t> events = EventCodes();
  EXPECT_EQ(std::count(events.begin(), events.end(), 10008u), 1);
  // Back on the inbox driver: offered again.
  candidates = NvmeDrives();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].nqn(), nqn);
  StopEngine();
}

// A refusal quotes the caller's text cut short: quoted whole, a text of
// 100 kB or more made a status too large to send, and the caller got none.
TEST_F(PhysicalDriveE2eTest, AHugeAttributeOrValueIsRefusedWithItsQuoteCut) {
  StartEngine();
  const std::string nqn = NvmeDrives().at(0).nqn();
  // The first drive gets id 0, which the edits below name, so they are refused for their text and
  // not for a missing drive.
  ASSERT_EQ(Create({nqn}).pds(0).code(), 0);
  const std::string huge(100 * 1024, 'x');
  // Two-byte characters after one byte: 64 bytes would split one, the cut keeps it whole.
  std::string wide = "a";
  while (wide.size() < 200 * 1024) wide += "\xC3\xA9";
  // The cut is 64 bytes, or fewer when a character would be split. For `wide`, 1 + 31 * 2 = 63
  // bytes fit, and byte 64 would be the first half of the next character. The short last value is
  // quoted whole, without dots.
  struct Case {
    std::string attr, val, text;
  } cases[] = {
      {huge, "start", "Unknown attribute: " + std::string(64, 'x') + "..."},
      {"locating", huge, "Unknown value: " + std::string(64, 'x') + "..."},
      {"locating", wide, "Unknown value: " + wide.substr(0, 63) + "..."},
      {"locating", "sideways", "Unknown value: sideways"},
  };
  for (const Case& c : cases) {
    tvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(0);
    request.set_attr(c.attr);
    request.set_val(c.val);
    tvapi::PhysicalDriveEditReply reply;
    grpc::Status status = Call(&Public::PhysicalDriveEdit, request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.text;
    EXPECT_EQ(status.error_message(), c.text);
  }
  StopEngine();
}

}  // namespace
}  // namespace tolva

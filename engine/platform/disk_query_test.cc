/*
 * Exercises the disk queries in two ways. The descriptor tests build a device-id descriptor in
 * memory, sometimes patch its bytes, and hand it straight to the WWID parser, so they need no disk
 * at all. The remaining tests run the path-based and machine-wide queries against the simulated
 * machine held by the fixture, comparing the answers with the paths and WWIDs that the fixture
 * publishes. Result codes are checked along with outputs, since several queries can succeed with
 * an empty identity.
 */
#include "engine/platform/disk_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/disk_fixture.h"

namespace tolva {
namespace {

// One identifier to be laid out in a descriptor. The cases below use type 1 for T10, 2 for EUI-64,
// 3 for NAA and 8 for a SCSI name string. Association 0 is the only one the parser accepts, so it
// is the default.
struct Id {
  uint32_t type;
  std::vector<uint8_t> bytes;
  uint32_t association = 0;
};

std::vector<uint8_t> BytesOf(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A device-id descriptor as the storage stack lays it out.
std::vector<uint8_t> Descriptor(const std::vector<Id>& ids) {
  // Reserves the 12-byte header, which is filled in last because the total size is known only
  // after the identifiers are appended.
  std::vector<uint8_t> b(12, 0);
  for (const Id& id : ids) {
    size_t at = b.size();
    uint16_t size = static_cast<uint16_t>(id.bytes.size());
    // The 16-byte identifier header plus data, rounded up to a multiple of 4: 1 byte of data gives
    // 20, 8 bytes give 24. The patched offsets in the tests below depend on this.
    uint16_t next = static_cast<uint16_t>((16 + id.bytes.size() + 3) & ~size_t{3});
    // Growing the vector can move its storage, so fields are addressed by index from `at` and not
    // through a kept pointer.
    b.resize(at + next, 0);
    std::memcpy(&b[at + 4], &id.type, 4);
    std::memcpy(&b[at + 8], &size, 2);
    std::memcpy(&b[at + 10], &next, 2);
    std::memcpy(&b[at + 12], &id.association, 4);
    std::memcpy(&b[at + 16], id.bytes.data(), id.bytes.size());
  }
  uint32_t version = 16, total = static_cast<uint32_t>(b.size()),
           count = static_cast<uint32_t>(ids.size());
  std::memcpy(&b[0], &version, 4);
  std::memcpy(&b[4], &total, 4);
  std::memcpy(&b[8], &count, 4);
  return b;
}

// The "unset" start value lets a case show that a failed parse leaves the output string alone.
std::string Parse(const std::vector<uint8_t>& d, int* rc) {
  std::string wwid = "unset";
  *rc = wwid_from_device_id_descriptor(d.data(), d.size(), &wwid);
  return wwid;
}

const std::vector<uint8_t> kNaa16 = {0x60, 0x0A, 0x0B, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::string kNaa16Text =
    "naa.600A0B80010203040506070809"
    "0A0B0C";
const std::vector<uint8_t> kEui8 = {0x00, 0x25, 0x38, 0x8B, 0x91, 0x00, 0x00, 0x01};

// Besides the ranking between types, the table fixes two finer rules: among equals the later
// identifier wins ("t10 twice" gives B), while a lower rank never displaces a higher one ("name
// then eui" keeps n). An NAA of 12 bytes or an EUI of 20 counts as unusable, hence -2.
TEST(DeviceIdDescriptor, WwidPrecedence) {
  struct Case {
    const char* name;
    std::vector<Id> ids;
    int rc;
    std::string wwid;
  } cases[] = {
      {"t10", {{1, BytesOf("ABC")}}, 0, "t10.ABC"},
      {"t10 then naa", {{1, BytesOf("ABC")}, {3, kNaa16}}, 0, kNaa16Text},
      {"naa of 12 bytes", {{3, std::vector<uint8_t>(12, 1)}}, -2, "unset"},
      {"naa 8 then eui", {{3, {1, 2, 3, 4, 5, 6, 7, 8}}, {2, kEui8}}, 0, "naa.0102030405060708"},
      {"naa then name", {{3, kNaa16}, {8, BytesOf("iqn.2001-04.x")}}, 0, "iqn.2001-04.x"},
      {"name then eui", {{3, kNaa16}, {8, BytesOf("n")}, {2, kEui8}}, 0, "n"},
      {"eui of 20 bytes", {{2, std::vector<uint8_t>(20, 1)}}, -2, "unset"},
      {"eui", {{2, kEui8}}, 0, "eui.0025388B91000001"},
      {"eui then t10", {{2, kEui8}, {1, BytesOf("X")}}, 0, "eui.0025388B91000001"},
      {"t10 twice", {{1, BytesOf("A")}, {1, BytesOf("B")}}, 0, "t10.B"},
      {"port association only", {{2, kEui8, 1}, {1, BytesOf("A"), 2}}, -2, "unset"},
      {"no identifiers", {}, -2, "unset"},
      {"t10 stops at a zero", {{1, {'A', 0, 'B'}}}, 0, "t10.A"},
  };
  for (const Case& c : cases) {
    int rc = 0;
    std::string wwid = Parse(Descriptor(c.ids), &rc);
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(wwid, c.wwid) << c.name;
  }
}

TEST(DeviceIdDescriptor, IdentifiersMustLieInsideTheDescriptor) {
  int rc = 0;
  // Version other than 16.
  std::vector<uint8_t> d = Descriptor({{2, kEui8}});
  // Low byte of the version field, changing 16 to 40.
  d[0] = 40;
  Parse(d, &rc);
  EXPECT_EQ(rc, -22);

  // An identifier whose size runs past the descriptor ends the walk; what
  // was taken before it stands.
  d = Descriptor({{1, BytesOf("A")}, {2, kEui8}});
  uint16_t huge = 0xFFF0;
  // The second identifier starts at 12 + 20, after the header and the padded one-byte "A"; its
  // size field is 8 bytes further in.
  std::memcpy(&d[12 + 20 + 8], &huge, 2);
  EXPECT_EQ(Parse(d, &rc), "t10.A");
  EXPECT_EQ(rc, 0);

  // A count larger than the identifiers present.
  d = Descriptor({{2, kEui8}});
  // Raises the count from 1 to 200, so the descriptor's end has to stop the walk instead of the
  // count.
  d[8] = 200;
  EXPECT_EQ(Parse(d, &rc), "eui.0025388B91000001");

  // A next offset of 0 is not followed round and round.
  d = Descriptor({{1, BytesOf("A")}, {1, BytesOf("B")}});
  // The first identifier's next offset was 20, so clearing its low byte makes the field 0. Had the
  // walk gone on to the second identifier, the result would be "t10.B".
  d[12 + 10] = 0;
  EXPECT_EQ(Parse(d, &rc), "t10.A");

  // The header's size cuts what is read even when the buffer is larger.
  d = Descriptor({{1, BytesOf("A")}, {3, kNaa16}});
  // 32 bytes end exactly after the first identifier. The NAA behind it is still in the buffer and
  // would win if it were read.
  uint32_t cut = 12 + 20;
  std::memcpy(&d[4], &cut, 4);
  EXPECT_EQ(Parse(d, &rc), "t10.A");

  // A buffer too short for the header.
  EXPECT_EQ(wwid_from_device_id_descriptor(d.data(), 8, nullptr), -22);

  // Texts are cut to the 256-byte area.
  d = Descriptor({{1, std::vector<uint8_t>(300, 'x')}});
  // The prefix takes 4 characters and 251 of the 300 follow, 255 in total. The next case shows
  // that a name of exactly 255 passes uncut.
  EXPECT_EQ(Parse(d, &rc), "t10." + std::string(251, 'x'));
  d = Descriptor({{8, std::vector<uint8_t>(255, 'y')}});
  EXPECT_EQ(Parse(d, &rc), std::string(255, 'y'));
}

class DiskQueryTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture object for each test, so this member is built anew each
  // time.
  disk_fixture::DiskMachine f_;
};

TEST_F(DiskQueryTest, EnumerationByProductAndNvmeProperties) {
  std::set<std::string> nvme, product, scsi, product_nvme;
  EXPECT_EQ(list_disk_paths(&nvme, false, true), 0);
  EXPECT_EQ(list_disk_paths(&product, true, false), 0);
  EXPECT_EQ(list_scsi_disks(&scsi), 0);
  // Both properties must equal the flags passed; no simulated disk is product and NVMe at once, so
  // this set stays empty.
  EXPECT_EQ(list_disk_paths(&product_nvme, true, true), 0);
  EXPECT_EQ(nvme, (std::set<std::string>{f_.nvme_paths[0], f_.nvme_paths[1]}));
  EXPECT_EQ(product, (std::set<std::string>{f_.product_path}));
  EXPECT_EQ(scsi, (std::set<std::string>{f_.boot_path, f_.scsi_path}));
  EXPECT_TRUE(product_nvme.empty());

  // "Ven_Nvme" in mixed case is not an NVMe disk; "TOLVA" in capitals is a
  // product disk.
  sim::Device d;
  d.instance_id = "SCSI\\DISK&VEN_NVME&PROD_MIXED\\1";
  d.kind = "disk";
  d.disk_number = 9;
  d.properties["FriendlyName"] = "tOlVa mixed";
  d.interfaces.push_back(
      {sim::kInterfaceDisk,
       "\\\\?\\SCSI#Disk&Ven_Nvme&Prod_Mixed#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", true});
  f_.m().AddDevice(d);
  product.clear();
  list_disk_paths(&product, true, false);
  // The listing adds to the set, hence the clear beforehand. Finding the new disk here proves both
  // points together: its name matched despite the case, and its path did not count as NVMe, which
  // would have excluded it.
  EXPECT_EQ(product.size(), 2u);
  EXPECT_EQ(product.count(d.interfaces[0].symbolic_link), 1u);
}

TEST_F(DiskQueryTest, IdentityOfADisk) {
  std::string wwid, model;
  uint64_t size = 0;
  // Starts as true so that the later check proves the call wrote false.
  bool backend = true;
  ASSERT_EQ(scsi_get_dev_info(f_.scsi_path, &wwid, &model, &size, &backend), 0);
  EXPECT_EQ(wwid, disk_fixture::kScsiWwid);
  EXPECT_EQ(model, "SAS DATA DISK");
  EXPECT_EQ(size, uint64_t{8} << 30);
  EXPECT_FALSE(backend);
  EXPECT_EQ(get_device_size(f_.scsi_path, &size), 0);
  EXPECT_EQ(size, uint64_t{8} << 30);

  // The boot disk reports no identifier: no WWID, still an answer.
  wwid.clear();
  // The string was cleared first because the previous disk's WWID could otherwise remain in it and
  // hide a missing identifier. The result is still 0, as only the size decides it.
  EXPECT_EQ(scsi_get_dev_info(f_.boot_path, &wwid, &model, &size, &backend), 0);
  EXPECT_EQ(wwid, "");

  std::string none = "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  // The same absent path gives two codes: here the negated Windows error (2, file not found),
  // below the fixed -13.
  EXPECT_EQ(scsi_get_dev_info(none, &wwid, &model, &size, &backend), -2);
  EXPECT_EQ(get_device_size(none, &size), -13);
}

TEST_F(DiskQueryTest, LookupsByWwid) {
  std::string path;
  EXPECT_EQ(find_scsi_disk_path_by_wwid(disk_fixture::kScsiWwid, &path), 0);
  EXPECT_EQ(path, f_.scsi_path);
  // The product disk has this WWID, but the search covers ordinary disks only.
  EXPECT_EQ(find_scsi_disk_path_by_wwid(disk_fixture::kProductWwid, &path), -2);

  get_physical_drive_path(disk_fixture::kProductWwid, &path);
  EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE7");
  get_physical_drive_path("VD0001", &path);  // the vendor-specific part alone
  EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE7");
  // The reverse restriction: an ordinary disk's WWID finds no product disk. The function returns
  // nothing, so "N/A" is the caller's only sign of that.
  get_physical_drive_path(disk_fixture::kScsiWwid, &path);
  EXPECT_EQ(path, "N/A");
}

TEST_F(DiskQueryTest, PdoName) {
  std::string name;
  ASSERT_EQ(get_pdo_name(f_.scsi_path, &name), 0);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(name.rfind("\\Device\\", 0), 0u) << name;
  EXPECT_EQ(get_pdo_name("\\\\?\\nothing#here", &name), -2);
}

TEST_F(DiskQueryTest, NvmeTable) {
  NvmeDiskTable table;
  ASSERT_EQ(list_disks(&table), 0);
  // Checked before the loop, which would pass without testing anything on an empty table.
  ASSERT_EQ(table.controllers.size(), 2u);
  ASSERT_EQ(table.wwids.size(), 2u);
  for (const auto& [nqn, record] : table.controllers) {
    EXPECT_EQ(record.nqn, nqn);
    EXPECT_EQ(record.vendor, "");
    EXPECT_EQ(record.model, "Simulated NVMe SSD");  // the disk's product id
    ASSERT_EQ(record.namespaces.size(), 1u);
    const NvmeNamespaceEntry& ns = record.namespaces.at(1);
    EXPECT_EQ(ns.kind, "ns");
    EXPECT_EQ(ns.capacity, uint64_t{32} << 30);
    EXPECT_EQ(ns.wwid.rfind("eui.", 0), 0u);
    // Follows the index back: the namespace's WWID must lead to the NQN under which its controller
    // is stored.
    EXPECT_EQ(table.wwids.at(ns.wwid).nqn, nqn);
    EXPECT_EQ(table.wwids.at(ns.wwid).kind, 1u);
    const NvmePathEntry& ctrl = record.paths.at("ctrl");
    EXPECT_EQ(ctrl.transport, "pcie");
    EXPECT_EQ(ctrl.path, ns.path);
    // The address format yields 4 + 1 + 2 + 1 + 2 + 1 + 1 = 12 characters, as in "0000:01:00.0".
    EXPECT_EQ(ctrl.address.size(), 12u) << ctrl.address;
    EXPECT_EQ(disk_info_first_name(record), ctrl.address);
    EXPECT_EQ(disk_info_first_index(record), ctrl.numa_node);
    EXPECT_FALSE(is_fabric(record));
  }
  NvmeControllerRecord empty;
  EXPECT_EQ(disk_info_first_name(empty), "");
  EXPECT_EQ(disk_info_first_index(empty), -1);
  // With no paths there is no "pcie" transport to find, so an empty record counts as fabric.
  EXPECT_TRUE(is_fabric(empty));
}

}  // namespace
}  // namespace tolva

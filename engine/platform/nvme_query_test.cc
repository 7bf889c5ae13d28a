/*
 * Runs the NVMe queries against a simulated machine with one NVMe drive and no GPU. The fixture's
 * tests change the drive's record through SetNvme, look up a device path, then query that path and
 * compare the result with what was set. Most queries go to the controller as the machine first
 * presents it, while two tests bind it to the product's miniport first. The last test needs no
 * machine and hands nvme_protocol_data_at descriptors built byte by byte.
 */
#include "engine/platform/nvme_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/nvme_binding.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"
#include "sim/wdk/kernel.h"

namespace tolva {
namespace {

using nlohmann::json;

class NvmeQueryTest : public ::testing::Test {
 protected:
  NvmeQueryTest() : machine_(sim::MachineSpec{.nvme_count = 1, .gpu_count = 0}) {}
  sim::Machine& m() { return machine_.machine(); }
  void SetNvme(const char* key, const json& value) {
    m().Update([&](json& s) {
      s["nvme"][0][key] = value;
      return true;
    });
  }
  // Goes from the drive's record to its device id and from there to the first interface's link.
  // The device must exist and have an interface, since neither is checked.
  std::string AdapterPath() {
    return m()
        .FindDevice(m().State()->at("nvme")[0]["device"].get<std::string>())
        ->interfaces[0]
        .symbolic_link;
  }
  // Takes the first disk whose parent id begins with "PCI"; rfind with position 0 tests the prefix
  // only. Gives an empty path when no disk fits.
  std::string DiskPath() {
    for (const auto& d : m().Devices())
      if (d.kind == "disk" && !d.parent.empty() && d.parent.rfind("PCI", 0) == 0)
        return d.interfaces[0].symbolic_link;
    return "";
  }
  struct Info {
    int rc;
    std::string nqn, model, serial, firmware, transport;
    uint64_t capacity = 0;
    NvmeCtrlLimits limits{};
  };
  Info GetInfo(const std::string& path) {
    Info i;
    i.rc = tolva_os_nvme_get_info(path, &i.nqn, &i.model, &i.serial, &i.firmware, &i.capacity,
                                  &i.transport, &i.limits);
    return i;
  }

  sim::TestMachine machine_;
};

TEST_F(NvmeQueryTest, IdentityOfDiskAndAdapter) {
  // The trailing blanks must be gone from the NQN, whereas model, serial and firmware below keep
  // their padding.
  SetNvme("nqn", "nqn.test:a   ");
  for (const std::string& path : {DiskPath(), AdapterPath()}) {
    Info i = GetInfo(path);
    ASSERT_EQ(i.rc, 0) << path;
    EXPECT_EQ(i.nqn, "nqn.test:a");
    // The 18 characters of the name and 22 blanks fill the 40-byte model field of the Identify
    // page.
    EXPECT_EQ(i.model, std::string("Simulated NVMe SSD") + std::string(22, ' '));
    EXPECT_EQ(i.serial.size(), 20u);
    EXPECT_EQ(i.firmware, "1.0     ");
    EXPECT_EQ(i.transport, "pcie");
    EXPECT_EQ(i.capacity, uint64_t{32} << 30);
    EXPECT_EQ(i.limits.queue_length, 0xDEADBEEFu);
    EXPECT_EQ(i.limits.mdts, 0u);
  }
}

TEST_F(NvmeQueryTest, VersionZeroGetsTheBuiltNqn) {
  SetNvme("nqn", "nqn.test:a");
  // Version 0 must bring the built form although a usable NQN is set above.
  SetNvme("version", 0);
  SetNvme("pci_vendor", 0x1234);
  SetNvme("pci_subsystem_vendor", 0xabcd);
  SetNvme("serial", "AB");
  SetNvme("model", "M");
  Info i = GetInfo(DiskPath());
  ASSERT_EQ(i.rc, 0);
  EXPECT_EQ(i.nqn, "nqn.2014.08.org.nvmexpress:1234abcdAB" + std::string(18, ' ') + "M");
  // 27 characters of prefix, 8 hex digits for the two vendor ids, the serial padded to 20, and the
  // model with its trailing blanks cut to "M": 56 in all.
  EXPECT_EQ(i.nqn.size(), 27u + 8 + 20 + 1);
}

TEST_F(NvmeQueryTest, CapacityFollowsTheLbaFormat) {
  SetNvme("capacity_bytes", uint64_t{16} << 20);
  // 16 MiB is 4096 blocks of 4096 bytes; counting them as 512-byte blocks would give 2 MiB.
  SetNvme("lba_shift", 12);
  EXPECT_EQ(GetInfo(DiskPath()).capacity, uint64_t{16} << 20);
}

TEST_F(NvmeQueryTest, IdentifyFlagsSmartAndWriteCache) {
  // 0x0D sets bits 0, 2 and 3: Compare, Dataset Management and Write Zeroes. Bit 3 of the 0x08
  // below is Namespace Management. The other two expected flags come from the drive's record as
  // the machine set it up.
  SetNvme("oncs", 0x0D);
  SetNvme("oacs", 0x08);
  uint64_t caps = 0;
  ASSERT_EQ(nvme_identify(DiskPath(), &caps), 0);
  EXPECT_EQ(caps, NVME_CAP_NS_MANAGEMENT | NVME_CAP_COMPARE | NVME_CAP_DATASET_MANAGEMENT |
                      NVME_CAP_WRITE_ZEROES | NVME_CAP_VOLATILE_WRITE_CACHE |
                      NVME_CAP_DEALLOC_READS_ZERO);
  SetNvme("smart", {{"temperature_k", 310}, {"percentage_used", 7}});
  uint8_t log[512];
  ASSERT_EQ(nvme_get_smart_log(DiskPath(), log), 0);
  // The temperature is a little-endian 16-bit value at the odd offset 1: 310 is 0x0136, so byte 1
  // holds 0x36 and byte 2 holds 0x01.
  EXPECT_EQ(log[1] | (log[2] << 8), 310);
  EXPECT_EQ(log[5], 7);
  // Starts as the opposite of the expected answer, so a query that leaves it untouched fails the
  // test.
  bool on = false;
  ASSERT_EQ(nvme_get_vwc(DiskPath(), &on), 0);
  EXPECT_TRUE(on);
  ASSERT_EQ(nvme_set_vwc(DiskPath(), false), 0);
  // Each path-level call opens the device anew, so this shows that the setting outlives the handle
  // that made it.
  ASSERT_EQ(nvme_get_vwc(DiskPath(), &on), 0);
  EXPECT_FALSE(on);
  EXPECT_EQ(nvme_dealloc_path(DiskPath()), 0);
}

TEST_F(NvmeQueryTest, InvalidControllerDataAndMissingPaths) {
  SetNvme("pci_vendor", 0);
  uint64_t caps = 0;
  EXPECT_EQ(nvme_identify(DiskPath(), &caps), -22);
  // The vendor id is made valid again first, so that the second -22 can only come from the missing
  // namespace.
  SetNvme("pci_vendor", 0x7E57);
  SetNvme("namespaces", 0);
  EXPECT_EQ(nvme_identify(DiskPath(), &caps), -22);
  EXPECT_EQ(nvme_identify("\\\\?\\scsi#disk&ven_nvme#none", &caps), -2);
}

// On the product's miniport the controller's queries reach the drive through
// the miniport, which answers from what the drive reported at bring-up, not
// from the machine's identity data.
TEST_F(NvmeQueryTest, AProductControllerIsAnsweredByTheMiniportFromTheDrive) {
  SetNvme("nqn", "nqn.test:a");
  std::string id = m().State()->at("nvme")[0]["device"].get<std::string>();
  m().Bind(id, {"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
  Info i = GetInfo(AdapterPath());
  ASSERT_EQ(i.rc, 0);
  EXPECT_EQ(i.nqn, "nqn.test:a");
  EXPECT_EQ(i.capacity, uint64_t{32} << 30);
  // Changed after the bind, so the old name in the next answer shows that the miniport keeps its
  // own copy.
  SetNvme("nqn", "nqn.test:b");
  EXPECT_EQ(GetInfo(AdapterPath()).nqn, "nqn.test:a");

  uint64_t caps = 0;
  ASSERT_EQ(nvme_identify(AdapterPath(), &caps), 0);
  EXPECT_TRUE(caps & NVME_CAP_VOLATILE_WRITE_CACHE);
  uint8_t log[512] = {};
  ASSERT_EQ(nvme_get_smart_log(AdapterPath(), log), 0);
  EXPECT_NE(log[1] | (log[2] << 8), 0);  // composite temperature
  bool on = false;
  ASSERT_EQ(nvme_get_vwc(AdapterPath(), &on), 0);
  EXPECT_TRUE(on);
  // The miniport serves no protocol set: its write cache follows the
  // product's own request.
  EXPECT_LT(nvme_set_vwc(AdapterPath(), false), 0);
  // Starts at -1 so that the comparison with the machine's node does not rest on a leftover value.
  int node = -1;
  ASSERT_EQ(get_device_numa_node(AdapterPath(), &node), 0);
  EXPECT_EQ(node, m().FindDevice(id)->numa_node);
}

// Each test's machine boots a kernel of its own: the miniport that served
// the product's controller on one machine does not answer for the controller
// of the same id on the next, and the kernel holds no memory once its
// machine is gone.
TEST(NvmeQueryMachines, TheNextMachineIsNotAnsweredByThePreviousMiniport) {
  // The two rounds differ in their NQN, so an answer left over from the first machine would show
  // as the wrong name. The machine is local to the loop body and is destroyed before the next one
  // is built.
  for (const char* nqn : {"nqn.test:first", "nqn.test:second"}) {
    sim::TestMachine machine(sim::MachineSpec{.nvme_count = 1, .gpu_count = 0});
    sim::Machine& m = machine.machine();
    m.Update([&](json& s) {
      s["nvme"][0]["nqn"] = nqn;
      return true;
    });
    std::string id = m.State()->at("nvme")[0]["device"].get<std::string>();
    m.Bind(id, {"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
    std::string read, model, serial, firmware, transport;
    uint64_t capacity = 0;
    ASSERT_EQ(tolva_os_nvme_get_info(m.FindDevice(id)->interfaces[0].symbolic_link, &read, &model,
                                     &serial, &firmware, &capacity, &transport, nullptr),
              0);
    EXPECT_EQ(read, nqn);
  }
  // Both machines are gone here, so an image or allocation still counted was left behind by one of
  // them.
  EXPECT_TRUE(sim::Kernel::Instance().LoadedImages().empty());
  EXPECT_EQ(sim::kernel::AllocatedPhysicalBytes(), 0u);
}

TEST(NvmeProtocolData, DataMustLieInsideTheBuffer) {
  // Offsets count from byte 8, so 40 means byte 48, and 48 + 4096 fills the 4144 bytes exactly.
  // Offset 48 would end at 4152. With 0xFFFFFFF0 and length 512, a sum kept in 32 bits would wrap
  // to 504 and seem to fit in 560, which is why that case is here.
  struct Case {
    uint32_t version, size, offset, length;
    size_t buffer;
    uint32_t min;
    long at;
  } cases[] = {
      {48, 48, 40, 4096, 4144, 4096, 48},
      {48, 48, 40, 512, 560, 512, 48},
      {48, 48, 48, 4096, 4144, 4096, -1},  // would run past the buffer
      {48, 48, 40, 4095, 4144, 4096, -1},  // too short
      {48, 48, 8, 4096, 4144, 4096, -1},   // inside the descriptor
      {48, 48, 0xFFFFFFF0, 512, 560, 512, -1},
      {40, 48, 40, 512, 560, 512, -1},  // not a protocol descriptor
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(c.buffer, 0);
    std::memcpy(&b[0], &c.version, 4);
    std::memcpy(&b[4], &c.size, 4);
    // Data offset and length sit at bytes 24 and 28, inside the protocol-specific block that
    // begins at byte 8.
    std::memcpy(&b[24], &c.offset, 4);
    std::memcpy(&b[28], &c.length, 4);
    EXPECT_EQ(nvme_protocol_data_at(b.data(), b.size(), c.min), c.at)
        << c.offset << " " << c.length;
  }
}

}  // namespace
}  // namespace tolva

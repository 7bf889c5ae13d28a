/*
 * Runs the driver moves and lookups against a simulated machine and checks the result in the
 * machine's own state: which driver service a device has and which shell commands were recorded.
 * The fixture builds a fresh machine for each test and puts two of its controllers on the
 * product's driver. The tests then address controllers by index through the fixture's parallel
 * lists of device ids and NQNs.
 */
#include "engine/platform/nvme_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/nvme_query.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"

namespace tolva {
namespace {

using nlohmann::json;

// The description has to equal the one the binding code compares with, or these controllers would
// not count as the product's. The INF name is the driver store entry that one test empties.
const sim::DriverBinding kProductDriver{"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0",
                                        "Quorvex"};

// Four controllers: 0 and 1 on the inbox driver, 2 on the product's driver
// but not configured, 3 on the product's driver and configured.
class BindingTest : public ::testing::Test {
 protected:
  BindingTest() : machine_(sim::MachineSpec{}) {
    auto state = m().State();
    // Both lists are filled from the same entry, so index i names one controller in each.
    for (const auto& e : (*state)["nvme"]) {
      ids_.push_back(e["device"]);
      nqns_.push_back(e["nqn"]);
    }
    m().Bind(ids_[2], kProductDriver);
    m().Bind(ids_[3], kProductDriver);
  }
  sim::Machine& m() { return machine_.machine(); }
  std::string DriverOf(const std::string& id) { return m().FindDevice(id)->driver.service; }
  std::vector<std::string> CommandLines() {
    std::vector<std::string> out;
    // The list is missing until a command has been recorded; the default then gives an empty
    // result.
    for (const auto& l : m().State()->value("command_lines", json::array())) out.push_back(l);
    return out;
  }

  sim::TestMachine machine_;
  std::vector<std::string> ids_, nqns_;
};

TEST_F(BindingTest, ListsControllersByOwner) {
  std::set<std::string> inbox, product;
  EXPECT_EQ(tolva_os_nvme_list(&inbox, false), 0);
  EXPECT_EQ(tolva_os_nvme_list(&product, true), 0);
  EXPECT_EQ(inbox.size(), 2u);
  EXPECT_EQ(product.size(), 2u);
  std::string path;
  // Trailing blanks on the wanted NQN are trimmed before the comparison, so this still matches.
  EXPECT_EQ(find_nvme_path_by_nqn(nqns_[0] + "   ", &path, false), 0);
  EXPECT_TRUE(inbox.count(path));
  // The same controller is not found when the search is limited to the other owner.
  EXPECT_EQ(find_nvme_path_by_nqn(nqns_[0], &path, true), -2);
}

TEST_F(BindingTest, StartGivesBackOnlyUnconfiguredControllersAndRunsNoCommand) {
  EXPECT_EQ(build_bind_map({nqns_[3]}), 0);
  EXPECT_EQ(DriverOf(ids_[2]), "stornvme");
  EXPECT_EQ(DriverOf(ids_[3]), "tolvanvme");
  EXPECT_EQ(DriverOf(ids_[0]), "stornvme");
  EXPECT_TRUE(CommandLines().empty());
}

// The exact list proves the order as well: three commands before the change and one after it.
TEST_F(BindingTest, BindRunsTheServiceCommandsInOrderAndMovesTheController) {
  EXPECT_EQ(bind_nvme(nqns_[0]), 0);
  EXPECT_EQ(DriverOf(ids_[0]), "tolvanvme");
  EXPECT_EQ(CommandLines(),
            (std::vector<std::string>{
                "diskperf.exe -N >nul 2>&1", "taskkill /F /IM taskmgr* >nul 2>&1",
                "taskkill /F /IM wmiapsrv* >nul 2>&1", "diskperf.exe -Y >nul 2>&1"}));
  // The inbox driver's disk of that namespace is gone.
  bool disk_present = false;
  // The flag stays false if no disk of this controller is listed at all, so a removed entry and
  // one marked absent both pass.
  for (const auto& d : m().Devices())
    if (d.kind == "disk" && d.parent == ids_[0]) disk_present = d.present;
  EXPECT_FALSE(disk_present);
}

// Neither call gets as far as SetDriverLocked: the first finds the controller already owned, the
// second finds it nowhere.
TEST_F(BindingTest, BindingABoundControllerRunsNothing) {
  EXPECT_EQ(bind_nvme(nqns_[3]), 0);
  EXPECT_TRUE(CommandLines().empty());
  EXPECT_EQ(bind_nvme("nqn.none"), -2);
}

TEST_F(BindingTest, UnbindByNqnGivesTheControllerBack) {
  EXPECT_EQ(unbind_nvme_by_nqn(nqns_[3]), 0);
  EXPECT_EQ(DriverOf(ids_[3]), "stornvme");
  // Three commands before and one after. The failing unbind below ends at the lookup and would add
  // none.
  EXPECT_EQ(CommandLines().size(), 4u);
  EXPECT_EQ(unbind_nvme_by_nqn(nqns_[0]), -2);  // not the product's
}

TEST_F(BindingTest, BindWithoutACompatibleProductDriverFails) {
  // With the entry's driver list emptied, the search for a compatible driver finds no fit, and the
  // bind must report that instead of success.
  m().Update([](json& s) {
    for (auto& p : s["driver_store"])
      if (p["published"] == "oem1.inf") p["drivers"] = json::array();
    return true;
  });
  EXPECT_LT(bind_nvme(nqns_[0]), 0);
  EXPECT_EQ(DriverOf(ids_[0]), "stornvme");
}

TEST_F(BindingTest, AddressesAndNumaNodeByNqn) {
  PciAddress own = 0, slot = 0;
  ASSERT_EQ(get_pci_address_by_nqn(nqns_[0], &own, false), 0);
  ASSERT_EQ(get_slot_bdf_by_nqn(nqns_[0], &slot, false), 0);
  auto dev = m().FindDevice(ids_[0]);
  auto port = m().FindDevice(dev->parent);
  // The bus sits from bit 16 and the device from bit 8, so bus 3 with device and function 0 gives
  // 0x30000. The port's address below also carries its device number.
  EXPECT_EQ(own, (uint64_t{dev->pci->bus} << 16));
  EXPECT_EQ(slot, (uint64_t{port->pci->bus} << 16) | (port->pci->device << 8));
  // Starts at a value the lookup does not use for "unknown", which is -1, so a match shows that
  // the node was written.
  int node = -5;
  EXPECT_EQ(get_numa_node_by_nqn(nqns_[0], &node), 0);
  EXPECT_EQ(node, dev->numa_node);
  EXPECT_EQ(get_numa_node_by_nqn("nqn.none", &node), -2);
}

}  // namespace
}  // namespace tolva

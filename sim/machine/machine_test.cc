#include "sim/machine/machine.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sim/machine/device_events.h"
#include "sim/machine/machine_builder.h"
#include "sim/machine/pci_config.h"
#include "sim/machine/test_machine.h"

namespace sim {
namespace {

TEST(Machine, CreateBuildsSlotsSsdsDisksAndGpu) {
  MachineSpec spec;
  spec.nvme_count = 2;
  spec.slots = 4;
  spec.nvme_size_bytes = uint64_t{1} << 30;
  spec.numa_nodes = 2;
  TestMachine t(spec);
  Machine& m = t.machine();

  int ports = 0, nvme = 0, disks = 0, gpus = 0;
  for (const Device& d : m.Devices()) {
    ports += d.kind == "pci_port" && d.pci && d.pci->slot > 0;
    nvme += d.kind == "nvme";
    disks += d.kind == "disk" && d.present;
    gpus += d.kind == "gpu";
  }
  EXPECT_EQ(ports, 4);
  EXPECT_EQ(nvme, 2);
  EXPECT_EQ(disks, 3);  // the boot disk and one per SSD
  EXPECT_EQ(gpus, 1);

  auto state = m.State();
  const auto& ssd = state->at("nvme").at(1);
  EXPECT_EQ(state->at("nvme").at(0).at("numa_node"), 0);
  EXPECT_EQ(ssd.at("numa_node"), 0);  // slots 1-2 on node 0, 3-4 on node 1
  struct stat st;
  ASSERT_EQ(::stat(m.HostPath(ssd.at("backing").get<std::string>()).c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), spec.nvme_size_bytes);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // sparse

  auto controller = m.FindDevice(ssd.at("device").get<std::string>());
  ASSERT_TRUE(controller && controller->pci);
  EXPECT_EQ(controller->driver.service, kInboxNvmeService);
  auto config = m.HostPath(controller->pci->config_file);
  EXPECT_EQ(ReadPciConfig(config, 0, 2), 0x7E57u);
  EXPECT_EQ(ReadPciConfig(config, 0x0A, 2), 0x0108u);  // mass storage, NVM
  // The parent port carries the slot's PCI Express capability.
  auto port = m.FindDevice(controller->parent);
  ASSERT_TRUE(port && port->pci);
  EXPECT_EQ(port->pci->slot, 2);
  auto port_config = m.HostPath(port->pci->config_file);
  EXPECT_EQ(ReadPciConfig(port_config, 0x70, 1), 0x10u);
  EXPECT_EQ(*ReadPciConfig(port_config, 0x70 + 0x14, 4) >> 19, 2u);
}

TEST(Machine, BindingAnNvmeControllerAwayFromTheInboxDriverTakesItsDiskAway) {
  MachineSpec spec;
  spec.nvme_count = 1;
  spec.nvme_size_bytes = uint64_t{1} << 30;
  TestMachine t(spec);
  Machine& m = t.machine();
  std::string controller = m.State()->at("nvme").at(0).at("device");
  auto disk_of = [&] {
    for (const Device& d : m.Devices()) {
      if (d.kind == "disk" && d.parent == controller) return d;
    }
    throw std::runtime_error("no disk");
  };
  ASSERT_TRUE(disk_of().present);

  m.Bind(controller, {"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
  EXPECT_FALSE(disk_of().present);
  EXPECT_FALSE(disk_of().interfaces.at(0).active);
  EXPECT_EQ(m.FindDevice(controller)->properties.at("DeviceDesc"), "Tolva NVMe Controller");

  m.Bind(controller,
         {kInboxNvmeDescription, "stornvme.inf", kInboxNvmeService, "10.0.26100.1", "Microsoft"});
  EXPECT_TRUE(disk_of().present);
}

TEST(Machine, FaultsMatchByApiTargetAndCodeAndRunOut) {
  TestMachine t;
  Machine& m = t.machine();
  m.AddFault({"DeviceIoControl", "\\\\?\\dev#1", 0x4D038, 31, false, 2});
  EXPECT_FALSE(m.TakeFault("DeviceIoControl", {"\\\\?\\dev#2"}, 0x4D038));
  EXPECT_FALSE(m.TakeFault("DeviceIoControl", {"\\\\?\\DEV#1"}, 0x2D1400));
  EXPECT_FALSE(m.TakeFault("ReadFile", {"\\\\?\\DEV#1"}));
  for (int i = 0; i < 2; ++i) {
    auto f = m.TakeFault("DeviceIoControl", {"other", "\\\\?\\DEV#1"}, 0x4D038);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, 31u);
  }
  EXPECT_FALSE(m.TakeFault("DeviceIoControl", {"\\\\?\\dev#1"}, 0x4D038));
}

TEST(Machine, FaultWithSkipLetsTheFirstMatchesPass) {
  TestMachine t;
  Machine& m = t.machine();
  Fault fault{"ReadFile", "", std::nullopt, 23, false, 1};
  fault.skip = 2;
  m.AddFault(fault);
  EXPECT_FALSE(m.TakeFault("ReadFile", {"a"}));
  EXPECT_FALSE(m.TakeFault("ReadFile", {"a"}));
  EXPECT_TRUE(m.TakeFault("ReadFile", {"a"}));
  EXPECT_FALSE(m.TakeFault("ReadFile", {"a"}));
}

TEST(Machine, RegistryIsSharedBetweenOpenersOfOneFolder) {
  TestMachine t;
  Machine other(t.folder());  // another opener with caches of its own
  Registry& a = t.machine().registry();
  Registry& b = other.registry();
  const char* key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\Test";
  EXPECT_TRUE(a.CreateKey(key));
  EXPECT_FALSE(b.CreateKey("hklm\\software\\QUORVEX\\test"));
  ASSERT_TRUE(b.SetValue(key, "Count", Registry::Dword(7)));
  ASSERT_TRUE(a.SetValue(key, "Name", Registry::String("tolva")));
  ASSERT_TRUE(a.SetValue(key, "List", Registry::MultiString({"a", "bc"})));
  EXPECT_EQ(a.GetValue(key, "count")->data, Registry::Dword(7).data);
  EXPECT_EQ(b.GetValue(key, "NAME")->data, Registry::String("tolva").data);
  EXPECT_EQ(b.GetValue(key, "List")->type, 7u);
  EXPECT_EQ(*b.CanonicalKey("hklm\\software\\quorvex\\TEST"), key);
  EXPECT_FALSE(b.DeleteKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex"));  // has a subkey
  EXPECT_TRUE(b.DeleteValue(key, "Count"));
  EXPECT_FALSE(a.GetValue(key, "Count"));
}

TEST(DeviceEvents, InterfaceChangesOfTheTreeArePublished) {
  TestMachine t;
  Machine& m = t.machine();
  Device d;
  d.instance_id = "ROOT\\TEST\\0000";
  d.class_guid = kClassSystem;
  d.interfaces.push_back(
      {kInterfaceDisk, "\\\\?\\root#test#0000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", true});
  m.AddDevice(d);

  std::mutex mu;
  std::vector<std::pair<DeviceEvent::Kind, std::string>> seen;
  int id = DeviceEvents::Instance().Subscribe([&](const DeviceEvent& e) {
    std::lock_guard<std::mutex> guard(mu);
    seen.emplace_back(e.kind, e.symbolic_link);
  });
  DeviceEvents::Instance().Drain();
  m.SetInterfaceActive(d.interfaces[0].symbolic_link, false);
  DeviceEvents::Instance().PollMachine();
  m.SetInterfaceActive(d.interfaces[0].symbolic_link, true);
  DeviceEvents::Instance().PollMachine();
  DeviceEvents::Instance().Drain();
  DeviceEvents::Instance().Unsubscribe(id);

  std::lock_guard<std::mutex> guard(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, DeviceEvent::Kind::kInterfaceRemoval);
  EXPECT_EQ(seen[1].first, DeviceEvent::Kind::kInterfaceArrival);
  EXPECT_EQ(seen[1].second, d.interfaces[0].symbolic_link);
}

}  // namespace
}  // namespace sim

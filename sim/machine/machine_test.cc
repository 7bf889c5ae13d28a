#include "sim/machine/machine.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "sim/machine/device_events.h"
#include "sim/machine/device_object.h"
#include "sim/machine/machine_builder.h"
#include "sim/machine/pci_config.h"
#include "sim/machine/port_writes.h"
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

// Whether any fault is armed is kept between requests; a fault armed by
// another opener (another process of the machine) shows at the next asking,
// and so does its clearing.
TEST(Machine, AFaultArmedElsewhereShowsAtTheNextAsking) {
  TestMachine t;
  Machine& m = t.machine();
  Machine other(t.folder());
  EXPECT_FALSE(m.HoldsFaults());
  EXPECT_FALSE(m.HoldsFaults());
  other.AddFault({"ReadFile", "", std::nullopt, 23, false, 1});
  EXPECT_TRUE(m.HoldsFaults());
  other.ClearFaults();
  EXPECT_FALSE(m.HoldsFaults());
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

// Runs `body` in a forked child and answers its exit status (-1: no exit).
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Permission bits bind only a process without the administrator's override.
bool DropPrivileges() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Machine, ADefaultMachineIsBuiltOnlyInANewOrEmptyFolder) {
  TestMachine t;
  std::filesystem::path fresh = t.folder() / "fresh", empty = t.folder() / "empty",
                        used = t.folder() / "used";
  std::filesystem::create_directories(empty);
  for (const auto& folder : {fresh, empty}) {
    Machine m(folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "machine.json")) << folder;
    EXPECT_FALSE(m.State()->at("nvme").empty()) << folder;
  }

  MachineSpec spec;
  spec.nvme_count = 1;
  spec.nvme_size_bytes = uint64_t{1} << 30;
  Machine::Create(used, spec);
  std::filesystem::path image = used / Machine(used).State()->at("nvme").at(0).at("backing");
  std::filesystem::remove(used / "machine.json");
  for (const auto& open : std::vector<std::function<void()>>{
           [&] { Machine m(used); }, [&] { Machine::Create(used, MachineSpec{}); }}) {
    try {
      open();
      ADD_FAILURE() << "a folder with images but no machine.json was used";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("no machine.json"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(used / "machine.json"));
  EXPECT_EQ(std::filesystem::file_size(image), spec.nvme_size_bytes);
}

// A second process of the read-only case: opens the machine of
// TOLVA_SIM_MACHINE the way every platform call does.
TEST(Machine, DISABLED_OpenTheCurrentMachine) {
  Machine::Current();
}

TEST(Machine, AFolderThatCannotBeWrittenIsRefusedWithItsReason) {
  TestMachine t;
  std::filesystem::path folder = t.folder() / "machine";
  Machine::CreateEmpty(folder);
  using std::filesystem::perms;
  std::filesystem::permissions(t.folder(),
                               perms::owner_all | perms::others_read | perms::others_exec);
  std::filesystem::permissions(
      folder, perms::owner_read | perms::owner_exec | perms::others_read | perms::others_exec);

  // Opened in a test: the reason, as an exception.
  EXPECT_EQ(InChild([&] {
              if (!DropPrivileges()) return 10;
              try {
                Machine m(folder);
                return 11;
              } catch (const std::runtime_error& e) {
                return std::string(e.what()).find("is not writable") != std::string::npos ? 0 : 12;
              }
            }),
            0);

  // Opened by a program's first platform call: the reason on standard error
  // and the program ends with its exit status, not an abort.
  std::filesystem::path errors = t.folder() / "stderr.txt";
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = InChild([&] {
    int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !DropPrivileges()) return 10;
    ::dup2(fd, 2);
    ::setenv("TOLVA_SIM_MACHINE", folder.c_str(), 1);
    std::string filter = "--gtest_filter=Machine.DISABLED_OpenTheCurrentMachine";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    ::execv(exe.c_str(), argv);
    return 14;
  });
  std::filesystem::permissions(folder, perms::owner_all);
  EXPECT_EQ(status, kUnusableMachineExitCode);
  EXPECT_NE(
      ReadText(errors).find("cannot open the simulated machine: the simulated machine folder " +
                            folder.string() + " is not writable: Permission denied"),
      std::string::npos)
      << ReadText(errors);
}

// Processes that change the machine at once: every change is kept, and no
// reader ever sees half a document.
TEST(Machine, UpdatesFromSeveralProcessesAtOnceAreAllKept) {
  TestMachine t;
  constexpr int kProcesses = 4, kUpdates = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      try {
        Machine m(t.folder());  // an opener with caches of its own
        for (int i = 0; i < kUpdates; ++i) {
          m.Update([&](nlohmann::json& doc) {
            doc["count"] = doc.value("count", 0) + 1;
            doc["by"][std::to_string(p)] = i + 1;
            return true;
          });
          failures += !m.State()->contains("devices");
        }
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto doc = nlohmann::json::parse(ReadText(t.folder() / "machine.json"));
  EXPECT_EQ(doc.value("count", 0), kProcesses * kUpdates);
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(doc["by"].value(std::to_string(p), 0), kUpdates);
  EXPECT_TRUE(doc.contains("devices"));
}

// A reader that has its document in hand must still see every write made
// since, by another opener of the process or by another process: a fault
// injected from outside fails the very next request.
TEST(Machine, EachReaderSeesTheWritesOfOtherOpenersAtOnce) {
  TestMachine t;
  Machine other(t.folder());
  for (int round = 1; round <= 20; ++round) {
    Machine& writer = round % 2 ? t.machine() : other;
    Machine& reader = round % 2 ? other : t.machine();
    ASSERT_TRUE(reader.State()->contains("devices"));
    std::optional<uint64_t> before = reader.StateWriteCount();
    // Documents of one size, written within the file system's time stamp
    // granularity, look alike to a stat.
    writer.Update([&](nlohmann::json& doc) {
      doc["round"] = round % 10;
      return true;
    });
    // What the reader kept from the document it must read again: the count
    // it checks without a lock says so, and no write is under way.
    std::optional<uint64_t> after = reader.StateWriteCount();
    ASSERT_TRUE(before && after) << round;
    EXPECT_NE(*after, *before) << round;
    EXPECT_EQ(*after % 2, 0u) << round;
    EXPECT_EQ(reader.State()->value("round", -1), round % 10) << round;
  }
  EXPECT_FALSE(t.machine().TakeFault("ReadFile", {"disk"}));
  std::optional<uint64_t> before_child = t.machine().StateWriteCount();
  int child = InChild([&] {
    Machine m(t.folder());
    m.AddFault({"ReadFile", "disk", std::nullopt, 23, false, 1});
    return 0;
  });
  ASSERT_EQ(child, 0);
  EXPECT_NE(t.machine().StateWriteCount(), before_child);
  ASSERT_TRUE(t.machine().TakeFault("ReadFile", {"disk"}));
  EXPECT_FALSE(other.TakeFault("ReadFile", {"disk"}));  // the one failure is taken
}

// The device tree a reader looked up before must follow every change of the
// tree by another opener at once, whichever call reads it.
TEST(Machine, EachReaderSeesTheDeviceChangesOfOtherOpenersAtOnce) {
  MachineSpec spec;
  spec.nvme_count = 1;
  spec.nvme_size_bytes = uint64_t{1} << 30;
  TestMachine t(spec);
  Machine other(t.folder());
  std::optional<Device> disk = t.machine().FindDiskByNumber(1);
  ASSERT_TRUE(disk);
  for (int round = 1; round <= 6; ++round) {
    Machine& writer = round % 2 ? t.machine() : other;
    Machine& reader = round % 2 ? other : t.machine();
    ASSERT_TRUE(reader.FindDevice(disk->instance_id));  // the tree is in hand
    bool present = round % 3 != 0;
    writer.SetPresent(disk->instance_id, present);
    EXPECT_EQ(reader.FindDevice(disk->instance_id)->present, present) << round;
    EXPECT_EQ(reader.FindDiskByNumber(1).has_value(), present) << round;
    int listed = 0;
    for (const Device& d : reader.Devices())
      listed += d.instance_id == disk->instance_id && d.present;
    EXPECT_EQ(listed, present ? 1 : 0) << round;
  }
  std::string id = "ROOT\\TEST\\" + std::to_string(::getpid());
  Device added;
  added.instance_id = id;
  added.kind = "test";
  other.AddDevice(added);
  EXPECT_TRUE(t.machine().FindDevice(id));
  t.machine().RemoveDevice(id);
  EXPECT_FALSE(other.FindDevice(id));
}

// The log of port writes keeps the newest writes in order however long the
// lighter runs, and another opener reads the writes of this one.
TEST(Machine, PortWritesKeepTheNewestInOrder) {
  TestMachine t;
  Machine other(t.folder());
  EXPECT_TRUE(PortWrites(other).empty());
  constexpr int kWrites = 3000;  // past the size at which the log is cut back
  for (int i = 0; i < kWrites; ++i) {
    LogPortWrite(t.machine(), "0000:20:00.0", 0x58, 2, static_cast<uint32_t>(i), 1000 + i);
  }
  std::vector<nlohmann::json> writes = PortWrites(other);
  ASSERT_EQ(writes.size(), kKeptPortWrites);
  for (size_t k = 0; k < writes.size(); ++k) {
    ASSERT_EQ(writes[k].value("value", -1), kWrites - static_cast<int>(kKeptPortWrites - k));
  }
  EXPECT_EQ(writes.back()["port"], "0000:20:00.0");
  EXPECT_EQ(writes.back()["offset"], 0x58);
  EXPECT_EQ(writes.back()["width"], 2);
  EXPECT_EQ(writes.back()["time_us"], 1000 + kWrites - 1);
  EXPECT_FALSE(t.machine().State()->contains("pci_port_writes"));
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

// A test's machine stays current after its folder is removed; a change seen
// late on it (device events watch every machine's file) must not end the
// process.
TEST(DeviceEvents, AMachineWhoseFolderIsGoneHasNothingToReport) {
  int id = DeviceEvents::Instance().Subscribe([](const DeviceEvent&) {});
  auto t = std::make_unique<TestMachine>();
  t->machine().Update([](nlohmann::json& doc) {
    doc["touched"] = true;
    return true;
  });
  t.reset();
  EXPECT_NO_THROW(DeviceEvents::Instance().PollMachine());
  DeviceEvents::Instance().Unsubscribe(id);
}

TEST(DeviceObjects, AMachineFixtureEndingKeepsOnlyTheHostsFactories) {
  struct Answer : DeviceObject {
    void Dispatch(const DeviceRequestPtr&) override {}
  };
  Device d;
  d.instance_id = "ROOT\\TEST\\0000";
  auto host_object = std::make_shared<Answer>();
  int host = DeviceObjects::Instance().AddHostFactory(
      [&](const Device&, const DeviceInterface*) -> std::shared_ptr<DeviceObject> {
        return host_object;
      });
  {
    TestMachine t;
    DeviceObjects::Instance().AddFactory(
        [](const Device&, const DeviceInterface*) { return std::make_shared<Answer>(); });
  }
  // The next machine's opens still reach the host's factory, and only it.
  EXPECT_EQ(DeviceObjects::Instance().ForDevice(d, nullptr), host_object);
  DeviceObjects::Instance().RemoveFactory(host);
  DeviceObjects::Instance().Clear();
  EXPECT_EQ(DeviceObjects::Instance().ForDevice(d, nullptr), nullptr);
}

}  // namespace
}  // namespace sim

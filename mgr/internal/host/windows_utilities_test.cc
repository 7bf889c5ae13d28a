// The host utilities against the simulated machine: the vendor's report program (its stand-in
// installed on the machine's C:), the power plan, WMI, processor times and memory.

#include "mgr/internal/host/windows_utilities.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mgr/internal/host/logged_machine_test.h"
#include "mgr/internal/host/metrics.h"
#include "mgr/internal/host/network.h"
#include "sim/machine/machine.h"
#include "sim/machine/paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One GPU is what the report test counts on.
sim::MachineSpec OneGpu() {
  sim::MachineSpec spec;
  spec.nvme_count = 0;
  spec.gpu_count = 1;
  return spec;
}

// Google Test builds a new fixture for each test, so state set by one test does not reach the
// next. The report program is absent until a test installs it.
class HostTest : public LoggedMachineTest {
 protected:
  HostTest() : LoggedMachineTest(OneGpu()) {}
  // Puts the report program's stand-in where Windows keeps it.
  void InstallNvidiaSmi() {
    // The machine's C: is the folder drive_c. The copy overwrites, so a file already there does
    // not make the call fail.
    fs::path folder = machine_.folder() / "drive_c" / "Windows" / "System32";
    fs::create_directories(folder);
    fs::copy_file(TOLVA_SIM_NVIDIA_SMI, folder / "nvidia-smi",
                  fs::copy_options::overwrite_existing);
  }
  // Replaces the whole value under `key` and merges nothing. Setting "wmi" with a single class
  // therefore removes the other classes, which the server test relies on.
  void SetState(const char* key, const json& value) {
    machine_.machine().Update([&](json& state) {
      state[key] = value;
      return true;
    });
  }

  WindowsUtilities utils_;
};

TEST_F(HostTest, GPUsOfTheMachinesReport) {
  InstallNvidiaSmi();
  std::vector<GPUInfo> gpus = utils_.GetGPUs();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Model, "Simulated GPU");
  EXPECT_EQ(gpus[0].Uuid, "GPU-7e570000-0000-4000-8000-000000000000");
  EXPECT_EQ(gpus[0].Serial, std::nullopt);
  EXPECT_EQ(gpus[0].Arch, Ampere);
}

TEST_F(HostTest, TheReportIsReadFromBothStreamsAndAFailureGivesNoGPU) {
  InstallNvidiaSmi();
  const std::string report =
      "Attached GPUs : 1\nGPU 00000000:3B:00.0\n    Product Name : Card\n"
      "    Product Brand : Brand\n    Product Architecture : Hopper\n"
      "    Serial Number : 77\n    GPU UUID : GPU-77\n";
  // Standard output is empty and the report is on standard error, yet the GPU must be found.
  SetState("nvidia_smi", {{"stdout", ""}, {"stderr", report}, {"exit_code", 0}});
  std::vector<GPUInfo> gpus = utils_.GetGPUs();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Arch, Hopper);
  EXPECT_EQ(gpus[0].Serial, "77");

  // The same report is complete on standard output, but exit code 9 outweighs it: no GPU is
  // returned and the log names the status.
  SetState("nvidia_smi", {{"stdout", report}, {"exit_code", 9}});
  EXPECT_TRUE(utils_.GetGPUs().empty());
  EXPECT_NE(LogText().find("failed to exec nvidia-smi: exit status 9"), std::string::npos);
}

TEST_F(HostTest, AMissingReportProgramGivesNoGPU) {
  // The program was never installed, so it cannot be started. The log check stops at the colon and
  // leaves the system's reason open.
  EXPECT_TRUE(utils_.GetGPUs().empty());
  EXPECT_NE(LogText().find("failed to exec nvidia-smi: "), std::string::npos);
}

TEST_F(HostTest, SleepOrHibernationAfterATimeOnEitherPowerSource) {
  // A key is the subgroup's GUID, a slash and the setting's GUID. The two keys must name the
  // settings IsSleepRelatedEnabled reads, GUID_STANDBY_TIMEOUT here and GUID_HIBERNATE_TIMEOUT
  // next, both under GUID_SLEEP_SUBGROUP.
  const std::string sleep =
      "{238C9FA8-0AAD-41ED-83F4-97BE242C8F20}/{29F6C1DB-86DA-48C5-9FDB-F2B67B1F44DA}";
  const std::string hibernate =
      "{238C9FA8-0AAD-41ED-83F4-97BE242C8F20}/{9D7815A6-7EE4-497E-8888-515A05F02364}";
  struct Case {
    int sleep_ac, sleep_dc, hibernate_ac, hibernate_dc;
    bool enabled;
  };
  // Times are in seconds. Each true case has a single nonzero value, so it fails if that one read
  // is left out or mixed up with another that is zero.
  const Case cases[] = {
      {1800, 0, 0, 0, true}, {0, 0, 0, 0, false}, {0, 0, 0, 7200, true}, {0, 600, 0, 0, true}};
  for (const Case& c : cases) {
    SetState("power", {{"values",
                        {{sleep, {{"ac", c.sleep_ac}, {"dc", c.sleep_dc}}},
                         {hibernate, {{"ac", c.hibernate_ac}, {"dc", c.hibernate_dc}}}}}});
    auto [enabled, err] = utils_.IsSleepRelatedEnabled();
    EXPECT_FALSE(err);
    EXPECT_EQ(enabled, c.enabled) << c.sleep_ac << " " << c.sleep_dc << " " << c.hibernate_ac;
  }
  // This is the first case's line. With 1800 in the first place only, it shows that the mains
  // value of sleep is not swapped with the battery one.
  EXPECT_NE(LogText().find("[host] sleepAfterAC: 1800; sleepAfterDC: 0; hibernateAfterAC: 0, "
                           "hibernateAfterDC: 0"),
            std::string::npos);
}

TEST_F(HostTest, AnUnreadableActiveSchemeFails) {
  // The second name holds the error, so a false `ok` means that the call succeeded.
  auto [plain, ok] = utils_.IsSleepRelatedEnabled();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(plain);  // the default plan never sleeps
  sim::Fault fault;
  fault.api = "PowerGetActiveScheme";
  fault.error = 5;
  // The first call has already loaded the power functions, so the fault acts on the call itself.
  // It returns 5, and any nonzero code ends the check before a timeout is read.
  machine_.machine().AddFault(fault);
  auto [enabled, err] = utils_.IsSleepRelatedEnabled();
  EXPECT_EQ(err.Message(), "unknown error: 5");
}

TEST_F(HostTest, ServerInfoFromTheFirstRowOfEachQuery) {
  ServerInfo info = utils_.GetServerInfo();
  EXPECT_EQ(info.Vendor, "Tolva Sim");
  EXPECT_EQ(info.Product, "Simulated Server");
  EXPECT_EQ(info.OsName, "Microsoft Windows Server 2022 Standard");

  // There are now two computer rows and no operating-system class. The first row must win, and the
  // failing second query must leave OsName empty without disturbing vendor and product.
  SetState("wmi", {{"ROOT\\CIMV2",
                    {{"Win32_ComputerSystem",
                      {{{"Manufacturer", "First"}, {"Model", "M1"}},
                       {{"Manufacturer", "Second"}, {"Model", "M2"}}}}}}});
  info = utils_.GetServerInfo();
  EXPECT_EQ(info.Vendor, "First");
  EXPECT_EQ(info.Product, "M1");
  EXPECT_EQ(info.OsName, "");
  EXPECT_NE(LogText().find("[Host] failed to get os info "), std::string::npos);
}

TEST_F(HostTest, ProcessorsFromTheirRecords) {
  std::vector<CPUInfo> cpus = utils_.GetCpuInfo();
  ASSERT_EQ(cpus.size(), 1u);
  // The id is the row's index, so a single processor has 0.
  EXPECT_EQ(cpus[0].ProcessorId, 0u);
  EXPECT_EQ(cpus[0].Vendor, "GenuineIntel");
  EXPECT_EQ(cpus[0].ModelName, "Simulated Xeon CPU @ 2.40GHz");
  EXPECT_EQ(cpus[0].CPUMHz, 2400);
  EXPECT_EQ(cpus[0].CPUCores, 8u);
  // GetCpuInfo does not fill this field, so it keeps its default.
  EXPECT_EQ(cpus[0].AddressSizes, "");

  // The class exists but has no rows, which must be logged as a failure too.
  SetState("wmi", {{"ROOT\\CIMV2", {{"Win32_Processor", json::array()}}}});
  EXPECT_TRUE(utils_.GetCpuInfo().empty());
  EXPECT_NE(LogText().find("[Host] failed to get cpu information, err: "), std::string::npos);
}

TEST_F(HostTest, OperationsOfAnotherPlatformRaise) {
  common::BlockDevice dev;
  // Returning normally counts as a failure, and so does a panic with another text. An exception of
  // another type is not caught here and fails the test through Google Test.
  auto raises = [](const std::function<void()>& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no failure raised, wanted " << text;
    } catch (const log::Panic& panic) {
      EXPECT_EQ(std::string(panic.what()), text);
    }
  };
  raises([&] { utils_.GetAllProcs(); }, "not implemented");
  raises([&] { utils_.GetPartitionTable(dev); }, "not implemented");
  raises([&] { utils_.GetEFIPartition(dev); }, "not implemented");
  raises([&] { utils_.GetBootEFIDevice(); }, "not implemented");
  raises([&] { utils_.IsDriveBusy("PhysicalDrive1"); }, "not implemented");
  // A null configuration will do, because the call raises before it looks at its arguments.
  raises([&] { utils_.ResetNode(nullptr, true); }, "not implemented");
  raises([&] { utils_.GetMdDriveInfo(dev, 1); }, "not supported");
  raises([&] { utils_.GetMdDrives(dev); }, "not supported");
  // GPU sensors are the exception in this test: they give an empty list and raise nothing.
  EXPECT_TRUE(utils_.GetGPUsSensorInfo().empty());
}

TEST_F(HostTest, ProcessorTimesOverOneSecondAndMemory) {
  // Kernel time includes idle time: 0.3 s of system work in the second.
  SetState("host_metrics",
           {{"cpu_times", {{"idle", 1000000000}, {"kernel", 1500000000}, {"user", 300000000}}}});
  // The wait is passed in as a function, so no real second goes by: it moves the counters between
  // the two samples. In units of 100 ns, idle grows by 5,000,000, kernel by 8,000,000 and user by
  // 2,000,000. Kernel plus user is 10,000,000, the whole second. System is 8,000,000 - 5,000,000 =
  // 3,000,000, or 30 %, with user at 20 % and idle at 50 %.
  auto [cpu, err] = GetCPUUtilization([&](std::chrono::steady_clock::duration d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    SetState("host_metrics",
             {{"cpu_times", {{"idle", 1005000000}, {"kernel", 1508000000}, {"user", 302000000}}}});
  });
  ASSERT_FALSE(err);
  EXPECT_NEAR(cpu.User, 20, 1e-6);
  EXPECT_NEAR(cpu.System, 30, 1e-6);
  EXPECT_NEAR(cpu.Idle, 50, 1e-6);
  EXPECT_EQ(cpu.Iowait + cpu.SoftIRQ, 0);

  // Of 16 GiB, 4 are available, so 12 are used and 12 / 16 is 75 %. Free and Available both report
  // the available figure.
  SetState("host_metrics",
           {{"memory", {{"total", uint64_t{16} << 30}, {"available", uint64_t{4} << 30}}}});
  auto [mem, mem_err] = GetMem();
  ASSERT_FALSE(mem_err);
  EXPECT_EQ(mem.Total, uint64_t{16} << 30);
  EXPECT_EQ(mem.Free, uint64_t{4} << 30);
  EXPECT_EQ(mem.Available, uint64_t{4} << 30);
  EXPECT_EQ(mem.Used, uint64_t{12} << 30);
  EXPECT_EQ(mem.UsedPercent, 75);
}

TEST_F(HostTest, NetworkInterfacesWithTheirAddresses) {
  // Type 24 is IF_TYPE_SOFTWARE_LOOPBACK, from which the loopback flag comes. Adapters that do not
  // mention "up" are expected to be up.
  SetState("network", json::array({
                          {{"name", "Loopback Pseudo-Interface 1"},
                           {"index", 1},
                           {"mtu", 1500},
                           {"type", 24},
                           {"unicast", {"127.0.0.1/8", "::1/128"}}},
                          {{"name", "Ethernet0"},
                           {"index", 4},
                           {"mtu", 9000},
                           {"mac", "00:15:5d:01:02:03"},
                           {"unicast", {"192.168.1.10/24", "fe80::1/64"}},
                           {"multicast", {"224.0.0.1", "ff02::1"}}},
                          {{"name", "Down"}, {"index", 5}, {"up", false}},
                      }));
  auto [ifaces, err] = GetNetIfaces();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(ifaces.size(), 3u);
  EXPECT_EQ(ifaces[0].Name, "Loopback Pseudo-Interface 1");
  // A loopback interface has no broadcast flag, whereas the other two adapters have it.
  EXPECT_EQ(ifaces[0].Flags, FlagUp | FlagRunning | FlagLoopback | FlagMulticast);
  EXPECT_EQ(ifaces[0].Addr, (std::vector<std::string>{"127.0.0.1/8", "::1/128"}));
  EXPECT_EQ(ifaces[1].MTU, 9000);
  EXPECT_EQ(ifaces[1].Flags, FlagUp | FlagRunning | FlagBroadcast | FlagMulticast);
  EXPECT_EQ(ifaces[1].HardwareAddr, (std::vector<uint8_t>{0x00, 0x15, 0x5d, 0x01, 0x02, 0x03}));
  EXPECT_EQ(ifaces[1].Addr, (std::vector<std::string>{"192.168.1.10/24", "fe80::1/64"}));
  EXPECT_EQ(ifaces[1].McastAddr, (std::vector<std::string>{"224.0.0.1", "ff02::1"}));
  // An adapter that is down is still listed. It loses Up and Running together and keeps the flags
  // that follow from its kind.
  EXPECT_EQ(ifaces[2].Flags, FlagBroadcast | FlagMulticast);

  sim::Fault fault;
  fault.api = "GetAdaptersAddresses";
  // ERROR_NOT_ENOUGH_MEMORY is 8, the number expected in the message below.
  fault.error = ERROR_NOT_ENOUGH_MEMORY;
  machine_.machine().AddFault(fault);
  auto [none, failed] = GetNetIfaces();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(common::Compare(failed, common::ErrInternal));
  EXPECT_EQ(failed.Message(), "GetAdaptersAddresses: error 8");
}

TEST_F(HostTest, TheHostsOwnInterfacesWithoutAFixture) {
  // No "network" state is set, so the interfaces are those of the host running the test. A
  // loopback among them is all that is asked for, since names and counts differ between hosts.
  auto [ifaces, err] = GetNetIfaces();
  ASSERT_FALSE(err) << err.Message();
  bool loopback = false;
  for (const netIface& i : ifaces) loopback = loopback || (i.Flags & FlagLoopback);
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace tolvamgr::host

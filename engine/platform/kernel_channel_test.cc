// The kernel channel through the whole chain: wrapper, device control,
// the virtual NVMe controller driver, the kernel library, simulated memory.

#include "engine/platform/kernel_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "engine/platform/captured_log.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/nvme_drive_test_util.h"
#include "sim/machine/device_object.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_builder.h"
#include "sim/machine/test_machine.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace {

// Gives each test a fresh simulated machine with the driver's device on it. A test that fails
// keeps its folder on disk for inspection.
class KernelChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine with two NUMA nodes is made in a folder of the test machine's.
    ASSERT_TRUE(nvme_drive_test::UseMachineWithNodes0And3(test_machine_.folder() / "nodes"));
    machine_ = &sim::Machine::Current();
    // Drops requests recorded earlier, so that index 0 in ControlRequests is the first request of
    // the test itself.
    sim::Kernel::Instance().ClearControlRequests();
  }
  void TearDown() override {
    sim::Kernel::Instance().Shutdown();
    if (HasFailure()) {
      std::cerr << "The machine stays in " << test_machine_.folder() << "\n";
      // Must happen here, before the member test_machine_ is destroyed after TearDown.
      test_machine_.Keep();
    }
  }
  sim::TestMachine test_machine_;
  sim::Machine* machine_ = nullptr;
};

// Checks the envelope bytes without a driver, for an empty payload and for one of 24 bytes.
TEST(KernelControlRequest, Envelope) {
  uint8_t payload[24];
  for (int i = 0; i < 24; ++i) payload[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> empty = BuildKernelControlRequest(IOCTL_GET_VERSION, nullptr, 0);
  // Total 16, then IOCTL_GET_VERSION, which is 0x42460 and so reads 60 24 04 00 in little-endian
  // order, then length 0 and the four closing zeros.
  EXPECT_EQ(empty, (std::vector<uint8_t>{16, 0, 0, 0, 0x60, 0x24, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> e = BuildKernelControlRequest(IOCTL_MAP_ADDRESS, payload, 24);
  ASSERT_EQ(e.size(), 40u);
  EXPECT_EQ(e[0], 40);
  EXPECT_EQ(e[8], 24);
  EXPECT_EQ(memcmp(e.data() + 12, payload, 24), 0);
  // The payload ends at 12 + 24 = 36, which leaves bytes 36 to 39 for the zeros.
  EXPECT_EQ(std::vector<uint8_t>(e.begin() + 36, e.end()), std::vector<uint8_t>(4, 0));
}

// Walks one channel through queries, mappings, failures and shutdown. The order matters: later
// steps use addresses read by earlier ones, and the leak counters at the end cover everything done
// before.
TEST_F(KernelChannelTest, WholeChain) {
  KernelChannel channel = open_kernel_interface();
  ASSERT_TRUE(channel);
  std::string version;
  EXPECT_EQ(ioctl_get_version(channel, &version), 0);
  EXPECT_EQ(version, vnvme::kVersionText);
  EXPECT_EQ(ioctl_get_cpu_nr(channel), 8);

  std::vector<uint8_t> pool(kDmaPoolRecordSize);
  ASSERT_EQ(ioctl_get_dma_pool(channel, pool.data()), 0);
  // The record starts with the node count; the node numbers follow from byte 36, one byte each.
  uint32_t nodes;
  memcpy(&nodes, pool.data(), 4);
  EXPECT_EQ(nodes, 2u);
  EXPECT_EQ(pool[36], 0);
  EXPECT_EQ(pool[37], 3);
  // Pool bases are indexed by node number: nodes 0 and 3 have pools, node 1 none.
  auto u64_at = [&](size_t offset) {
    uint64_t v;
    memcpy(&v, pool.data() + offset, 8);
    return v;
  };
  // Two arrays of 64-bit bases, at 168 and 1192, are indexed by node number and not by position in
  // the node list: node 3 is at 168 + 24 = 192 and 1192 + 24 = 1216.
  for (int node : {0, 3}) {
    EXPECT_NE(u64_at(168 + 8 * node), 0u) << node;
    EXPECT_NE(u64_at(1192 + 8 * node), 0u) << node;
  }
  EXPECT_EQ(u64_at(168 + 8), 0u);
  EXPECT_EQ(u64_at(1192 + 8), 0u);
  // The table is read as 64-bit words, 43840 / 8 = 5480 of them; the first is the address of the
  // page mapped below.
  std::vector<uint64_t> table(kPreallocTableSize / 8);
  ASSERT_EQ(ioctl_get_prealloc(channel, table.data()), 0);

  // The kernel writes the IPC page; the engine sees it through its mapping.
  uint8_t* kernel_view = sim::PhysicalMemory::Instance().Translate(table[0], 4096);
  ASSERT_NE(kernel_view, nullptr);
  memcpy(kernel_view + 100, "shared", 6);
  void* mapped = ioctl_map_address(channel, table[0], 4096);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(memcmp(static_cast<uint8_t*>(mapped) + 100, "shared", 6), 0);
  ioctl_unmap_address(channel, table[0], mapped, 4096);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  // The same address with twice the length is refused, which the wrapper turns into a null
  // pointer.
  EXPECT_EQ(ioctl_map_address(channel, table[0], 8192), nullptr);

  // Node 3's kernel pool, mapped whole: its last data page holds what the kernel wrote.
  uint32_t data_pages, total_pages;
  memcpy(&data_pages, pool.data() + 4, 4);
  memcpy(&total_pages, pool.data() + 12, 4);
  // The same 64-bit value is used as a pointer to write through here and as the address to map
  // below, which works because the simulated kernel shares this process.
  auto* kernel_pool = reinterpret_cast<uint8_t*>(u64_at(168 + 8 * 3));
  // Pages count from 0, so the last data page begins at (data_pages - 1) * 4096; the widening to
  // 64 bits comes before the multiplication.
  memcpy(kernel_pool + uint64_t{data_pages - 1} * 4096, "node3", 5);
  void* pool_view = ioctl_map_address(channel, u64_at(168 + 8 * 3), uint64_t{total_pages} * 4096);
  ASSERT_NE(pool_view, nullptr);
  EXPECT_EQ(memcmp(static_cast<uint8_t*>(pool_view) + uint64_t{data_pages - 1} * 4096, "node3", 5), 0);
  ioctl_unmap_address(channel, u64_at(168 + 8 * 3), pool_view, uint64_t{total_pages} * 4096);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);

  // What the driver received: the envelope of each request.
  auto requests = sim::Kernel::Instance().ControlRequests();
  // Only the first request is examined: a version query has no payload, hence 16 bytes in, and it
  // offers a 64-byte answer buffer.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].input.size(), 16u);
  EXPECT_EQ(requests[0].output_size, 64u);

  // A request the driver fails after pending reports its error.
  machine_->AddFault({vnvme::kFaultApi, "", IOCTL_GET_CPU_NR, 31, true, 1});
  EXPECT_EQ(ioctl_get_cpu_nr(channel), -5);
  machine_->AddFault({vnvme::kFaultApi, "", IOCTL_ALLOC_ID, 87, false, 1});
  EXPECT_EQ(ioctl_alloc_id(channel), -5);
  int id = ioctl_alloc_id(channel);
  EXPECT_GE(id, 0);
  EXPECT_EQ(ioctl_free_id(channel, id), 0);
  // An id can be given back once; the second attempt is refused by the driver and comes back as
  // -5.
  EXPECT_EQ(ioctl_free_id(channel, id), -5);

  // The channel is closed before the shutdown, and the counters are read after both, so whatever
  // is still counted was leaked. TearDown shuts the kernel down a second time, which must do no
  // harm.
  channel.reset();
  sim::Kernel::Instance().Shutdown();
  EXPECT_EQ(sim::kernel::AllocatedPhysicalBytes(), 0u);
  EXPECT_EQ(sim::kernel::LivePoolAllocations(), 0u);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  EXPECT_EQ(sim::kernel::LiveSystemMappings(), 0u);
  EXPECT_EQ(sim::kernel::LiveReservations(), 0u);
}

// With the controller's device gone the search finds no path, and the caller gets an empty pointer
// to test.
TEST_F(KernelChannelTest, NoControllerGivesAnEmptyChannel) {
  machine_->RemoveDevice("ROOT\\SCSIADAPTER\\0000");
  EXPECT_FALSE(open_kernel_interface());
}

// Which control device open_kernel_interface picks. The candidates have no
// driver: a recording object stands for each, so nothing is loaded.
class OpenRecorder : public sim::DeviceObject {
 public:
  OpenRecorder(std::string instance_id, std::vector<std::string>* opened)
      : instance_id_(std::move(instance_id)), opened_(opened) {}
  // Returning 0 lets CreateFileW succeed, so the case can tell which device was chosen.
  uint32_t Open(uint32_t, uint32_t) override {
    opened_->push_back(instance_id_);
    return 0;
  }
  void Dispatch(const sim::DeviceRequestPtr& request) override { request->Complete(1, 0); }

 private:
  std::string instance_id_;
  std::vector<std::string>* opened_;
};

// One device to put on the machine. When `openable` is false no object is registered for it: its
// path is still found, but opening it fails with error 2.
struct Candidate {
  std::string description;
  std::vector<bool> interfaces;  // storage-port interfaces, active or not
  bool openable = true;
};

// The number is a single digit in these cases, which keeps the instance id and the path the same
// width.
std::string InstanceOf(size_t i) { return "ROOT\\TOLVATEST\\000" + std::to_string(i); }
// Interface 0 has the bare path; a later one gets its index as a suffix, so the two paths of one
// device differ.
std::string PathOf(size_t i, size_t interface = 0) {
  return "\\\\?\\root#tolvatest#000" + std::to_string(i) + "#{2accfe60-c130-11d2-b082-00a0c91efb8b}" +
         (interface ? "\\" + std::to_string(interface) : "");
}

// Each case puts its devices on the machine, opens the channel once and compares the device opened
// and the exact log lines, debug lines included. A wrong choice thus shows even when the result is
// the same.
TEST(OpenKernelInterface, PicksTheFirstMatchingDeviceWithAnActiveFirstInterface) {
  using Lines = std::vector<CapturedLog::Line>;
  constexpr auto kDebug = spdlog::level::debug;
  constexpr auto kError = spdlog::level::err;
  const std::string kDesc = "Tolva Virtual NVMe Controller";
  struct Case {
    const char* name;
    std::vector<Candidate> devices;
    int opened;  // index of the device opened, -1: none
    Lines lines;
  } cases[] = {
      {"two matching devices: the first wins", {{kDesc, {true}}, {kDesc, {true}}}, 0,
       {{kDebug, "found path: " + PathOf(0)}}},
      {"an inactive first interface is skipped", {{kDesc, {false}}, {kDesc, {true}}}, 1,
       {{kDebug, "Skip inactive interface"}, {kDebug, "found path: " + PathOf(1)}}},
      {"only the first interface counts", {{kDesc, {false, true}}}, -1,
       {{kDebug, "Skip inactive interface"}, {kError, "No tolva kernel devif found...."}}},
      {"the description in another case", {{"tolva virtual NVME CONTROLLER", {true}}}, 0,
       {{kDebug, "found path: " + PathOf(0)}}},
      {"another description is skipped", {{kDesc + " 2", {true}}, {"Tolva Virtual NVMe", {true}}, {kDesc, {true}}},
       2, {{kDebug, "found path: " + PathOf(2)}}},
      {"no device", {}, -1, {{kError, "No tolva kernel devif found...."}}},
      {"the device cannot be opened", {{kDesc, {true}, false}}, -1,
       {{kDebug, "found path: " + PathOf(0)}, {kError, "Failed to CreateFile: 2"}}},
  };
  sim::TestMachine test_machine;
  sim::Machine& machine = test_machine.machine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    for (size_t i = 0; i < c.devices.size(); ++i) {
      sim::Device d;
      d.instance_id = InstanceOf(i);
      d.class_guid = sim::kClassScsiAdapter;
      d.properties["DeviceDesc"] = c.devices[i].description;
      // Interfaces are added in order, so element 0 of the list is the one the search looks at.
      for (size_t k = 0; k < c.devices[i].interfaces.size(); ++k) {
        d.interfaces.push_back({sim::kInterfaceStoragePort, PathOf(i, k), c.devices[i].interfaces[k]});
      }
      machine.AddDevice(d);
      if (c.devices[i].openable) {
        sim::DeviceObjects::Instance().Register(d.instance_id, std::make_shared<OpenRecorder>(d.instance_id, &opened));
      }
    }
    {
      // The inner scope closes the channel and ends the capture before the devices are removed.
      CapturedLog log;
      std::shared_ptr<TolvaHandle> channel = open_kernel_interface();
      EXPECT_EQ(channel != nullptr, c.opened >= 0);
      // The whole list is compared, so a device that was opened and then passed over would fail
      // the case too.
      EXPECT_EQ(opened, c.opened >= 0 ? std::vector<std::string>{InstanceOf(c.opened)} : std::vector<std::string>{});
      EXPECT_EQ(log.Lines(), c.lines);
    }
    // The machine is shared by the cases; a device left behind could be found first in the next
    // one.
    for (size_t i = 0; i < c.devices.size(); ++i) {
      sim::DeviceObjects::Instance().Unregister(InstanceOf(i));
      machine.RemoveDevice(InstanceOf(i));
    }
  }
}

}  // namespace

// The kernel channel through the whole chain: wrapper, device control,
// the virtual NVMe controller driver, the kernel library, simulated memory.

#include "engine/platform/kernel_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "engine/platform/kernel_requests.h"
#include "sim/machine/machine.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace {

class KernelChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::path(testing::TempDir()) / ("channel-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    sim::MachineSpec spec;
    spec.nvme_count = 0;
    spec.gpu_count = 0;
    sim::Machine::Create(folder_, spec);
    machine_ = &sim::Machine::UseFolder(folder_);
    machine_->Update([](nlohmann::json& s) {
      s["numa_nodes"] = nlohmann::json::array({{{"id", 0}, {"processors", 4}, {"memory_bytes", 8ull << 30}},
                                               {{"id", 3}, {"processors", 4}, {"memory_bytes", 8ull << 30}}});
      return true;
    });
    ASSERT_TRUE(sim::PhysicalMemory::Instance().Configure({{0, 8ull << 30}, {3, 8ull << 30}}));
  }
  void TearDown() override {
    sim::Kernel::Instance().Shutdown();
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
  sim::Machine* machine_ = nullptr;
};

TEST(KernelControlRequest, Envelope) {
  uint8_t payload[24];
  for (int i = 0; i < 24; ++i) payload[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> empty = BuildKernelControlRequest(IOCTL_GET_VERSION, nullptr, 0);
  EXPECT_EQ(empty, (std::vector<uint8_t>{16, 0, 0, 0, 0x60, 0x24, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> e = BuildKernelControlRequest(IOCTL_MAP_ADDRESS, payload, 24);
  ASSERT_EQ(e.size(), 40u);
  EXPECT_EQ(e[0], 40);
  EXPECT_EQ(e[8], 24);
  EXPECT_EQ(memcmp(e.data() + 12, payload, 24), 0);
  EXPECT_EQ(std::vector<uint8_t>(e.begin() + 36, e.end()), std::vector<uint8_t>(4, 0));
}

TEST_F(KernelChannelTest, WholeChain) {
  KernelChannel channel = open_kernel_interface();
  ASSERT_TRUE(channel);
  std::string version;
  EXPECT_EQ(ioctl_get_version(channel, &version), 0);
  EXPECT_EQ(version, vnvme::kVersionText);
  EXPECT_EQ(ioctl_get_cpu_nr(channel), 8);

  std::vector<uint8_t> pool(kDmaPoolRecordSize);
  ASSERT_EQ(ioctl_get_dma_pool(channel, pool.data()), 0);
  uint32_t nodes;
  memcpy(&nodes, pool.data(), 4);
  EXPECT_EQ(nodes, 2u);
  EXPECT_EQ(pool[36], 0);
  EXPECT_EQ(pool[37], 3);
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
  EXPECT_EQ(ioctl_map_address(channel, table[0], 8192), nullptr);

  // What the driver received: the envelope of each request.
  auto requests = sim::Kernel::Instance().ControlRequests();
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
  EXPECT_EQ(ioctl_free_id(channel, id), -5);

  channel.reset();
  sim::Kernel::Instance().Shutdown();
  EXPECT_EQ(sim::kernel::AllocatedPhysicalBytes(), 0u);
  EXPECT_EQ(sim::kernel::LivePoolAllocations(), 0u);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
}

TEST_F(KernelChannelTest, NoControllerGivesAnEmptyChannel) {
  machine_->RemoveDevice("ROOT\\SCSIADAPTER\\0000");
  EXPECT_FALSE(open_kernel_interface());
}

}  // namespace

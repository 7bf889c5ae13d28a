// Scenarios on a simulated machine: NVMe controllers bound to the miniport
// start with the kernel, come up on the simulated SSDs and register with the
// kernel library, where the virtual NVMe controller driver finds them.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/hba_ext.h"
#include "sim/machine/device_events.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "sim/wdk/storport_sim.h"

namespace tolvanvme {
namespace {

constexpr const char* kVirtualNvme = "ROOT\\SCSIADAPTER\\0000";

class TwoDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::MachineSpec spec;
    spec.nvme_count = 2;
    spec.nvme_size_bytes = uint64_t{1} << 30;
    spec.gpu_count = 0;
    machine_ = std::make_unique<sim::TestMachine>(spec);
    ASSERT_TRUE(sim::PhysicalMemory::Instance().Configure({{0, uint64_t{16} << 30}}));
    for (const sim::Device& d : machine_->machine().Devices()) {
      if (d.kind != "nvme") continue;
      drives_.push_back(d.instance_id);
      machine_->machine().Bind(d.instance_id,
                               {"Tolva NVMe", "oem4.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
    }
    ASSERT_EQ(drives_.size(), 2u);
    vnvme_ = sim::Kernel::Instance().StartDevice(*machine_->machine().FindDevice(kVirtualNvme));
    ASSERT_NE(vnvme_, nullptr);
  }
  void TearDown() override {
    vnvme_.reset();
    sim::Kernel::Instance().Shutdown();
    machine_.reset();
    EXPECT_EQ(sim::kernel::AllocatedPhysicalBytes(), 0u);
  }

  TolvaNvmeHbaExt* Adapter(int i) {
    return static_cast<TolvaNvmeHbaExt*>(sim::storport::AdapterExtension(drives_[i]));
  }
  std::string Nqn(int i) {
    auto state = machine_->machine().State();
    return (*state)["nvme"][i]["nqn"].get<std::string>();
  }

  // One request to the virtual NVMe controller; its Windows error and answer.
  uint32_t VirtRequest(uint32_t code, const std::vector<uint8_t>& payload,
                       std::vector<uint8_t>* answer, size_t out_size) {
    std::vector<uint8_t> in(payload.size() + vnvme::kEnvelopeOverhead, 0);
    uint32_t total = static_cast<uint32_t>(in.size()),
             length = static_cast<uint32_t>(payload.size());
    memcpy(in.data(), &total, 4);
    memcpy(in.data() + 4, &code, 4);
    memcpy(in.data() + 8, &length, 4);
    memcpy(in.data() + 12, payload.data(), payload.size());
    std::promise<uint32_t> done;
    auto request = std::make_shared<sim::DeviceRequest>(
        sim::DeviceRequest::Kind::kControl, vnvme::kServiceIrp, in, std::max(out_size, in.size()),
        0, [&](uint32_t error, uint64_t bytes, std::span<const uint8_t> output) {
          answer->assign(output.begin(), output.begin() + static_cast<long>(bytes));
          done.set_value(error);
        });
    vnvme_->Dispatch(request);
    return done.get_future().get();
  }

  std::unique_ptr<sim::TestMachine> machine_;
  std::vector<std::string> drives_;
  std::shared_ptr<sim::DeviceObject> vnvme_;
};

TEST_F(TwoDrives, BothComeUpRegisteredUnderIdsZeroAndOne) {
  for (int i = 0; i < 2; ++i) {
    TolvaNvmeHbaExt* a = Adapter(i);
    ASSERT_NE(a, nullptr) << drives_[i];
    EXPECT_EQ(a->adapter_state, ADAPTER_READY);
    EXPECT_EQ(a->ctrl_state, CTRL_READY);
    EXPECT_EQ(a->registered, 1);
    EXPECT_EQ(a->block_size, 512u);
    EXPECT_NE(a->internal_queue, nullptr);
    EXPECT_NE(a->virtual_queue, nullptr);
  }
  EXPECT_EQ(Adapter(0)->pd_qp_id + Adapter(1)->pd_qp_id, 1);  // ids 0 and 1

  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> query(384, 0);
    std::string nqn = Nqn(i);
    memcpy(query.data() + 76, nqn.data(), nqn.size());
    std::vector<uint8_t> answer;
    ASSERT_EQ(VirtRequest(vnvme::kQueryPciNvme, query, &answer, 384), 0u);
    ASSERT_EQ(answer.size(), 384u);
    PciNvmeRecord r{};
    memcpy(&r, answer.data(), 384);
    EXPECT_EQ(r.pd_qp_id, Adapter(i)->pd_qp_id);
    EXPECT_EQ(std::string(r.nqn, strnlen(r.nqn, kNqnLength)), nqn);
    EXPECT_EQ(r.usable_sectors, 0x200000u - 0x20000u);
    EXPECT_EQ(r.lba_shift, 9);
    EXPECT_EQ(r.io_qdepth_shift, 9);
    EXPECT_EQ(r.db_stride, 4);
    EXPECT_EQ(r.gpu_queue_count, static_cast<int32_t>(Adapter(i)->io_queue_count) - 2);
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(r.bar_len, 0x4000u);
    EXPECT_EQ(r.bar_paddr, Adapter(i)->bar_pa);
  }
}

}  // namespace
}  // namespace tolvanvme

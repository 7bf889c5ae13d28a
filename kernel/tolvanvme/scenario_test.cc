// Scenarios on a simulated machine: NVMe controllers bound to the miniport
// start with the kernel, come up on the simulated SSDs and register with the
// kernel library, where the virtual NVMe controller driver finds them.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/hba_ext.h"
#include "kernel/tolvanvme/private_requests.h"
#include "sim/machine/device_events.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "sim/wdk/storport_sim.h"

#include <chrono>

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

  // A private request from the virtual NVMe controller driver (kernel mode).
  long Private(int drive, uint32_t code, const void* payload, size_t bytes,
               std::vector<uint8_t>* out = nullptr, bool kernel_mode = true) {
    std::vector<uint8_t> buffer(sizeof(SRB_IO_CONTROL) + bytes, 0);
    SRB_IO_CONTROL h{};
    h.HeaderLength = sizeof(h);
    memcpy(h.Signature, "NvmeMini", 8);
    h.Timeout = 30;
    h.ControlCode = code;
    h.Length = static_cast<ULONG>(bytes);
    memcpy(buffer.data(), &h, sizeof(h));
    if (bytes) memcpy(buffer.data() + sizeof(h), payload, bytes);
    long status = sim::storport::MiniportControl(drives_[drive], buffer, kernel_mode);
    if (out) out->assign(buffer.begin() + sizeof(h), buffer.end());
    return status;
  }
  long InternalIo(int drive, uint32_t op, void* buffer, uint64_t offset, uint64_t length,
                  bool kernel_mode = true) {
    InternalIoRequest r{};
    r.op = op;
    r.buffer = reinterpret_cast<uint64_t>(buffer);
    r.offset = offset;
    r.length = length;
    return Private(drive, NVMEMINI_INTERNAL_IO, &r, sizeof(r), nullptr, kernel_mode);
  }
  std::vector<uint8_t> BackingBytes(int drive, uint64_t offset, size_t n) {
    auto state = machine_->machine().State();
    std::ifstream in(machine_->folder() / (*state)["nvme"][drive]["backing"].get<std::string>(),
                     std::ios::binary);
    std::vector<uint8_t> bytes(n);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    return bytes;
  }
  int DriveIndexOf(int adapter) {
    auto state = machine_->machine().State();
    for (size_t i = 0; i < (*state)["nvme"].size(); ++i) {
      if ((*state)["nvme"][i]["device"] == drives_[adapter]) return static_cast<int>(i);
    }
    return -1;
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
    std::string nqn = Nqn(DriveIndexOf(i));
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

TEST_F(TwoDrives, InternalIoLandsInTheBackingFileAndReadsBack) {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(InternalIo(0, 1, data.data(), 1 << 20, data.size()), STATUS_SUCCESS);
  int file = DriveIndexOf(0);
  std::vector<uint8_t> stored = BackingBytes(file, 1 << 20, 5120);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin()));
  EXPECT_EQ(std::count(stored.begin() + 5000, stored.end(), 0),
            120);  // the last block's rest stays zero
  std::vector<uint8_t> back(5000, 0xEE);
  ASSERT_EQ(InternalIo(0, 0, back.data(), 1 << 20, back.size()), STATUS_SUCCESS);
  EXPECT_EQ(back, data);

  // 1 MiB with a 128 KiB transfer limit: eight pieces, all in place.
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i >> 12);
  ASSERT_EQ(Adapter(0)->max_bytes, 0x20000u);
  ASSERT_EQ(InternalIo(0, 1, big.data(), 8 << 20, big.size()), STATUS_SUCCESS);
  EXPECT_EQ(BackingBytes(file, 8 << 20, big.size()), big);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
}

TEST_F(TwoDrives, InternalIoFromUserModeOrWithBadBuffersIsRefused) {
  std::vector<uint8_t> data(4096, 0x5A);
  EXPECT_EQ(InternalIo(0, 1, data.data(), 0, data.size(), false), STATUS_ACCESS_DENIED);
  EXPECT_NE(InternalIo(0, 1, data.data(), 0, uint64_t{1} << 32),
            STATUS_SUCCESS);                                         // above 4 GiB - 1
  EXPECT_NE(InternalIo(0, 1, Adapter(0), 0, 4096), STATUS_SUCCESS);  // a system address
  EXPECT_NE(InternalIo(0, 3, data.data(), 0, data.size()), STATUS_SUCCESS);
  std::vector<uint8_t> stored = BackingBytes(DriveIndexOf(0), 0, 4096);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), 0x5A), 0);
  uint32_t id = 0;
  std::vector<uint8_t> out;
  EXPECT_NE(Private(0, NVMEMINI_QUERY_PD_INFO, &id, 4, &out), STATUS_SUCCESS);  // payload too short
}

TEST_F(TwoDrives, RestartAndDisableRequestsMoveTheStates) {
  TolvaNvmeHbaExt* a = Adapter(0);
  uint32_t id = 4;
  EXPECT_NE(Private(0, NVMEMINI_RESTART_ADAPTER, &id, 4), STATUS_SUCCESS);
  EXPECT_EQ(a->busy, 0);
  EXPECT_EQ(a->bound_dg, -1);

  EXPECT_EQ(Private(0, NVMEMINI_DISABLE_CONTROLLER, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(a->ctrl_state, CTRL_DISABLED);
  EXPECT_EQ(a->busy, 0);
  std::vector<uint8_t> data(512, 1);
  EXPECT_NE(InternalIo(0, 1, data.data(), 0, data.size()), STATUS_SUCCESS);

  id = 2;
  EXPECT_EQ(Private(0, NVMEMINI_RESTART_ADAPTER, &id, 4), STATUS_SUCCESS);
  EXPECT_EQ(a->adapter_state, ADAPTER_READY);
  EXPECT_EQ(a->ctrl_state, CTRL_READY);
  EXPECT_EQ(a->bound_dg, 2);
  EXPECT_EQ(a->busy, 0);
  EXPECT_EQ(a->registered, 1);
  EXPECT_EQ(InternalIo(0, 1, data.data(), 0, data.size()), STATUS_SUCCESS);

  std::vector<uint8_t> room(kQueryRecordBytes), out;
  ASSERT_EQ(Private(0, NVMEMINI_QUERY_PD_INFO, room.data(), room.size(), &out), STATUS_SUCCESS);
  PciNvmeRecord r{};
  memcpy(&r, out.data(), kQueryRecordBytes);
  EXPECT_EQ(r.pd_qp_id, a->pd_qp_id);
  EXPECT_EQ(std::string(r.nqn, strnlen(r.nqn, kNqnLength)), Nqn(DriveIndexOf(0)));
}

TEST_F(TwoDrives, SurpriseRemovalReachesUserModeAsDriveRemoved) {
  std::mutex mu;
  std::vector<sim::DeviceEvent> events;
  int sub = sim::DeviceEvents::Instance().Subscribe([&](const sim::DeviceEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (e.kind == sim::DeviceEvent::Kind::kCustom) events.push_back(e);
  });
  TolvaNvmeHbaExt* a = Adapter(1);
  int32_t id = a->pd_qp_id;
  ASSERT_TRUE(sim::storport::SurpriseRemove(drives_[1]));
  EXPECT_EQ(a->adapter_state, ADAPTER_REMOVED);
  EXPECT_EQ(a->ctrl_state, CTRL_REMOVED);
  EXPECT_EQ(a->pd_qp_id, -1);
  EXPECT_EQ(a->registered, 0);
  PciNvmeRecord r{};
  EXPECT_EQ(tolva_query_pci_nvme_by_id(id, &r), -22);
  EXPECT_EQ(tolva_query_pci_nvme(Nqn(DriveIndexOf(1)).c_str(), &r), -2);
  sim::DeviceEvents::Instance().Drain();
  sim::DeviceEvents::Instance().Unsubscribe(sub);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(events.size(), 1u);
  const std::vector<uint8_t>& d = events[0].data;
  ASSERT_GE(d.size(), 4u + kNqnLength);
  uint32_t type;
  memcpy(&type, d.data(), 4);
  EXPECT_EQ(type, PD_REMOVED);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 4)), Nqn(DriveIndexOf(1)));
  // The other drive keeps working.
  std::vector<uint8_t> data(512, 9);
  EXPECT_EQ(InternalIo(0, 1, data.data(), 0, data.size()), STATUS_SUCCESS);
}

TEST_F(TwoDrives, StartAfterAPnpStopRegistersAgainUnderAValidId) {
  std::mutex mu;
  std::vector<uint32_t> types;
  int sub = sim::DeviceEvents::Instance().Subscribe([&](const sim::DeviceEvent& e) {
    if (e.kind != sim::DeviceEvent::Kind::kCustom || e.data.size() < 4) return;
    uint32_t type;
    memcpy(&type, e.data.data(), 4);
    std::lock_guard<std::mutex> lock(mu);
    types.push_back(type);
  });
  ASSERT_TRUE(sim::storport::StopAndStart(drives_[0]));
  TolvaNvmeHbaExt* a = Adapter(0);
  EXPECT_EQ(a->adapter_state, ADAPTER_READY);
  EXPECT_GE(a->pd_qp_id, 0);
  EXPECT_EQ(a->registered, 1);
  PciNvmeRecord r{};
  ASSERT_EQ(tolva_query_pci_nvme_by_id(a->pd_qp_id, &r), 0);
  EXPECT_EQ(r.hba_ext, reinterpret_cast<uint64_t>(a));
  tolva_release_pci_nvme(&r);
  std::vector<uint8_t> data(4096, 0x33);
  EXPECT_EQ(InternalIo(0, 1, data.data(), 0, data.size()), STATUS_SUCCESS);
  sim::DeviceEvents::Instance().Drain();
  sim::DeviceEvents::Instance().Unsubscribe(sub);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(types, (std::vector<uint32_t>{PD_REMOVED, PD_ADDED}));
}

TEST_F(TwoDrives, ACommandThatNeverCompletesTimesOutUntilARestart) {
  TolvaNvmeHbaExt* a = Adapter(0);
  sim::storport::AdapterSsd(drives_[0])->Hang();
  std::vector<uint8_t> data(4096, 0x44);
  auto pending =
      std::async(std::launch::async, [&] { return InternalIo(0, 1, data.data(), 0, data.size()); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Two firings of the watch: the first sees the queue, the second finds it
  // unmoved with a command past its deadline.
  for (int i = 0;
       i < 2 && pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    sim::storport::AdvanceClock(std::chrono::seconds(31));
    pending.wait_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(pending.get(), STATUS_SUCCESS);
  EXPECT_EQ(a->timed_out, 1);
  EXPECT_NE(InternalIo(0, 1, data.data(), 0, data.size()),
            STATUS_SUCCESS);  // every submission fails meanwhile

  uint32_t id = 0;
  ASSERT_EQ(Private(0, NVMEMINI_RESTART_ADAPTER, &id, 4), STATUS_SUCCESS);
  EXPECT_EQ(a->timed_out, 0);
  EXPECT_EQ(a->adapter_state, ADAPTER_READY);
  EXPECT_EQ(InternalIo(0, 1, data.data(), 0, data.size()), STATUS_SUCCESS);
  EXPECT_EQ(BackingBytes(DriveIndexOf(0), 0, 4096), data);
}

}  // namespace
}  // namespace tolvanvme

// Scenarios on a simulated machine: NVMe controllers bound to the miniport
// start with the kernel, come up on the simulated SSDs and register with the
// kernel library, where the virtual NVMe controller driver finds them.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "engine/platform/kernel_channel.h"
#include "engine/platform/kernel_requests.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/hba_ext.h"
#include "kernel/tolvanvme/private_requests.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "sim/machine/device_events.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/address_space.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "sim/wdk/storport_sim.h"

#include <chrono>
#include <thread>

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
  long RawControl(int drive, const char* signature, uint32_t code, std::vector<uint8_t>& buffer) {
    SRB_IO_CONTROL h{};
    h.HeaderLength = sizeof(h);
    memcpy(h.Signature, signature, 8);
    h.Timeout = 30;
    h.ControlCode = code;
    h.Length = static_cast<ULONG>(buffer.size() - sizeof(h));
    memcpy(buffer.data(), &h, sizeof(h));
    return sim::storport::MiniportControl(drives_[drive], buffer, true);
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

// A read or write either lands where it is asked to, whole, or not at all:
// an offset inside a block, a range past the namespace's end or one whose
// end wraps around must not move the data or write some of its pieces.
TEST_F(TwoDrives, InternalIoOutsideTheNamespaceOrOffBlockIsRefusedWhole) {
  const uint64_t end = uint64_t{1} << 30;  // the namespace, in bytes
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t length;
    uint64_t watch;  // an in-range place a stray piece would land
  };
  const Case cases[] = {
      {"offset inside a block", 100, 4096, 0},
      {"offset inside a block, pieces", 1000, 0x40000, 0},
      {"past the end, pieces", end - 0x20000, 0x40000, end - 0x20000},
      {"offset at the end", end, 4096, end - 4096},
      {"end wraps around", ~uint64_t{0} - 0x1FFFF, 0x40000, 0},
  };
  int file = DriveIndexOf(0);
  uint8_t fill = 0xC0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(c.length, ++fill);  // no case can pass on another's bytes
    std::vector<uint8_t> before = BackingBytes(file, c.watch, 0x20000);
    EXPECT_NE(InternalIo(0, 1, data.data(), c.offset, c.length), STATUS_SUCCESS);
    EXPECT_EQ(BackingBytes(file, c.watch, 0x20000), before);
    EXPECT_NE(InternalIo(0, 0, data.data(), c.offset, c.length), STATUS_SUCCESS);
  }
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  // The last block is still in reach.
  std::vector<uint8_t> last(512, 0x3C);
  ASSERT_EQ(InternalIo(0, 1, last.data(), end - 512, 512), STATUS_SUCCESS);
  EXPECT_EQ(BackingBytes(file, end - 512, 512), last);
}

// The locked buffer travels in the first 8 bytes of the request, which only
// the device-control routine writes; a request whose input ends before its
// 40 bytes, in a buffer made longer by its answer, must not carry the
// sender's own 8 bytes to the miniport as a buffer description.
TEST_F(TwoDrives, InternalIoWithAShortInputCarriesNoSenderBuffer) {
  struct Case {
    const char* name;
    uint32_t code;
    size_t payload_in;
  };
  const Case cases[] = {
      {"io, length's low half sent", NVMEMINI_INTERNAL_IO, 36},
      {"io, one byte short", NVMEMINI_INTERNAL_IO, 39},
      {"io, only the carried field", NVMEMINI_INTERNAL_IO, 8},
      {"command, length's low half sent", NVMEMINI_INTERNAL_CMD, 36},
  };
  const uint32_t mdl_tag = sim::PoolTag("Mdl ");
  std::vector<uint8_t> data(4096, 0x6B);
  int file = DriveIndexOf(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PMDL forged = MapUserVaToSystemVa(data.data(), 4096);
    ASSERT_NE(forged, nullptr);
    InternalIoRequest r{};
    r.op = 1;
    r.buffer = reinterpret_cast<uint64_t>(data.data());
    r.length = 4096;
    uint64_t carried = reinterpret_cast<uint64_t>(forged);
    memcpy(&r, &carried, 8);
    std::vector<uint8_t> buffer(sizeof(SRB_IO_CONTROL) + sizeof(r), 0);
    SRB_IO_CONTROL h{};
    h.HeaderLength = sizeof(h);
    memcpy(h.Signature, "NvmeMini", 8);
    h.Timeout = 30;
    h.ControlCode = c.code;
    h.Length = sizeof(r);
    memcpy(buffer.data(), &h, sizeof(h));
    memcpy(buffer.data() + sizeof(h), &r, sizeof(r));
    size_t mdls = sim::kernel::LivePoolAllocations(mdl_tag);
    long status = sim::storport::MiniportControl(drives_[0], buffer,
                                                 sizeof(SRB_IO_CONTROL) + c.payload_in, true);
    EXPECT_NE(status, STATUS_SUCCESS);
    bool taken = sim::kernel::LivePoolAllocations(mdl_tag) < mdls;
    EXPECT_FALSE(taken) << "the miniport released the sender's MDL";
    if (!taken) UnMapUserVaMdl(forged);
    std::vector<uint8_t> stored = BackingBytes(file, 0, 4096);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 0x6B), 0);
  }
}

// Internal I/O that Storport refuses before the miniport sees it (the
// adapter is PnP-stopped) leaves the requester's buffer unlocked.
TEST_F(TwoDrives, InternalIoRefusedByStorportLeavesNoBufferLocked) {
  const uint32_t mdl_tag = sim::PoolTag("Mdl ");
  std::vector<uint8_t> data(4096, 0x4E);
  ASSERT_TRUE(sim::storport::Stop(drives_[0]));
  size_t mdls = sim::kernel::LivePoolAllocations(mdl_tag);
  for (uint32_t op : {0u, 1u}) {
    EXPECT_EQ(InternalIo(0, op, data.data(), 0, data.size()), STATUS_DEVICE_DOES_NOT_EXIST) << op;
    EXPECT_EQ(sim::kernel::LivePoolAllocations(mdl_tag), mdls) << op;
  }
  ASSERT_TRUE(sim::storport::Start(drives_[0]));
  EXPECT_EQ(InternalIo(0, 1, data.data(), 0, data.size()), STATUS_SUCCESS);
  EXPECT_EQ(sim::kernel::LivePoolAllocations(mdl_tag), mdls);
  EXPECT_EQ(BackingBytes(DriveIndexOf(0), 0, data.size()), data);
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

// Restarts asked for while one runs: one restart at a time, each work item
// freed by the worker it was queued with, and the adapter serves again.
TEST_F(TwoDrives, OverlappingRestartsRunOneAtATime) {
  TolvaNvmeHbaExt* a = Adapter(0);
  int64_t items = sim::storport::LiveWorkItems();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sim::storport::RestartAdapter(drives_[0]));
    // The second comes once the first one's worker is queued.
    for (int spin = 0; spin < 1'000'000 && !a->restart_work_item; ++spin) std::this_thread::yield();
    EXPECT_TRUE(sim::storport::RestartAdapter(drives_[0]));
    uint32_t id = 1;
    Private(0, NVMEMINI_RESTART_ADAPTER, &id, 4);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((a->adapter_state != ADAPTER_READY || a->ctrl_state != CTRL_READY ||
            a->restart_work_item) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sim::storport::Drain();
    EXPECT_EQ(a->adapter_state, ADAPTER_READY);
    EXPECT_EQ(a->restart_work_item, nullptr);
    EXPECT_EQ(sim::storport::LiveWorkItems(), items);
  }
  std::vector<uint8_t> data(4096, 0x2D);
  EXPECT_EQ(InternalIo(0, 1, data.data(), 0, data.size()), STATUS_SUCCESS);
  EXPECT_EQ(BackingBytes(DriveIndexOf(0), 0, 4096), data);
}

// A bus reset leaves the controller as it was: internal I/O running across
// it completes, the controller is ready again afterwards, and the reset is
// reported with its path id.
TEST_F(TwoDrives, BusResetLetsCommandsInFlightEnd) {
  TolvaNvmeHbaExt* a = Adapter(0);
  std::vector<uint8_t> data(256 << 10, 0x5A);
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::thread writer([&] {
    while (!stop) {
      InternalIo(0, 1, data.data(), 1 << 20, data.size());
      ++done;
    }
  });
  for (uint32_t path = 0; path < 20; ++path) {
    sim::kernel::ClearDebugLines();
    EXPECT_TRUE(sim::storport::ResetBus(drives_[0], path));
    EXPECT_EQ(a->ctrl_state, CTRL_READY);
    std::string line = "[TOLVA Error]TolvaNvme ResetBus: PathId: " + std::to_string(path) + "\n";
    EXPECT_NE(sim::kernel::DebugText().find(line), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  writer.join();
  EXPECT_GT(done.load(), 0);
  // A command refused while the controller was resetting fails whole; none
  // is left unanswered, and the drive serves afterwards.
  EXPECT_EQ(InternalIo(0, 1, data.data(), 1 << 20, data.size()), STATUS_SUCCESS);
  EXPECT_EQ(BackingBytes(DriveIndexOf(0), 1 << 20, data.size()), data);
  EXPECT_EQ(a->internal_queue->outstanding, 0);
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

// The engine's doorbell set-up maps a drive's register file into its process
// through the kernel library: the view is the BAR itself, so a doorbell rung
// through it reaches the controller, and it outlives the drive harmlessly.
TEST_F(TwoDrives, RegisterFileMapsIntoTheProcessAndItsDoorbellsReachTheController) {
  TolvaNvmeHbaExt* a = Adapter(0);
  auto id = static_cast<uint32_t>(a->pd_qp_id);
  MapAddressRequest m{a->bar_pa, 0, sim::kBar0Bytes};
  ASSERT_EQ(tolva_map_address(&m), STATUS_SUCCESS);
  auto* regs = reinterpret_cast<volatile uint32_t*>(m.user_address);
  EXPECT_TRUE(
      sim::AddressSpace::Instance().IsUserRange(const_cast<uint32_t*>(regs), sim::kBar0Bytes));
  EXPECT_EQ(
      static_cast<uint64_t>(MmGetPhysicalAddress(const_cast<uint32_t*>(regs + 0x404)).QuadPart),
      a->bar_pa + 0x1010);

  // A flush on the first GPU queue, rung through the view only.
  const uint16_t q = 2, cid = 0x5A;
  auto* sq = reinterpret_cast<uint32_t*>(tolva_pci_get_sq_vaddr(id, q));
  auto* cq = reinterpret_cast<volatile uint32_t*>(tolva_pci_get_cq_vaddr(id, q));
  ASSERT_NE(sq, nullptr);
  ASSERT_NE(cq, nullptr);
  memset(sq, 0, 64);
  sq[0] = kIoFlush | uint32_t{cid} << 16;
  sq[1] = a->nsid;
  uint64_t before = sim::storport::AdapterSsd(drives_[0])->completed_commands();
  const uint32_t stride_dwords = 1u << (regs[1] & 0xF);  // CAP.DSTRD
  regs[0x400 + 2 * q * stride_dwords] = 1;               // submission queue tail
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(cq[3] & 0x10000) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(cq[3] & 0x10000) << "no completion for a doorbell rung through the mapping";
  EXPECT_EQ(cq[3] & 0xFFFF, cid);
  EXPECT_EQ(cq[3] >> 17, 0u);  // success
  EXPECT_EQ(cq[2] >> 16, q);
  EXPECT_EQ(sim::storport::AdapterSsd(drives_[0])->completed_commands(), before + 1);
  regs[0x400 + (2 * q + 1) * stride_dwords] = 1;  // completion queue head
  EXPECT_EQ(tolva_unmap_address(&m), STATUS_SUCCESS);

  // A view still held when the drive is pulled reads all ones and takes
  // stores without harm; the bus address no longer reaches anything.
  MapAddressRequest held{Adapter(1)->bar_pa, 0, sim::kBar0Bytes};
  ASSERT_EQ(tolva_map_address(&held), STATUS_SUCCESS);
  auto* stale = reinterpret_cast<volatile uint32_t*>(held.user_address);
  EXPECT_NE(stale[0], 0xFFFFFFFFu);
  ASSERT_TRUE(sim::storport::SurpriseRemove(drives_[1]));
  EXPECT_EQ(stale[0], 0xFFFFFFFFu);
  EXPECT_EQ(stale[0x400], 0xFFFFFFFFu);
  stale[0x401] = 7;
  EXPECT_EQ(sim::PhysicalMemory::Instance().Translate(held.address, 4), nullptr);
  sim::Kernel::Instance().EndCurrentProcess();
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
}

// A process that holds a view of a drive's registers when the drive goes
// can still give the view back, as it took it; only it, and only once.
// The virtual controller's queue (queue 1) completes through the miniport's
// relay: nothing is relayed while the drive is bound to no drive group; once
// bound, the entries are relayed, at most 8 per interrupt, the miniport's
// position follows the ring, and the entries stay for their consumer, which
// moves the head doorbell itself.
TEST_F(TwoDrives, VirtualQueueCompletionsAreRelayedOnlyOnceBound) {
  TolvaNvmeHbaExt* a = Adapter(0);
  ASSERT_NE(a->virtual_queue, nullptr);
  ASSERT_EQ(a->bound_dg, -1);
  auto id = static_cast<uint32_t>(a->pd_qp_id);
  auto* sq = reinterpret_cast<uint32_t*>(tolva_pci_get_sq_vaddr(id, 1));
  auto* cq = reinterpret_cast<volatile uint32_t*>(tolva_pci_get_cq_vaddr(id, 1));
  auto* doorbells = reinterpret_cast<volatile uint32_t*>(a->db_page);
  uint32_t tail = 0;
  auto flushes = [&](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, ++tail) {
      uint32_t* e = sq + 16 * tail;
      memset(e, 0, 64);
      e[0] = kIoFlush | (0x100 + tail) << 16;
      e[1] = a->nsid;
    }
    doorbells[2] = tail;  // queue 1's submission tail
  };
  auto completed = [&](uint32_t entry) { return (cq[4 * entry + 3] & 0x10000) != 0; };
  auto wait_for = [](auto done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    return done();
  };

  flushes(1);
  ASSERT_TRUE(wait_for([&] { return completed(0); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a->virtual_queue->cq_head, 0u) << "relayed while unbound";

  uint32_t group = 2;
  ASSERT_EQ(Private(0, NVMEMINI_SET_BOUND_ID, &group, 4), STATUS_SUCCESS);
  // Twelve completions under one interrupt: the first eight entries (the
  // one from before the binding among them) are relayed, the rest with the
  // next interrupt.
  flushes(12);
  ASSERT_TRUE(wait_for([&] { return completed(12); }));
  EXPECT_TRUE(wait_for([&] { return a->virtual_queue->cq_head == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a->virtual_queue->cq_head, 8u);
  flushes(1);
  EXPECT_TRUE(wait_for([&] { return a->virtual_queue->cq_head == 14; }))
      << "relayed up to " << a->virtual_queue->cq_head;
  for (uint32_t i = 0; i < 14; ++i) {
    EXPECT_EQ(cq[4 * i + 3] & 0xFFFF, 0x100 + i) << i;  // left in the ring
    EXPECT_EQ(cq[4 * i + 3] >> 17, 0u) << i;
  }
  doorbells[3] = 14;  // the consumer gives the entries back
}

// The engine's flush of a drive that a reset bound to a drive group goes on
// the drive's first queue and ends through the miniport's relay; a drive not
// bound is flushed by its miniport on the internal queue.
TEST_F(TwoDrives, FlushesOfABoundDriveEndThroughTheRelay) {
  TolvaNvmeHbaExt* bound = Adapter(0);
  TolvaNvmeHbaExt* unbound = Adapter(1);
  auto request = [&](uint32_t code, std::vector<uint32_t> fields, size_t bytes) {
    std::vector<uint8_t> payload(bytes, 0);
    memcpy(payload.data(), fields.data(), fields.size() * 4);
    std::vector<uint8_t> answer;
    return VirtRequest(code, payload, &answer, 0);
  };
  auto flush = [&](TolvaNvmeHbaExt* a) {
    return request(vnvme::kPciInternalIo, {0, static_cast<uint32_t>(a->pd_qp_id), 2},
                   kInternalIoHeaderSize);
  };
  ASSERT_EQ(request(vnvme::kPciNvmeReset, {1, static_cast<uint32_t>(bound->pd_qp_id)}, 8), 0u);
  ASSERT_EQ(bound->bound_dg, 1);
  LONG internal = bound->internal_queue->cid_counter;
  uint64_t completed = sim::storport::AdapterSsd(drives_[0])->completed_commands();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(flush(bound), 0u) << i;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bound->virtual_queue->cq_head != 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(bound->virtual_queue->cq_head, 20u);
  EXPECT_EQ(sim::storport::AdapterSsd(drives_[0])->completed_commands(), completed + 20);
  EXPECT_EQ(bound->internal_queue->cid_counter, internal);

  LONG other = unbound->internal_queue->cid_counter;
  EXPECT_EQ(flush(unbound), 0u);
  EXPECT_EQ(unbound->internal_queue->cid_counter, other + 1);
  EXPECT_EQ(unbound->virtual_queue->cq_head, 0u);
}

TEST_F(TwoDrives, ARegisterViewOfAGoneDriveCanStillBeUnmappedOnce) {
  MapAddressRequest held{Adapter(1)->bar_pa, 0, sim::kBar0Bytes};
  ASSERT_EQ(tolva_map_address(&held), STATUS_SUCCESS);
  ASSERT_TRUE(sim::storport::SurpriseRemove(drives_[1]));
  MapAddressRequest wrong = held;
  wrong.user_address += kPage;
  EXPECT_EQ(tolva_unmap_address(&wrong), STATUS_INVALID_ADDRESS);
  EXPECT_EQ(tolva_unmap_address(&held), STATUS_SUCCESS);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  EXPECT_EQ(tolva_unmap_address(&held), STATUS_INVALID_ADDRESS);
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
  // The watch needs up to two firings (the first may only note the queue, the
  // second finds it unmoved with a command past its deadline); each wants the
  // clock moved past its period, and a loaded machine may run the timer late,
  // so the clock moves on until the command has ended, a bounded number of
  // times.
  for (int i = 0;
       i < 20 && pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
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

TEST_F(TwoDrives, EngineInternalIoThroughTheVirtualControllerLandsInTheBackingFile) {
  KernelChannel channel = open_kernel_interface();
  ASSERT_TRUE(channel);
  TolvaNvmeHbaExt* a = Adapter(1);
  auto header = [&](uint32_t type, void* buffer, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> h(kInternalIoHeaderSize, 0);
    uint32_t fields[3] = {0, static_cast<uint32_t>(a->pd_qp_id), type};
    memcpy(h.data(), fields, sizeof(fields));
    uint64_t rest[3] = {reinterpret_cast<uint64_t>(buffer), offset, length};
    memcpy(h.data() + 16, rest, sizeof(rest));
    return h;
  };
  std::vector<uint8_t> data(3 * 4096 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  const uint64_t offset = 3 << 20;
  ASSERT_EQ(ioctl_pci_internal_io(channel, header(1, data.data(), offset, data.size()).data()), 0);
  EXPECT_EQ(BackingBytes(DriveIndexOf(1), offset, data.size()), data);

  std::vector<uint8_t> back(data.size(), 0);
  ASSERT_EQ(ioctl_pci_internal_io(channel, header(0, back.data(), offset, back.size()).data()), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ioctl_pci_internal_io(channel, header(2, nullptr, 0, 0).data()), 0);  // flush

  // A drive id with no drive behind it, and an unknown type, are refused.
  std::vector<uint8_t> bad = header(0, back.data(), offset, back.size());
  bad[4] = 9;
  EXPECT_EQ(ioctl_pci_internal_io(channel, bad.data()), -5);
  EXPECT_EQ(ioctl_pci_internal_io(channel, header(3, nullptr, 0, 0).data()), -5);
  channel.reset();
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
}

TEST_F(TwoDrives, SecuritySendAndReceiveReachTheDrive) {
  auto request = [](uint8_t secp, uint16_t spsp, uint32_t length) {
    std::vector<uint8_t> r(kSecurityHeader + 4096, 0);
    r[4] = secp;
    memcpy(r.data() + 6, &spsp, 2);
    memcpy(r.data() + 8, &length, 4);
    return r;
  };
  std::vector<uint8_t> send = request(1, 0x55, 512);
  for (int i = 0; i < 512; ++i) send[kSecurityHeader + i] = static_cast<uint8_t>(i ^ 0xA5);
  ASSERT_EQ(Private(0, NVMEMINI_SECURITY_SEND, send.data(), send.size()), STATUS_SUCCESS);
  std::vector<uint8_t> receive = request(1, 0x55, 512), out;
  ASSERT_EQ(Private(0, NVMEMINI_SECURITY_RECEIVE, receive.data(), receive.size(), &out),
            STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(out.begin() + kSecurityHeader, out.begin() + kSecurityHeader + 512,
                         send.begin() + kSecurityHeader));
  // Above 4096 bytes, or more than the request carries: refused, nothing sent.
  std::vector<uint8_t> big = request(1, 0x55, 4097);
  EXPECT_NE(Private(0, NVMEMINI_SECURITY_SEND, big.data(), big.size()), STATUS_SUCCESS);
  std::vector<uint8_t> short_one = request(1, 0x55, 512);
  short_one.resize(kSecurityHeader + 100);
  EXPECT_NE(Private(0, NVMEMINI_SECURITY_SEND, short_one.data(), short_one.size()), STATUS_SUCCESS);
}

TEST_F(TwoDrives, WriteCacheFollowsTheBoundDriveGroupAndProtocolQueryReadsIt) {
  // The protocol feature query: Get Features volatile write cache, current.
  auto cache_enabled = [&]() -> int {
    std::vector<uint8_t> b(80, 0);
    uint32_t fields[6] = {3, 3, kFeatVolatileWriteCache, 0, 40, 0};  // at 36
    memcpy(b.data() + 36, fields, sizeof(fields));
    if (RawControl(0, "PROTOCOL", 0x2D1400, b) != STATUS_SUCCESS) return -1;
    uint32_t code, dw0;
    memcpy(&code, b.data() + 20, 4);
    memcpy(&dw0, b.data() + 60, 4);
    return code == 0 ? static_cast<int>(dw0 & 1) : -2;
  };
  uint32_t dg = 2;
  ASSERT_EQ(Private(0, NVMEMINI_SET_BOUND_ID, &dg, 4), STATUS_SUCCESS);
  EXPECT_EQ(cache_enabled(), 1);
  uint32_t other = 1;
  EXPECT_EQ(Private(0, NVMEMINI_WRITE_CACHE_OFF, &other, 4), STATUS_SUCCESS);  // not bound
  EXPECT_EQ(cache_enabled(), 1);
  EXPECT_EQ(Private(0, NVMEMINI_WRITE_CACHE_OFF, &dg, 4), STATUS_SUCCESS);
  EXPECT_EQ(cache_enabled(), 0);
  EXPECT_EQ(Private(0, NVMEMINI_WRITE_CACHE_ON, &dg, 4), STATUS_SUCCESS);
  EXPECT_EQ(cache_enabled(), 1);
}

TEST_F(TwoDrives, DeallocateAllZeroesTheNamespace) {
  std::vector<uint8_t> data(8192, 0x3C);
  for (uint64_t offset : {uint64_t{0}, uint64_t{512} << 20, (uint64_t{1} << 30) - 8192})
    ASSERT_EQ(InternalIo(0, 1, data.data(), offset, data.size()), STATUS_SUCCESS);
  ASSERT_EQ(Private(0, NVMEMINI_DEALLOCATE_ALL, nullptr, 0), STATUS_SUCCESS);
  for (uint64_t offset : {uint64_t{0}, uint64_t{512} << 20, (uint64_t{1} << 30) - 8192}) {
    std::vector<uint8_t> back(8192, 0xFF);
    ASSERT_EQ(InternalIo(0, 0, back.data(), offset, back.size()), STATUS_SUCCESS);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), 8192) << offset;
  }
  ASSERT_EQ(Private(0, NVMEMINI_DISABLE_CONTROLLER, nullptr, 0), STATUS_SUCCESS);
  EXPECT_NE(Private(0, NVMEMINI_DEALLOCATE_ALL, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(TwoDrives, ProtocolQueriesCheckTheirBuffersAndAnswerFromTheDrive) {
  struct Case {
    const char* name;
    uint32_t data_type, value, sub_value, data_offset;
    size_t transfer;
    bool ok;
    uint32_t return_code;
  } cases[] = {
      {"identify controller", 1, 1, 0, 40, 4172, true, 0},
      {"identify namespace 1", 1, 0, 1, 40, 4172, true, 0},
      {"identify namespace 3 of 1", 1, 0, 3, 40, 4172, false, 19},
      {"identify, short transfer", 1, 1, 0, 40, 4171, false, 4},
      {"identify, area past the transfer", 1, 1, 0, 400, 4172, false, 4},
      {"identify, unknown value", 1, 7, 0, 40, 4172, false, 8},
      {"SMART log", 2, 2, 0, 40, 4172, true, 0},
      {"SMART log, short transfer", 2, 2, 0, 40, 559, false, 4},
      {"other log", 2, 3, 0, 40, 4172, false, 8},
      {"other feature", 3, 7, 0, 40, 80, false, 8},
      {"feature, short transfer", 3, kFeatVolatileWriteCache, 0, 40, 79, false, 4},
      {"unknown data type", 9, 0, 0, 40, 4172, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(c.transfer, 0);
    uint32_t fields[5] = {3, c.data_type, c.value, c.sub_value, c.data_offset};
    memcpy(b.data() + 36, fields, sizeof(fields));
    long status = RawControl(0, "PROTOCOL", 0x2D1400, b);
    uint32_t code;
    memcpy(&code, b.data() + 20, 4);
    EXPECT_EQ(status == STATUS_SUCCESS, c.ok);
    EXPECT_EQ(code, c.return_code);
    if (c.ok && c.data_type == 1 && c.value == 1) {
      EXPECT_EQ(memcmp(b.data() + 76, Adapter(0)->id_ctrl, 4096), 0);
    }
    if (c.ok && c.data_type == 2) {  // the composite temperature is non-zero
      EXPECT_NE(b[76 + 1] | b[76 + 2], 0);
    }
  }
}

TEST_F(TwoDrives, FirmwareRequestsReportTheRevisionAndRefuseUpdates) {
  auto firmware = [&](uint32_t function, uint32_t data_length, size_t transfer,
                      uint32_t first_word = 0) {
    std::vector<uint8_t> b(std::max<size_t>(transfer, 56), 0);
    uint32_t block[6] = {1, 32, function, 0, 52, data_length};  // at 28
    memcpy(b.data() + 28, block, sizeof(block));
    memcpy(b.data() + 52, &first_word, 4);
    b.resize(transfer);
    long status = RawControl(0, "FIRMWARE", 0x1B0780, b);
    uint32_t code;
    memcpy(&code, b.data() + 20, 4);
    return std::make_tuple(status == STATUS_SUCCESS, code, b);
  };
  auto [ok, code, info] = firmware(1, 48, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(info[52], 2);      // version
  EXPECT_EQ(info[52 + 9], 1);  // one slot
  char revision[17] = {};
  memcpy(revision, info.data() + 52 + 24 + 8, 16);
  char want[17] = {};
  snprintf(want, sizeof(want), "%09d", static_cast<int>(Adapter(0)->fw_revision_counter));
  EXPECT_STREQ(revision, want);

  struct Case {
    const char* name;
    uint32_t function, data_length;
    size_t transfer;
    uint32_t return_code;
  } refused[] = {
      {"transfer below the block", 1, 48, 51, 5},
      {"get info, small data", 1, 47, 100, 5},
      {"get info, data past the transfer", 1, 48, 90, 5},
      {"download", 2, 16, 100, 3},
      {"activate", 3, 12, 100, 3},
      {"unknown function", 9, 16, 100, 2},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto [ok2, code2, b] = firmware(c.function, c.data_length, c.transfer, 1);
    EXPECT_FALSE(ok2);
    EXPECT_EQ(code2, c.return_code);
  }
}

// The virtual NVMe controller driver's pass-through: a record in its own
// memory with the physical pages of the transfer, sent as an internal device
// control on the adapter's device object.
class PassThrough : public TwoDrives {
 protected:
  static constexpr uint32_t kPages = 300;  // ten pieces of 32 pages at most

  void SetUp() override {
    TwoDrives::SetUp();
    PHYSICAL_ADDRESS high;
    high.QuadPart = -1;
    data_ = static_cast<uint8_t*>(MmAllocateContiguousMemory(kPages * kPage, high));
    ASSERT_NE(data_, nullptr);
    for (uint32_t i = 0; i < kPages; ++i)
      pages_.push_back(MmGetPhysicalAddress(data_ + uint64_t{i} * kPage).QuadPart);
  }
  void TearDown() override {
    if (data_) MmFreeContiguousMemory(data_);
    TwoDrives::TearDown();
  }

  // Sends the record; the IRP's status and the record's status byte.
  struct Result {
    NTSTATUS status;
    uint8_t status_byte;
  };
  Result Send(int drive, bool write, uint64_t offset, uint32_t pages, uint32_t input_length = 0,
              bool from_virtual = true, bool name_the_irp = true) {
    std::vector<uint8_t> record(kPtPages + 8 * uint64_t{kPages}, 0);
    record[kPtWrite] = write;
    memcpy(record.data() + kPtOffset, &offset, 8);
    memcpy(record.data() + kPtPageCount, &pages, 4);
    memcpy(record.data() + kPtPages, pages_.data(), 8 * std::min(pages, kPages));
    if (!input_length) input_length = static_cast<uint32_t>(kPtPages + 8 * uint64_t{pages});
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PDEVICE_OBJECT fdo = Adapter(drive)->adapter_fdo;
    PIRP irp = IoBuildDeviceIoControlRequest(kPassThroughCode, fdo, record.data(), input_length,
                                             nullptr, 0, TRUE, &done, &status);
    EXPECT_NE(irp, nullptr);
    if (!irp) return {STATUS_UNSUCCESSFUL, 0};
    irp->Tail.Overlay.DriverContext[0] = from_virtual ? GetVirtNvmeDevObj() : nullptr;
    PIRP named = name_the_irp ? irp : nullptr;
    memcpy(record.data() + kPtIrp, &named, sizeof(named));
    IoCallDriver(fdo, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return {status.Status, record[kPtStatus]};
  }

  static constexpr ULONG kPassThroughCode =
      CTL_CODE(FILE_DEVICE_CONTROLLER, 0x900, METHOD_NEITHER, 0);
  uint8_t* data_ = nullptr;
  std::vector<uint64_t> pages_;
};

TEST_F(PassThrough, BlockIoInPiecesLandsInTheBackingFileAndReadsBack) {
  ASSERT_NE(GetVirtNvmeDevObj(), nullptr);
  ASSERT_EQ(Adapter(0)->max_pages, 32u);
  for (uint32_t i = 0; i < kPages * kPage; ++i) data_[i] = static_cast<uint8_t>(i / 512 + i);
  std::vector<uint8_t> written(data_, data_ + kPages * kPage);
  const uint64_t offset = 16 << 20;
  Result r = Send(0, true, offset, kPages);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.status_byte, SRB_STATUS_SUCCESS);
  EXPECT_EQ(BackingBytes(DriveIndexOf(0), offset, written.size()), written);

  memset(data_, 0, kPages * kPage);
  r = Send(0, false, offset, kPages);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(data_, data_ + kPages * kPage), written);

  // One command's worth travels as the master's own command.
  memset(data_, 0, kPage);
  r = Send(0, false, offset, 1);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(data_, data_ + kPage, written.begin()));
}

TEST_F(PassThrough, BadRecordsAndStatesAreRefused) {
  struct Case {
    const char* name;
    uint32_t pages;
    uint32_t input_length;  // 0: the record's own size
    bool name_the_irp;
    NTSTATUS status;
    uint8_t status_byte;
  } cases[] = {
      {"no pages", 0, 0, true, STATUS_INTERNAL_ERROR, SRB_STATUS_ERROR},
      {"input shorter than 8 bytes", 1, 4, true, STATUS_INTERNAL_ERROR, 0},
      {"page count beyond the record", 200, kPtPages + 8 * 10, true, STATUS_INTERNAL_ERROR, 0},
      {"record names another IRP", 1, 0, false, STATUS_INTERNAL_ERROR, 0},
  };
  memset(data_, 0x77, kPage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Send(0, true, 0, c.pages, c.input_length, true, c.name_the_irp);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status_byte, c.status_byte);
  }
  std::vector<uint8_t> stored = BackingBytes(DriveIndexOf(0), 0, kPage);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), 0x77), 0);

  // Not from the virtual NVMe controller: Storport gets it unchanged.
  EXPECT_EQ(Send(0, true, 0, 1, 0, false).status, STATUS_INVALID_DEVICE_REQUEST);

  ASSERT_EQ(Private(0, NVMEMINI_DISABLE_CONTROLLER, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Send(0, true, 0, 1).status, STATUS_INVALID_DEVICE_STATE);

  ASSERT_TRUE(sim::storport::SurpriseRemove(drives_[1]));
  EXPECT_EQ(Send(1, true, 0, 1).status, STATUS_DEVICE_REMOVED);
}

// As with internal I/O: a record whose offset lies inside a block or whose
// pages reach past the namespace's end is refused before any piece runs.
TEST_F(PassThrough, RecordsOffBlockOrPastTheEndWriteNothing) {
  const uint64_t end = uint64_t{1} << 30;
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t pages;
    uint64_t watch;
  } cases[] = {
      {"offset inside a block", 100, 1, 0},
      {"offset inside a block, pieces", 1000, kPages, 0},
      {"past the end, pieces", end - 64 * kPage, kPages, end - 64 * kPage},
      {"end wraps around", ~uint64_t{0} - 63 * kPage, kPages, 0},
  };
  uint8_t fill = 0x90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(data_, ++fill, kPages * kPage);
    std::vector<uint8_t> before = BackingBytes(DriveIndexOf(0), c.watch, 64 * kPage);
    Result r = Send(0, true, c.offset, c.pages);
    EXPECT_NE(r.status, STATUS_SUCCESS);
    EXPECT_NE(r.status_byte, SRB_STATUS_SUCCESS);
    EXPECT_EQ(BackingBytes(DriveIndexOf(0), c.watch, 64 * kPage), before);
  }
  // The last page is still in reach.
  memset(data_, 0x5E, kPage);
  EXPECT_EQ(Send(0, true, end - kPage, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(BackingBytes(DriveIndexOf(0), end - kPage, kPage), std::vector<uint8_t>(kPage, 0x5E));
}

// Pass-through requests keep arriving while the adapter restarts again and
// again, by adapter control, by the private request and after a private
// disable: every request ends,
// in success or failure, none lands in a queue that a restart swept or freed,
// and the adapter serves requests afterwards.
TEST_F(PassThrough, RestartsRacingPassThroughEndEveryRequest) {
  struct Pending {
    std::vector<uint8_t> record;
    KEVENT done;
    IO_STATUS_BLOCK status;
  };
  constexpr uint32_t kRecordPages = 100;  // four pieces of at most 32 pages
  PDEVICE_OBJECT fdo = Adapter(0)->adapter_fdo;
  std::atomic<bool> stop{false};
  std::atomic<int> hung{0}, ended{0};
  auto sender = [&](int t) {
    for (uint32_t n = 0; !stop && hung == 0; ++n) {
      auto* p = new Pending{std::vector<uint8_t>(kPtPages + 8 * uint64_t{kRecordPages}, 0), {}, {}};
      uint64_t offset = uint64_t(t + 1) << 24;
      p->record[kPtWrite] = n % 2;
      memcpy(p->record.data() + kPtOffset, &offset, 8);
      memcpy(p->record.data() + kPtPageCount, &kRecordPages, 4);
      memcpy(p->record.data() + kPtPages, pages_.data(), 8 * kRecordPages);
      KeInitializeEvent(&p->done, NotificationEvent, FALSE);
      PIRP irp = IoBuildDeviceIoControlRequest(kPassThroughCode, fdo, p->record.data(),
                                               static_cast<ULONG>(p->record.size()), nullptr, 0,
                                               TRUE, &p->done, &p->status);
      ASSERT_NE(irp, nullptr);
      irp->Tail.Overlay.DriverContext[0] = GetVirtNvmeDevObj();
      memcpy(p->record.data() + kPtIrp, &irp, sizeof(irp));
      IoCallDriver(fdo, irp);
      LONGLONG timeout = -10'000'000LL * 10;  // 10 s
      if (KeWaitForSingleObject(&p->done, Executive, KernelMode, FALSE, &timeout) !=
          STATUS_SUCCESS) {
        ++hung;  // the request still owns `p`
        return;
      }
      delete p;
      ++ended;
    }
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) senders.emplace_back(sender, t);
  TolvaNvmeHbaExt* a = Adapter(0);
  auto settled = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (a->adapter_state == ADAPTER_READY && a->ctrl_state == CTRL_READY && !a->busy &&
          !a->restart_work_item) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int restarts = 0;
  for (; restarts < 40 && std::chrono::steady_clock::now() < deadline && hung == 0; ++restarts) {
    int before = ended;
    uint32_t id = 0;
    if (restarts % 3 == 0) {
      ASSERT_TRUE(sim::storport::RestartAdapter(drives_[0]));
    } else if (restarts % 3 == 1) {
      Private(0, NVMEMINI_RESTART_ADAPTER, &id, 4);
    } else {
      // A disable sweeps the queues too; the restart after it brings the
      // controller back.
      Private(0, NVMEMINI_DISABLE_CONTROLLER, nullptr, 0);
      Private(0, NVMEMINI_RESTART_ADAPTER, &id, 4);
    }
    ASSERT_TRUE(settled()) << "restart " << restarts;
    // Let some requests run between the restarts.
    while (ended < before + 2 && hung == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(hung.load(), 0) << "after " << restarts << " restarts";
  EXPECT_GT(ended.load(), 0);
  memset(data_, 0x3C, kPage);
  EXPECT_EQ(Send(0, true, 0, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(BackingBytes(DriveIndexOf(0), 0, kPage), std::vector<uint8_t>(kPage, 0x3C));
}

}  // namespace
}  // namespace tolvanvme

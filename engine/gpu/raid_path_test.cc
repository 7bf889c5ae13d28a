// The data path of the persistent kernels on a simulated machine: five SSDs
// brought up by the miniport, the GPU tables and queue-pair records written
// as the drive and drive-group code writes them, and a drive group published
// through the IPC page. VD commands go into a virtual submission queue; the
// members' backing files must then hold the layout of the group's geometry,
// computed here on its own, and reads must give the data back, also when a
// member fails.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <cuda/cuda_sim.h>
#include <cuda/nvml.h>

#include "engine/gpu/device_tables.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_thread.h"
#include "engine/gpu/ipc_page.h"
#include "engine/gpu/virtual_controller.h"
#include "engine/platform/kernel_channel.h"
#include "engine/platform/kernel_requests.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/machine/device_object.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "sim/wdk/storport_sim.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVirtualNvme = "ROOT\\SCSIADAPTER\\0000";
constexpr int kDrives = 5;
constexpr uint32_t kBlock = 4096;
constexpr uint64_t kGroupBlocks = 2048;  // 8 MiB groups: small files, many rows

// ---- The expected layout, from the geometry rules alone ----

uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    b >>= 1;
  }
  return r;
}

struct Place {
  int member;
  uint64_t block;
};

// Where group block b lives (all copies), and the P/Q members of its row.
struct Layout {
  int mode, n;
  std::vector<Place> Copies(uint64_t b) const {
    switch (mode) {
      case 1:
        return {{int(b % n), b / n}};
      case 2: {
        std::vector<Place> all;
        for (int m = 0; m < n; ++m) all.push_back({m, b});
        return all;
      }
      case 3: {
        uint64_t rows = (kGroupBlocks + n - 1) / n;
        int m = int(b % n);
        return {{m, b / n}, {n - 1 - m, rows + b / n}};
      }
      default: {
        int d = n - (mode == 4 ? 1 : 2);
        uint64_t row = b / d;
        int p = n - 1 - int(row % n);
        int first = mode == 4 ? p + 1 : p + 2;
        return {{(first + int(b % d)) % n, row}};
      }
    }
  }
  int Data() const { return mode == 4 ? n - 1 : mode == 5 ? n - 2 : mode == 2 ? 1 : n; }
};

class RaidPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartMachine(0); }
  // `queue_entries` bounds the SSDs' queues when not 0; their logical blocks
  // are 2^`lba_shift` bytes.
  static void StartMachine(uint32_t queue_entries, int lba_shift = 9) {
    sim::MachineSpec spec;
    spec.nvme_count = kDrives;
    spec.nvme_size_bytes = uint64_t{128} << 20;
    spec.gpu_count = 1;
    machine_ = new sim::TestMachine(spec);
    machine_->machine().Update([&](nlohmann::json& s) {
      for (auto& e : s["nvme"]) {
        if (queue_entries != 0) e["max_queue_entries"] = queue_entries;
        e["lba_shift"] = lba_shift;
      }
      return true;
    });
    ASSERT_TRUE(sim::PhysicalMemory::Instance().Configure({{0, uint64_t{16} << 30}}));
    for (const sim::Device& d : machine_->machine().Devices()) {
      if (d.kind != "nvme") continue;
      instances_.push_back(d.instance_id);
      machine_->machine().Bind(d.instance_id,
                               {"Tolva NVMe", "oem4.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
    }
    ASSERT_EQ(instances_.size(), size_t{kDrives});
    vnvme_ = sim::Kernel::Instance().StartDevice(*machine_->machine().FindDevice(kVirtualNvme));
    ASSERT_NE(vnvme_, nullptr);
    channel_ = open_kernel_interface();
    ASSERT_TRUE(channel_);
    sim::cuda::Reset();
    nvmlInit();
  }
  static void TearDownTestSuite() {
    channel_.reset();
    vnvme_.reset();
    sim::Kernel::Instance().Shutdown();
    delete machine_;
    machine_ = nullptr;
    instances_.clear();
  }

  void SetUp() override {
    gpu_ = GPUDevice::Create(channel_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = create_dma_space(channel_, gpu_);
    ASSERT_TRUE(dma_);
    reset_nvme_qps_mirror();
    auto state = machine_->machine().State();
    for (int i = 0; i < kDrives; ++i) {
      std::string nqn = (*state)["nvme"][i]["nqn"].get<std::string>();
      backing_.push_back(machine_->folder() / (*state)["nvme"][i]["backing"].get<std::string>());
      std::vector<uint8_t> r(384, 0);
      std::memcpy(r.data() + 76, nqn.data(), nqn.size());
      ASSERT_EQ(ioctl_query_pci_nvme(channel_, r.data()), 0);
      PciNvmeRecord record{};
      std::memcpy(&record, r.data(), 384);
      drives_.push_back(record);
      model_.queues = std::min(model_.queues, record.gpu_queue_count);
      WriteDriveQueues(record);
    }
    std::memset(reinterpret_cast<void*>(dma_->get_vctrl_doorbell(0).host), 0, 4096);
    for (int q = 1; q <= 128; ++q) WriteVirtualQueue(0, q);
    ASSERT_EQ(upload_dma_tables(dma_->pool_record(), dma_->offset_table(), dma_->bar1_values()), 0);
    page_ = reinterpret_cast<uint8_t*>(dma_->get_ipc_page().host);
    std::memset(page_, 0, ipc::kPageSize);
    ipc::Store<uint16_t>(page_, ipc::kReportedDriveGroup, 0xFFFF);
    HostBuffers();
    StartGpuThread();
  }
  // The host side's thread that launches the kernels and watches them.
  void StartGpuThread() {
    thread_ = std::make_unique<GpuThread>(gpu_, dma_, channel_, &model_);
    thread_->state().ipc_page = page_;
    thread_->state().ipc_entry = dma_->get_ipc_page();
    thread_->state().cpu_count = 8;
    thread_->Start();
  }
  void TearDown() override {
    thread_->Kick(true);
    thread_->Join();
    thread_.reset();
    for (const PciNvmeRecord& d : drives_) ioctl_dblfw_clear(channel_, d.pd_qp_id);
    dma_.reset();
    gpu_.reset();
    free_dma_tables();
    for (const std::string& id : instances_)
      if (sim::NvmeSsd* ssd = sim::storport::AdapterSsd(id)) ssd->ClearFaults();
  }

  // The member's GPU queues as its drive object writes their records, with
  // the doorbells forwarded by the kernel library.
  void WriteDriveQueues(const PciNvmeRecord& r) {
    uint32_t forward[3] = {static_cast<uint32_t>(r.pd_qp_id),
                           static_cast<uint32_t>(r.gpu_queue_count), 0};
    ASSERT_EQ(ioctl_dblfw_setup(channel_, forward), 0);
    BufferEntry doorbell = dma_->get_pd_doorbell(r.pd_qp_id);
    ASSERT_NE(doorbell.device, 0u);
    for (int q = 2; q <= r.gpu_queue_count + 1; ++q) {
      uint8_t* rec = nvme_qps_mirror() + drive_qp_index(r.pd_qp_id, q) * 128;
      BufferEntry sq = dma_->get_pd_sq(r.pd_qp_id, q, false);
      BufferEntry cq = dma_->get_pd_cq(r.pd_qp_id, q, false);
      WriteRecord(rec, q, doorbell, 4, sq, cq);
    }
  }
  void WriteVirtualQueue(int dg, int q) {
    uint8_t* rec = nvme_qps_mirror() + virtual_qp_index(dg, q) * 128;
    BufferEntry doorbell = dma_->get_vctrl_doorbell(dg);
    BufferEntry sq = dma_->get_vq_sq(dg, q), cq = dma_->get_vq_cq(dg, q);
    std::memset(reinterpret_cast<void*>(sq.host), 0, 65536);
    std::memset(reinterpret_cast<void*>(cq.host), 0, 16384);
    WriteRecord(rec, q, doorbell, 4, sq, cq);
  }
  static void WriteRecord(uint8_t* rec, int q, const BufferEntry& doorbell, uint32_t stride,
                          const BufferEntry& sq, const BufferEntry& cq) {
    auto put = [&](size_t at, uint64_t v) { std::memcpy(rec + at, &v, 8); };
    std::memset(rec, 0, 128);
    put(0, sq.physical);
    put(8, doorbell.device + 2ull * q * stride);
    put(16, doorbell.host + 2ull * q * stride);
    put(32, cq.physical);
    put(40, doorbell.device + (2ull * q + 1) * stride);
    put(48, doorbell.host + (2ull * q + 1) * stride);
    put(64, sq.device);
    put(72, sq.host);
    put(80, cq.device);
    put(88, cq.host);
    uint16_t qid = static_cast<uint16_t>(q);
    std::memcpy(rec + 96, &qid, 2);
    rec[99] = 1;
  }

  // The last 2048 pages of the first node's kernel pool hold the commands'
  // data; the pool's page table follows its pages.
  void HostBuffers() {
    const std::vector<uint8_t>& pool = dma_->pool_record();
    uint32_t pages;
    uint64_t base;
    std::memcpy(&pages, pool.data() + 4, 4);
    int node = pool[36];
    std::memcpy(&base, pool.data() + 168 + 8 * node, 8);
    auto* host_base = reinterpret_cast<uint8_t*>(base + dma_->offset_table()[128 + node]);
    const auto* table = reinterpret_cast<const uint64_t*>(host_base + uint64_t{pages} * kBlock);
    host_ = host_base + (uint64_t{pages} - 2048) * kBlock;
    host_physical_ = table + (pages - 2048);
  }

  // Publishes drive group 0 over `members` (drive indexes) with one virtual
  // drive over all of it, and relaunches the kernels.
  void Publish(int mode, const std::vector<int>& members, uint64_t blocks = kGroupBlocks,
               std::vector<uint8_t> states = {}, uint8_t flags = 0, uint16_t state = 2,
               uint8_t check_policy = 0, uint64_t position = ~0ull) {
    mode_ = mode;
    members_ = members;
    uint8_t* r = page_ + ipc::kStagingRecords;
    std::memset(r, 0, ipc::kRecordSize);
    uint16_t m16 = static_cast<uint16_t>(mode);
    std::memcpy(r, &m16, 2);
    std::memcpy(r + 2, &state, 2);
    r[4] = static_cast<uint8_t>(members.size());
    r[5] = check_policy;
    r[6] = flags;
    r[8] = 16;
    std::memcpy(r + 16, &blocks, 8);
    std::memcpy(r + 24, &position, 8);
    for (size_t i = 0; i < members.size(); ++i) {
      const PciNvmeRecord& d = drives_[members[i]];
      uint8_t* e = r + 32 + 8 * i;
      e[0] = static_cast<uint8_t>(d.pd_qp_id);
      e[1] = states.empty() ? 1 : states[i];
      e[2] = 1;
      e[3] = static_cast<uint8_t>(d.lba_shift << 4 | (d.io_qdepth_shift & 15));
      std::memcpy(e + 4, &d.nsid, 4);
    }
    auto* ns = reinterpret_cast<vctrl::NamespaceEntry*>(dma_->get_vctrl_doorbell(0).host +
                                                        vctrl::kNamespaceTable);
    ns[0] = {0, blocks};
    for (int i = 0; i < kDrives; ++i)
      ipc::Store<int32_t>(page_, ipc::kDriveReports + 4 * drives_[i].pd_qp_id, 1);
    thread_->Kick(false);
  }

  struct WritesCase {
    int mode, members;
    int failing;  // member whose writes fail once all are submitted; -1 none
  };
  void ManyWritesInFlight(const std::vector<WritesCase>& cases);
  void ReadsAndWritesWithoutFailedMembers();
  void OverlappingWritesLeaveWholeWrites();

  // Puts one command into virtual queue `q` of group 0 and rings its
  // doorbell; `prp1` 0 takes the host area (with a PRP list when needed).
  void Submit(uint8_t opcode, uint64_t slba, uint32_t blocks, uint32_t nsid = 1, int q = 1,
              uint64_t prp1 = 0, uint64_t prp2 = 0, uint16_t cid = 0xFFFF) {
    QueueTrack& t = queues_[q];
    BufferEntry sq = dma_->get_vq_sq(0, q);
    uint8_t* doorbells = reinterpret_cast<uint8_t*>(dma_->get_vctrl_doorbell(0).host);
    uint8_t e[64] = {};
    e[0] = opcode;
    if (cid == 0xFFFF) cid = static_cast<uint16_t>(t.next_cid++ % 1024);
    t.expected_cids.push_back(cid);
    std::memcpy(e + 2, &cid, 2);
    std::memcpy(e + 4, &nsid, 4);
    if (prp1 == 0) {
      // The data in pages 0.. of the host area; page 2047 is the list. Past
      // its 512 entries lies the pool's page table: a longer command, which
      // the device refuses before it reads the list, gets a list cut short.
      prp1 = host_physical_[0];
      uint64_t* list = reinterpret_cast<uint64_t*>(host_ + 2047ull * kBlock);
      for (uint32_t i = 1; i < blocks && i <= kBlock / 8; ++i) list[i - 1] = host_physical_[i];
      prp2 = blocks == 2 ? host_physical_[1] : host_physical_[2047];
    }
    std::memcpy(e + 24, &prp1, 8);
    std::memcpy(e + 32, &prp2, 8);
    uint32_t lo = static_cast<uint32_t>(slba), hi = static_cast<uint32_t>(slba >> 32);
    uint32_t count = blocks - 1;
    std::memcpy(e + 40, &lo, 4);
    std::memcpy(e + 44, &hi, 4);
    std::memcpy(e + 48, &count, 4);
    std::memcpy(reinterpret_cast<uint8_t*>(sq.host) + t.sq_tail * 64, e, 64);
    t.sq_tail = (t.sq_tail + 1) % 1024;
    ipc::Store<uint32_t>(doorbells, vctrl::SqTailDoorbell(q), t.sq_tail);
  }

  // The status field of the oldest command of queue `q` still waiting;
  // 0xFFFF when none comes within `limit`.
  uint16_t Wait(int q = 1, std::chrono::milliseconds limit = 20s) {
    QueueTrack& t = queues_[q];
    BufferEntry cq = dma_->get_vq_cq(0, q);
    uint8_t* doorbells = reinterpret_cast<uint8_t*>(dma_->get_vctrl_doorbell(0).host);
    uint8_t* c = reinterpret_cast<uint8_t*>(cq.host) + t.cq_head * 16;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while ((ipc::Load<uint16_t>(c, 14) & 1) != t.phase) {
      if (std::chrono::steady_clock::now() > deadline) return 0xFFFF;
      std::this_thread::sleep_for(50us);
    }
    uint16_t status = ipc::Load<uint16_t>(c, 14) >> 1, got;
    std::memcpy(&got, c + 12, 2);
    EXPECT_EQ(got, t.expected_cids.front());
    t.expected_cids.erase(t.expected_cids.begin());
    if (++t.cq_head == 1024) {
      t.cq_head = 0;
      t.phase ^= 1;
    }
    ipc::Store<uint32_t>(doorbells, vctrl::CqHeadDoorbell(q), t.cq_head);
    return status;
  }

  uint16_t Command(uint8_t opcode, uint64_t slba, uint32_t blocks, uint32_t nsid = 1, int q = 1,
                   uint64_t prp1 = 0, uint64_t prp2 = 0, uint16_t cid = 0xFFFF) {
    Submit(opcode, slba, blocks, nsid, q, prp1, prp2, cid);
    return Wait(q);
  }

  sim::NvmeSsd* Ssd(int member) {
    for (const std::string& id : instances_) {
      sim::NvmeSsd* ssd = sim::storport::AdapterSsd(id);
      std::error_code ec;
      if (ssd && std::filesystem::equivalent(ssd->config().backing, backing_[members_[member]], ec))
        return ssd;
    }
    return nullptr;
  }
  // Every command of `opcode` on the member fails from now on.
  void FailMember(int member, uint8_t opcode) {
    sim::NvmeCommandFault fault;
    fault.opcode = opcode;
    fault.count = -1;
    Ssd(member)->InjectFault(fault);
  }
  // Waits until the background pass of group 0 reports its end.
  bool PassEnds() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ipc::Load<int16_t>(page_, 2760) == 0 && ipc::Load<uint64_t>(page_, 2752) != 0 &&
          ipc::Load<uint64_t>(page_, 2744) == ipc::Load<uint64_t>(page_, 2752))
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void ClearProgress() {
    ipc::Store<uint16_t>(page_, 2760, 0xFFFF);
    ipc::Store<uint64_t>(page_, 2744, 0);
    ipc::Store<uint64_t>(page_, 2752, 0);
  }
  std::vector<uint64_t> TakeEvents() {
    uint32_t n = 0;
    const uint64_t* events = nullptr;
    if (gpu_->fetch_event_list(&n, &events) != 0) return {};
    std::vector<uint64_t> list(events, events + n);
    gpu_->clear_event_list(n);
    ipc::Store<uint8_t>(page_, 2762, 0);
    return list;
  }
  void CorruptMemberBlock(int member, uint64_t block) {
    std::fstream f(backing_[members_[member]], std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(block * kBlock + 100));
    f.write("corrupt!", 8);
  }

  int32_t DriveSlot(int member) {
    return ipc::Load<int32_t>(page_, ipc::kDriveReports + 4 * drives_[members_[member]].pd_qp_id);
  }

  uint16_t Write(uint64_t slba, const std::vector<uint8_t>& data) {
    std::memcpy(host_, data.data(), data.size());
    return Command(0x01, slba, static_cast<uint32_t>(data.size() / kBlock));
  }
  uint16_t Read(uint64_t slba, uint32_t blocks, std::vector<uint8_t>* data) {
    std::memset(host_, 0xEE, size_t{blocks} * kBlock);
    uint16_t status = Command(0x02, slba, blocks);
    data->assign(host_, host_ + size_t{blocks} * kBlock);
    return status;
  }

  std::vector<uint8_t> MemberBlock(int member, uint64_t block) {
    std::ifstream in(backing_[members_[member]], std::ios::binary);
    std::vector<uint8_t> bytes(kBlock, 0);
    in.seekg(static_cast<std::streamoff>(block * kBlock));
    in.read(reinterpret_cast<char*>(bytes.data()), kBlock);
    return bytes;
  }

  // Every group block of `image` lies where the layout says, and the
  // parity of every row agrees with the data.
  void ExpectLayout(const std::vector<uint8_t>& image) {
    Layout l{mode_, static_cast<int>(members_.size())};
    for (uint64_t b = 0; b < image.size() / kBlock; ++b) {
      std::vector<uint8_t> want(image.begin() + b * kBlock, image.begin() + (b + 1) * kBlock);
      for (const Place& p : l.Copies(b))
        ASSERT_EQ(MemberBlock(p.member, p.block), want) << "block " << b << " member " << p.member;
    }
    if (mode_ < 4) return;
    int n = l.n, d = l.Data();
    for (uint64_t row = 0; row < image.size() / kBlock / d; ++row) {
      std::vector<uint8_t> p(kBlock, 0), q(kBlock, 0);
      for (int k = 0; k < d; ++k) {
        const uint8_t* data = image.data() + (row * d + k) * kBlock;
        for (uint32_t i = 0; i < kBlock; ++i) {
          p[i] ^= data[i];
          q[i] ^= Mul(data[i], Pow2(k));
        }
      }
      int pm = n - 1 - int(row % n);
      ASSERT_EQ(MemberBlock(pm, row), p) << "P of row " << row;
      if (mode_ == 5) {
        ASSERT_EQ(MemberBlock((pm + 1) % n, row), q) << "Q of row " << row;
      }
    }
  }
  static uint8_t Pow2(int k) {
    uint8_t v = 1;
    for (int i = 0; i < k; ++i) v = Mul(v, 2);
    return v;
  }

  // Writes a seeded pattern in random chunks over the first `blocks`
  // blocks, keeping the image of what was written.
  void WritePattern(uint64_t blocks, uint32_t seed, std::vector<uint8_t>* image) {
    std::mt19937 rng(seed);
    image->resize(blocks * kBlock);
    for (auto& byte : *image) byte = static_cast<uint8_t>(rng());
    for (uint64_t b = 0; b < blocks;) {
      uint32_t n = std::min<uint64_t>(1 + rng() % 80, blocks - b);
      std::vector<uint8_t> piece(image->begin() + b * kBlock, image->begin() + (b + n) * kBlock);
      ASSERT_EQ(Write(b, piece), 0) << "write at " << b;
      b += n;
    }
    // Random rewrites of small ranges exercise partial rows.
    for (int i = 0; i < 40; ++i) {
      uint64_t at = rng() % blocks;
      uint32_t n = std::min<uint64_t>(1 + rng() % 5, blocks - at);
      for (size_t k = at * kBlock; k < (at + n) * kBlock; ++k)
        (*image)[k] = static_cast<uint8_t>(rng());
      std::vector<uint8_t> piece(image->begin() + at * kBlock, image->begin() + (at + n) * kBlock);
      ASSERT_EQ(Write(at, piece), 0);
    }
  }

  void ExpectReadsBack(const std::vector<uint8_t>& image, uint32_t blocks_per_read = 256) {
    uint64_t blocks = image.size() / kBlock;
    for (uint64_t b = 0; b < blocks; b += blocks_per_read) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blocks_per_read, blocks - b));
      std::vector<uint8_t> got;
      ASSERT_EQ(Read(b, n, &got), 0);
      auto diff = std::mismatch(got.begin(), got.end(), image.begin() + b * kBlock);
      ASSERT_TRUE(diff.first == got.end())
          << "block " << b + (diff.first - got.begin()) / kBlock << " of the read at " << b;
    }
  }

  // Brings the RAID5 group back on members 0 to 3 with its virtual queues
  // cleared, as the host sets them up for a group that becomes active, and
  // checks that it reads `image` back, takes a write of `fill` over the first
  // eight blocks and lays both out on the members.
  void ExpectGroupServesAgain(std::vector<uint8_t>& image, uint8_t fill) {
    std::memset(reinterpret_cast<void*>(dma_->get_vctrl_doorbell(0).host), 0, 4096);
    for (int q = 1; q <= 128; ++q) WriteVirtualQueue(0, q);
    queues_.clear();
    Publish(4, {0, 1, 2, 3});
    ExpectReadsBack(image);
    std::vector<uint8_t> more(8 * kBlock, fill);
    ASSERT_EQ(Write(0, more), 0);
    std::copy(more.begin(), more.end(), image.begin());
    ExpectReadsBack(image);
    ExpectLayout(image);
  }

  struct QueueTrack {
    uint32_t sq_tail = 0, cq_head = 0;
    uint16_t phase = 1;
    uint32_t next_cid = 0;
    std::vector<uint16_t> expected_cids;
  };

  class Model : public GpuThreadModel {
   public:
    void RefreshDriveGroups(int32_t* min_queue_count) override {
      *min_queue_count = std::min(*min_queue_count, queues);
    }
    int32_t queues = 65;  // the fewest GPU queues of the drives
    void ActivateDriveGroup(int32_t, std::set<uint32_t>*) override {}
    void PrepareDrives(std::set<uint32_t>*) override {}
    void AfterKernelsExit() override {}
    void AfterRestart() override {}
  };

  static sim::TestMachine* machine_;
  static std::vector<std::string> instances_;
  static std::shared_ptr<sim::DeviceObject> vnvme_;
  static KernelChannel channel_;

  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  std::vector<PciNvmeRecord> drives_;
  std::vector<std::filesystem::path> backing_;
  Model model_;
  std::unique_ptr<GpuThread> thread_;
  uint8_t* page_ = nullptr;
  uint8_t* host_ = nullptr;
  const uint64_t* host_physical_ = nullptr;  // of each page of host_
  std::map<int, QueueTrack> queues_;
  int mode_ = 0;
  std::vector<int> members_;
};

sim::TestMachine* RaidPath::machine_ = nullptr;
std::vector<std::string> RaidPath::instances_;
std::shared_ptr<sim::DeviceObject> RaidPath::vnvme_;
KernelChannel RaidPath::channel_;

struct ModeCase {
  int mode;
  int members;
};

// Block `b` as write `version` fills it: every word names both.
void FillVersion(uint64_t version, uint64_t b, uint8_t* block) {
  for (uint32_t w = 0; w < kBlock / 8; ++w) {
    uint64_t word = (version << 40 | b << 20 | w) * 0x9E3779B97F4A7C15ull;
    std::memcpy(block + 8 * w, &word, 8);
  }
}

TEST_F(RaidPath, EveryModeLaysOutItsGeometryAndReadsBack) {
  const ModeCase cases[] = {{1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 5}};
  uint32_t seed = 7;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    std::vector<int> members;
    for (int i = 0; i < c.members; ++i) members.push_back(i);
    Publish(c.mode, members);
    std::vector<uint8_t> image;
    uint64_t data = Layout{c.mode, c.members}.Data();
    WritePattern(data * 60, seed++, &image);  // sixty rows
    ExpectLayout(image);
    ExpectReadsBack(image);
  }
}

// A member whose reads fail is given up (its drive-state slot says failed)
// and the data comes from the survivors, for reads of one block as for reads
// of many; writes go on without it, keeping the redundancy that remains, and
// read back.
TEST_F(RaidPath, ReadsAndWritesGoOnWithoutFailedMembers) {
  ReadsAndWritesWithoutFailedMembers();
}

void RaidPath::ReadsAndWritesWithoutFailedMembers() {
  struct Case {
    int mode, members;
    std::vector<int> failing;
    uint32_t blocks_per_read;  // of the reads that meet the failures
  };
  const Case cases[] = {{4, 4, {1}, 1}, {5, 5, {0, 3}, 256}, {2, 3, {0}, 1}, {3, 4, {2}, 256}};
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    std::vector<int> members;
    for (int i = 0; i < c.members; ++i) members.push_back(i);
    Publish(c.mode, members);
    uint64_t blocks = Layout{c.mode, c.members}.Data() * 40;
    std::vector<uint8_t> image;
    WritePattern(blocks, seed++, &image);
    for (int m : c.failing) FailMember(m, 0x02);
    ExpectReadsBack(image, c.blocks_per_read);
    for (int m : c.failing) EXPECT_EQ(DriveSlot(m), 3) << "member " << m;
    // Writes skip the failed members and stay readable through the others.
    std::vector<uint8_t> more;
    WritePattern(blocks, seed++, &more);
    ExpectReadsBack(more);
    for (const std::string& id : instances_) sim::storport::AdapterSsd(id)->ClearFaults();
  }
}

// A member the record lists as missing gets no commands: reads rebuild its
// strips, writes leave its blocks alone.
TEST_F(RaidPath, MissingMemberIsNeitherReadNorWritten) {
  Publish(4, {0, 1, 2, 3});
  std::vector<uint8_t> image;
  WritePattern(3 * 30, 5, &image);
  Publish(4, {0, 1, 2, 3}, kGroupBlocks, {1, 1, 6, 1});
  std::vector<std::vector<uint8_t>> before;
  for (uint64_t b = 0; b < 30; ++b) before.push_back(MemberBlock(2, b));
  FailMember(2, 0x02);  // a read of it would fail the test's expectations below
  std::vector<uint8_t> more;
  WritePattern(3 * 30, 6, &more);
  ExpectReadsBack(more);
  for (uint64_t b = 0; b < 30; ++b) EXPECT_EQ(MemberBlock(2, b), before[b]) << "block " << b;
  EXPECT_EQ(DriveSlot(2), 1);  // never tried, so never given up
}

// A member that fails its write: the write completes once the survivors
// hold data and parity that agree, and reads give the new data; a second
// failure of a RAID5 leaves too little, and the write fails.
TEST_F(RaidPath, FailedWritesKeepStripesConsistentOrFail) {
  Publish(4, {0, 1, 2, 3});
  std::vector<uint8_t> image;
  WritePattern(3 * 20, 11, &image);
  FailMember(1, 0x01);
  std::vector<uint8_t> piece(5 * kBlock);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(Write(4, piece), 0);
  std::copy(piece.begin(), piece.end(), image.begin() + 4 * kBlock);
  EXPECT_EQ(DriveSlot(1), 3);
  ExpectReadsBack(image);
  FailMember(3, 0x01);
  EXPECT_EQ(Write(20, piece) & 0x7FF, 0x280);  // write fault
}

// Commands the group cannot carry out fail with the NVMe status for them and
// change no member.
TEST_F(RaidPath, BadCommandsFailWithTheirStatusAndTouchNothing) {
  Publish(1, {0, 1});
  auto* ns = reinterpret_cast<vctrl::NamespaceEntry*>(dma_->get_vctrl_doorbell(0).host +
                                                      vctrl::kNamespaceTable);
  ns[0] = {16, 64};  // a virtual drive of 64 blocks from group block 16
  std::vector<uint8_t> zero(2 * kBlock, 0), ones(2 * kBlock, 0x5A);
  ASSERT_EQ(Write(62, zero), 0);
  std::vector<uint8_t> last_before = MemberBlock(1, (16 + 63) / 2);
  std::memcpy(host_, ones.data(), ones.size());
  struct Case {
    const char* what;
    uint8_t opcode;
    uint64_t slba;
    uint32_t blocks;
    uint32_t nsid;
    uint64_t prp1;
    uint16_t cid;
    uint16_t status;
  };
  const Case cases[] = {
      {"crosses the end", 0x01, 63, 2, 1, 0, 0xFFFF, 0x80},
      {"past the end", 0x02, 64, 1, 1, 0, 0xFFFF, 0x80},
      {"namespace 0", 0x01, 0, 1, 0, 0, 0xFFFF, 0x0B},
      {"namespace without drive", 0x01, 0, 1, 2, 0, 0xFFFF, 0x0B},
      {"buffer outside the pools", 0x01, 63, 1, 1, 0x1000, 0xFFFF, 0x04},
      {"command id past the queue", 0x01, 63, 1, 1, 0, 2000, 0x02},
      {"unknown opcode", 0x7F, 63, 1, 1, 0, 0xFFFF, 0x01},
      {"too long", 0x01, 0, 600, 1, 0, 0xFFFF, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t prp2 = c.prp1 ? 0x2000 : 0;
    EXPECT_EQ(Command(c.opcode, c.slba, c.blocks, c.nsid, 1, c.prp1, prp2, c.cid) & 0xFFF,
              c.status);
  }
  EXPECT_EQ(MemberBlock(1, (16 + 63) / 2), last_before);
  // The read-only bit refuses writes; reads and flushes go on.
  Publish(1, {0, 1}, kGroupBlocks, {}, 1);
  ns[0] = {16, 64};
  EXPECT_EQ(Command(0x01, 63, 1) & 0xFFF, 0x282);
  EXPECT_EQ(Command(0x02, 63, 1), 0);
  EXPECT_EQ(Command(0x00, 0, 1), 0);
  EXPECT_EQ(MemberBlock(1, (16 + 63) / 2), last_before);
}

// Deallocation empties the whole stripe rows a range covers, on every member
// (zeros are consistent parity and equal copies); the rest of a range keeps
// its data.
TEST_F(RaidPath, DeallocationEmptiesWholeRowsOnly) {
  struct Case {
    int mode, members;
    uint64_t slba;
    uint32_t blocks;
    uint64_t first_zero, end_zero;  // blocks that read zeros afterwards
  };
  const Case cases[] = {{4, 4, 2, 10, 3, 12}, {2, 2, 1, 4, 1, 5}, {3, 4, 3, 9, 4, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    std::vector<int> members;
    for (int i = 0; i < c.members; ++i) members.push_back(i);
    Publish(c.mode, members);
    std::vector<uint8_t> image;
    WritePattern(24, 40, &image);
    uint8_t range[16] = {};
    std::memcpy(range + 4, &c.blocks, 4);
    std::memcpy(range + 8, &c.slba, 8);
    std::memcpy(host_, range, 16);
    // One range (CDW10 0) with the deallocate attribute (CDW11 bit 2).
    ASSERT_EQ(Command(0x09, uint64_t{4} << 32, 1), 0);
    std::fill(image.begin() + c.first_zero * kBlock, image.begin() + c.end_zero * kBlock, 0);
    ExpectReadsBack(image);
    ExpectLayout(image);
  }
}

// Writes from several queues, served by blocks of their own, meet in the
// same stripe rows: each row still ends with the parity of its data.
TEST_F(RaidPath, ConcurrentWritesToOneRowKeepItsParity) {
  ASSERT_GE(model_.queues, 4);  // three serving blocks and the background queue
  Publish(5, {0, 1, 2, 3, 4});
  constexpr int kRows = 60, kStrips = 3;
  std::vector<uint8_t> image(kRows * kStrips * kBlock);
  std::mt19937 rng(9);
  for (auto& byte : image) byte = static_cast<uint8_t>(rng());
  // Queue q + 1 writes strip q of every row, one block per command.
  for (int row = 0; row < kRows; ++row)
    for (int q = 0; q < kStrips; ++q) {
      uint64_t block = uint64_t(row) * kStrips + q;
      std::memcpy(host_ + block * kBlock, image.data() + block * kBlock, kBlock);
      Submit(0x01, block, 1, 1, q + 1, host_physical_[block], 0);
    }
  for (int row = 0; row < kRows; ++row)
    for (int q = 0; q < kStrips; ++q) ASSERT_EQ(Wait(q + 1), 0);
  ExpectLayout(image);
  ExpectReadsBack(image);
}

// Two queues write ranges that overlap in two rows, each covering its first
// and last rows in part, while a third reads the overlap, or one block of it
// in turn, many commands in flight: each read shows one write of what it
// covers whole, and at the end the overlap is the last whole write of one of
// them. The parity agrees with the data: checked from the members'
// files where all are there, through reconstruction where one is missing.
TEST_F(RaidPath, OverlappingWritesFromTwoQueuesLeaveWholeWrites) {
  OverlappingWritesLeaveWholeWrites();
}

void RaidPath::OverlappingWritesLeaveWholeWrites() {
  ASSERT_GE(model_.queues, 4);  // three serving blocks and the background queue
  struct Case {
    int mode;
    std::vector<int> members;
    std::vector<uint8_t> states;  // empty: all online
  };
  const Case cases[] = {
      {4, {0, 1, 2, 3}, {}}, {5, {0, 1, 2, 3, 4}, {}}, {4, {0, 1, 2, 3}, {1, 6, 1, 1}}};
  // Three data strips a row: queue 1 writes rows 0-2 from block 1, queue 2
  // rows 1-3 from block 4, queue 3 reads their overlap, blocks 4-7, in even
  // rounds, and one of those blocks in odd ones.
  struct Range {
    uint64_t first, count;
  };
  auto range_of = [](int q, int round) {
    constexpr Range kWrites[] = {{1, 7}, {4, 7}};
    if (q < 3) return kWrites[q - 1];
    return round % 2 == 0 ? Range{4, 4} : Range{4 + uint64_t(round / 2 % 4), 1};
  };
  constexpr uint64_t kImageBlocks = 12;
  constexpr int kRounds = 24;
  constexpr uint64_t kPagesPerCommand = 8;  // the data, then its PRP list
  auto fill = FillVersion;
  constexpr uint64_t kVersions = 2 * kRounds + 1;
  // The version of which all of blocks [first, first + count), read into
  // `data`, are; -1 for none.
  auto whole = [&](const uint8_t* data, uint64_t first, uint64_t count) {
    std::vector<uint8_t> want(kBlock);
    for (uint64_t v = 0; v < kVersions; ++v) {
      bool all = true;
      for (uint64_t b = first; b < first + count && all; ++b) {
        fill(v, b, want.data());
        all = std::memcmp(want.data(), data + (b - first) * kBlock, kBlock) == 0;
      }
      if (all) return int64_t(v);
    }
    return int64_t{-1};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.states.empty() ? "" : ", degraded"));
    Publish(c.mode, c.members, kGroupBlocks, c.states);
    std::vector<uint8_t> image(kImageBlocks * kBlock);
    for (uint64_t b = 0; b < kImageBlocks; ++b) fill(0, b, image.data() + b * kBlock);
    ASSERT_EQ(Write(0, image), 0);
    // Command k: its data in pages [8k, 8k + 7), its list in the next.
    auto pages_of = [&](int k) { return host_ + uint64_t(k) * kPagesPerCommand * kBlock; };
    for (int i = 0; i < kRounds; ++i)
      for (int q = 1; q <= 3; ++q) {
        int k = 3 * i + q - 1;
        Range r = range_of(q, i);
        uint8_t* pages = pages_of(k);
        auto* list = reinterpret_cast<uint64_t*>(pages + (kPagesPerCommand - 1) * kBlock);
        for (uint64_t b = 0; b < r.count; ++b) {
          if (q != 3) fill(uint64_t(2 * i + q), r.first + b, pages + b * kBlock);
          if (b) list[b - 1] = host_physical_[k * kPagesPerCommand + b];
        }
        Submit(q == 3 ? 0x02 : 0x01, r.first, static_cast<uint32_t>(r.count), 1, q,
               host_physical_[k * kPagesPerCommand],
               host_physical_[k * kPagesPerCommand + kPagesPerCommand - 1]);
      }
    for (int i = 0; i < kRounds; ++i)
      for (int q = 1; q <= 3; ++q) ASSERT_EQ(Wait(q), 0) << "round " << i << " queue " << q;
    for (int i = 0; i < kRounds; ++i) {
      Range r = range_of(3, i);
      EXPECT_GE(whole(pages_of(3 * i + 2), r.first, r.count), 0) << "read " << i;
    }
    std::vector<uint8_t> now;
    ASSERT_EQ(Read(0, kImageBlocks, &now), 0);
    auto at = [&](uint64_t b) { return now.data() + b * kBlock; };
    int64_t first = whole(at(1), 1, 3), overlap = whole(at(4), 4, 4), second = whole(at(8), 8, 3);
    EXPECT_EQ(whole(at(0), 0, 1), 0);
    EXPECT_EQ(whole(at(11), 11, 1), 0);
    EXPECT_EQ(first % 2, 1) << first;
    EXPECT_EQ(second % 2, 0) << second;
    EXPECT_GT(second, 0);
    EXPECT_TRUE(overlap == first || overlap == second) << overlap;
    if (c.states.empty()) ExpectLayout(now);
  }
}

// Six queues keep many writes in flight over the same few stripe rows, most
// covering their first or last row in part, with a flush after every fourth
// write of a queue: the serving blocks carry several commands at once. Each
// queue's completions come in its order; the rows end as one order of the
// whole writes leaves them (no write shows in part against another); and the
// members agree with the data: from their files where all are there, and
// where a member's writes start failing while the writes are in flight,
// through the survivors' parity.
TEST_F(RaidPath, ManyWritesInFlightOverSharedRowsStayWholeAndConsistent) {
  ManyWritesInFlight({{4, 4, -1}, {5, 5, -1}, {3, 4, -1}, {4, 4, 2}});
}

void RaidPath::ManyWritesInFlight(const std::vector<WritesCase>& cases) {
  using Case = WritesCase;
  constexpr int kQueues = 6, kPerQueue = 16, kFlushEvery = 4;
  constexpr uint64_t kImageBlocks = 30, kMaxBlocks = 7, kPagesPerCommand = 8;
  struct Range {
    uint64_t first, count;
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.failing < 0 ? "" : ", a member failing"));
    std::vector<int> members;
    for (int i = 0; i < c.members; ++i) members.push_back(i);
    Publish(c.mode, members);
    std::vector<uint8_t> image(kImageBlocks * kBlock);
    for (uint64_t b = 0; b < kImageBlocks; ++b) FillVersion(0, b, image.data() + b * kBlock);
    ASSERT_EQ(Write(0, image), 0);
    std::vector<Range> writes;  // write k carries version k + 1
    std::map<int, int> commands;
    for (int i = 0; i < kPerQueue; ++i)
      for (int q = 1; q <= kQueues; ++q) {
        uint64_t first = rng() % (kImageBlocks - 1);
        Range r{first, std::min<uint64_t>(1 + rng() % kMaxBlocks, kImageBlocks - first)};
        uint64_t k = writes.size(), page = k * kPagesPerCommand;
        writes.push_back(r);
        auto* list = reinterpret_cast<uint64_t*>(host_ + (page + kPagesPerCommand - 1) * kBlock);
        for (uint64_t b = 0; b < r.count; ++b) {
          FillVersion(k + 1, r.first + b, host_ + (page + b) * kBlock);
          if (b) list[b - 1] = host_physical_[page + b];
        }
        // Two pages go without a list.
        uint64_t prp2 = r.count == 2  ? host_physical_[page + 1]
                        : r.count > 2 ? host_physical_[page + kPagesPerCommand - 1]
                                      : 0;
        Submit(0x01, r.first, static_cast<uint32_t>(r.count), 1, q, host_physical_[page], prp2);
        ++commands[q];
        if (i % kFlushEvery == kFlushEvery - 1) {
          Submit(0x00, 0, 1, 1, q, host_physical_[2040], 0);
          ++commands[q];
        }
      }
    if (c.failing >= 0) FailMember(c.failing, 0x01);
    for (int q = 1; q <= kQueues; ++q)
      for (int i = 0; i < commands[q]; ++i) ASSERT_EQ(Wait(q), 0) << "queue " << q << " #" << i;
    std::vector<uint8_t> now;
    ASSERT_EQ(Read(0, kImageBlocks, &now), 0);
    // The version each block shows; a write that covers a block showing
    // another went before that other.
    const int kWrites = static_cast<int>(writes.size());
    std::vector<std::vector<int>> after(kWrites + 1);
    std::vector<int> before_count(kWrites + 1, 0);
    std::vector<uint8_t> want(kBlock);
    for (uint64_t b = 0; b < kImageBlocks; ++b) {
      int shown = -1;
      for (int v = 0; v <= kWrites && shown < 0; ++v) {
        FillVersion(uint64_t(v), b, want.data());
        if (std::memcmp(want.data(), now.data() + b * kBlock, kBlock) == 0) shown = v;
      }
      ASSERT_GE(shown, 0) << "block " << b << " is no write's";
      for (int k = 0; k < kWrites; ++k) {
        bool covers = b >= writes[k].first && b < writes[k].first + writes[k].count;
        if (shown > 0 && k + 1 == shown) continue;
        ASSERT_FALSE(covers && shown == 0) << "block " << b << " misses write " << k + 1;
        if (!covers) continue;
        after[k + 1].push_back(shown);
        ++before_count[shown];
      }
      if (shown > 0) {
        ASSERT_TRUE(b >= writes[shown - 1].first &&
                    b < writes[shown - 1].first + writes[shown - 1].count);
      }
    }
    // Those orders have no cycle: one serial order of whole writes gives the rows.
    std::vector<int> ready;
    for (int v = 0; v <= kWrites; ++v)
      if (before_count[v] == 0) ready.push_back(v);
    int ordered = 0;
    while (!ready.empty()) {
      int v = ready.back();
      ready.pop_back();
      ++ordered;
      for (int w : after[v])
        if (--before_count[w] == 0) ready.push_back(w);
    }
    EXPECT_EQ(ordered, kWrites + 1) << "a write shows in part against another";
    if (c.failing < 0) {
      ExpectLayout(now);
      continue;
    }
    EXPECT_EQ(DriveSlot(c.failing), 3);
    // Each row's strip on the failed member is what the survivors' data and
    // parity give; the survivors' strips are the data itself.
    Layout l{c.mode, c.members};
    for (uint64_t row = 0; row < kImageBlocks / l.Data(); ++row) {
      std::vector<uint8_t> lost(kBlock, 0);
      for (int m = 0; m < c.members; ++m) {
        if (m == c.failing) continue;
        std::vector<uint8_t> strip = MemberBlock(m, row);
        for (uint32_t i = 0; i < kBlock; ++i) lost[i] ^= strip[i];
      }
      for (int k = 0; k < l.Data(); ++k) {
        uint64_t b = row * l.Data() + k;
        Place p = l.Copies(b)[0];
        std::vector<uint8_t> strip = p.member == c.failing ? lost : MemberBlock(p.member, p.block);
        ASSERT_TRUE(std::equal(strip.begin(), strip.end(), now.begin() + b * kBlock))
            << "block " << b;
      }
    }
    for (const std::string& id : instances_) sim::storport::AdapterSsd(id)->ClearFaults();
  }
}

// Members whose queues hold eight entries, so that the completions the
// serving blocks have taken but not yet given back to a drive are most of its
// ring: each command sent must still find an entry to complete into.
class RaidPathShallowQueues : public RaidPath {
 protected:
  static void SetUpTestSuite() { StartMachine(8); }
};

TEST_F(RaidPathShallowQueues, ManyWritesInFlightOverSharedRowsStayWholeAndConsistent) {
  ManyWritesInFlight({{4, 4, -1}, {5, 5, -1}});
}

// Members whose logical block is a whole 4 KiB group block: a read of one
// block is then one logical block of its member, which goes to the member
// without its row.
class RaidPathWholeBlockMembers : public RaidPath {
 protected:
  static void SetUpTestSuite() { StartMachine(0, 12); }
};

TEST_F(RaidPathWholeBlockMembers, ReadsAndWritesGoOnWithoutFailedMembers) {
  ReadsAndWritesWithoutFailedMembers();
}

TEST_F(RaidPathWholeBlockMembers, OverlappingWritesFromTwoQueuesLeaveWholeWrites) {
  OverlappingWritesLeaveWholeWrites();
}

// The members' doorbell forwarding is set up anew while the kernels are
// stopped, as when the engine starts again, and starts from zeros: a member
// queue whose tail then first comes back to 0 still has that command carried
// out, however late the forwarding's first pass comes.
TEST_F(RaidPath, AMemberQueueWrappingAfterTheForwardingIsSetUpAnewGoesOn) {
  model_.queues = 2;   // one serving block, on member queue 2
  Publish(1, {0, 1});  // block b on member b % 2
  auto tail = [&](int member) {
    auto* doorbells =
        reinterpret_cast<uint8_t*>(dma_->get_pd_doorbell(drives_[members_[member]].pd_qp_id).host);
    return ipc::Load<uint32_t>(doorbells, vctrl::SqTailDoorbell(2));
  };
  std::vector<uint8_t> block(kBlock, 0x11);
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 1024 && tail(m) != 511; ++i) ASSERT_EQ(Write(m, block), 0);
  ASSERT_EQ(tail(0), 511u);
  ASSERT_EQ(tail(1), 511u);
  thread_->Kick(true);
  thread_->Join();
  for (const PciNvmeRecord& d : drives_) {
    ioctl_dblfw_clear(channel_, d.pd_qp_id);
    WriteDriveQueues(d);
  }
  // No forwarding pass runs from here until the first command has moved the
  // tails on: the kernels write the tails again as they start, into pages
  // the forwarding has not looked at yet.
  struct PassesBack {
    ~PassesBack() { sim::kernel::ClearCallFaults(); }
  } passes_back;
  sim::kernel::FailCalls("DblFw_DoForward", 0, -1);
  StartGpuThread();
  Publish(1, {0, 1});
  auto settled = [&](uint32_t want) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((tail(0) != want || tail(1) != want) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return tail(0) == want && tail(1) == want;
  };
  ASSERT_TRUE(settled(511));
  std::vector<uint8_t> data(2 * kBlock);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  std::atomic<uint16_t> status{0xFFFF};
  std::thread writer([&] { status = Write(0, data); });
  // The write at slot 511 takes a flush at slot 0 with it, so that the tail
  // the forwarding finds is 1, not the 0 it starts from.
  bool moved = settled(1);
  sim::kernel::ClearCallFaults();
  auto start = std::chrono::steady_clock::now();
  writer.join();
  ASSERT_TRUE(moved);
  EXPECT_EQ(status.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ExpectLayout(data);
}

// The only group goes out of service, so that no kernel runs until it is
// back, and comes back as the host brings a group into service: its
// doorbells and rings cleared. Its queues start afresh where the host's do,
// and what was written before reads back.
TEST_F(RaidPath, AGroupBackAfterNoGroupWasActiveServesItsQueuesAfresh) {
  Publish(4, {0, 1, 2, 3});
  std::vector<uint8_t> image;
  WritePattern(Layout{4, 4}.Data() * 20, 400, &image);
  ASSERT_GT(queues_[1].sq_tail, 0u);

  const int launches = sim::cuda::LaunchCount("f80");
  page_[ipc::kStagingRecords + ipc::kRecordMemberCount] = 0;
  thread_->Kick(false);
  EXPECT_EQ(sim::cuda::LaunchCount("f80"), launches);  // nothing to launch for

  ExpectGroupServesAgain(image, 0x5A);
}

// The only group is deleted after its members' queues were used, and the
// next group on the same drives comes as the host brings drives into a new
// group: each disabled and reset through the kernel channel, its forwarding
// set up anew and its rings cleared. The reset makes the drive's queues anew,
// at position 0, as the cleared rings tell the kernels; the new group then
// reads what the old one wrote, and writes more.
TEST_F(RaidPath, AGroupMadeAgainOnDrivesTheLastOneUsedServesItsQueuesAfresh) {
  Publish(4, {0, 1, 2, 3});
  std::vector<uint8_t> image;
  WritePattern(Layout{4, 4}.Data() * 20, 400, &image);

  page_[ipc::kStagingRecords + ipc::kRecordMemberCount] = 0;
  thread_->Kick(false);
  for (int m : {0, 1, 2, 3}) {
    const PciNvmeRecord& d = drives_[m];
    const uint32_t id = static_cast<uint32_t>(d.pd_qp_id);
    ioctl_dblfw_clear(channel_, id);
    ASSERT_EQ(ioctl_pci_nvme_ctrler_disable(channel_, id), 0);
    ASSERT_EQ(ioctl_pci_nvme_reset(channel_, 0, id), 0);
    WriteDriveQueues(d);
    for (int q = 2; q <= d.gpu_queue_count + 1; ++q) {
      std::memset(reinterpret_cast<void*>(dma_->get_pd_sq(d.pd_qp_id, q, false).host), 0, 32768);
      std::memset(reinterpret_cast<void*>(dma_->get_pd_cq(d.pd_qp_id, q, false).host), 0, 8192);
    }
  }
  ExpectGroupServesAgain(image, 0x3C);
}

// Data that starts inside a page cannot be handed to the members page by
// page: it goes through the slots, both ways, and lands as aligned data does.
TEST_F(RaidPath, DataInsideAPageReadsAndWritesAsAlignedData) {
  for (int mode : {4, 5}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Publish(mode, {0, 1, 2, 3, 4});
    std::vector<uint8_t> image;
    WritePattern(Layout{mode, 5}.Data() * 8, 21, &image);
    constexpr uint64_t kFirst = 2, kBlocks = 7, kShift = 512;
    std::mt19937 rng(mode);
    for (uint64_t i = kFirst * kBlock; i < (kFirst + kBlocks) * kBlock; ++i)
      image[i] = static_cast<uint8_t>(rng());
    // The data from byte 512 of page 0 on, across pages 0 to 7; page 2046
    // lists pages 1 to 7.
    auto* list = reinterpret_cast<uint64_t*>(host_ + 2046ull * kBlock);
    for (uint64_t i = 1; i <= kBlocks; ++i) list[i - 1] = host_physical_[i];
    std::memcpy(host_ + kShift, image.data() + kFirst * kBlock, kBlocks * kBlock);
    ASSERT_EQ(
        Command(0x01, kFirst, kBlocks, 1, 1, host_physical_[0] + kShift, host_physical_[2046]), 0);
    ExpectLayout(image);
    ExpectReadsBack(image);
    std::memset(host_, 0xEE, (kBlocks + 1) * kBlock);
    ASSERT_EQ(
        Command(0x02, kFirst, kBlocks, 1, 1, host_physical_[0] + kShift, host_physical_[2046]), 0);
    EXPECT_TRUE(std::equal(host_ + kShift, host_ + kShift + kBlocks * kBlock,
                           image.begin() + kFirst * kBlock));
  }
}

// A replaced member is rebuilt in the background from the survivors, with
// the progress in the IPC page, until it holds what the layout gives it.
TEST_F(RaidPath, RebuildFillsTheNewMemberFromTheSurvivors) {
  struct Case {
    int mode;
    std::vector<int> before, after;
  };
  const Case cases[] = {
      {4, {0, 1, 2, 3}, {0, 1, 4, 3}}, {5, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}}, {2, {0, 1}, {0, 4}}};
  uint32_t seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    Publish(c.mode, c.before);
    std::vector<uint8_t> image;
    WritePattern(Layout{c.mode, int(c.before.size())}.Data() * 50, seed++, &image);
    std::vector<uint8_t> states(c.after.size(), 1);
    for (size_t i = 0; i < c.after.size(); ++i)
      if (c.after[i] != c.before[i]) states[i] = 5;
    if (c.mode == 5) states[1] = states[3] = 5;  // two members of a RAID6 at once
    for (size_t i = 0; i < c.after.size(); ++i)
      if (states[i] == 5) ipc::Store<uint64_t>(page_, 2456 + 8 * drives_[c.after[i]].pd_qp_id, 0);
    ClearProgress();
    Publish(c.mode, c.after, kGroupBlocks, states, 0, 5);
    ASSERT_TRUE(PassEnds());
    EXPECT_EQ(ipc::Load<int32_t>(page_, 2764), c.mode == 5 ? 2 : 1);
    ExpectLayout(image);
  }
}

// After a resynchronisation a consistency check reports each disagreeing
// place as an event; with the repair policy it mends it, and the next check
// finds nothing.
TEST_F(RaidPath, ConsistencyCheckReportsAndRepairs) {
  struct Case {
    int mode;
    int members;
    uint64_t place;  // what the event names: row (parity) or group block (mirrors)
    int member;
    uint64_t member_block;
  };
  // RAID5 of 4: row 7's data strip on member 0 is at member block 7;
  // RAID1: block 9's copy on member 1.
  const Case cases[] = {{4, 4, 7, 0, 7}, {2, 2, 9, 1, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    std::vector<int> members;
    for (int i = 0; i < c.members; ++i) members.push_back(i);
    // A resynchronisation from the start makes the whole group consistent.
    ClearProgress();
    Publish(c.mode, members, kGroupBlocks, {}, 0, 8, 0, 0);
    ASSERT_TRUE(PassEnds());
    std::vector<uint8_t> image;
    WritePattern(Layout{c.mode, c.members}.Data() * 40, 77, &image);
    TakeEvents();
    CorruptMemberBlock(c.member, c.member_block);
    for (uint8_t policy : {uint8_t{1}, uint8_t{2}, uint8_t{2}}) {
      ClearProgress();
      Publish(c.mode, members, kGroupBlocks, {}, 0, 2, policy, 0);
      ASSERT_TRUE(PassEnds());
      std::vector<uint64_t> events = TakeEvents();
      if (policy == 1) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], uint64_t{1} << 56 | c.place);  // found, left in place
      } else if (!events.empty()) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0] >> 56, 2u);  // fixed
        EXPECT_EQ(events[0] & 0xFFFFFFFFFFFFFFull, c.place);
        policy = 0;  // the next round must find nothing
      } else {
        EXPECT_TRUE(events.empty());
      }
    }
    Publish(c.mode, members);
  }
}

// A hung SSD stays hung until its controller is reset: these cases get a
// machine of their own.
class RaidPathHang : public RaidPath {
 protected:
  // The host's stop returns in time; the kernels are launched again for the
  // fixture's tear-down.
  void ExpectStopWithinAndRestart() {
    auto start = std::chrono::steady_clock::now();
    thread_->Kick(true);
    thread_->Join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    StartGpuThread();
  }
};

// The host's stop ends the kernels while a member does not answer: the
// command in flight is given up on that member, and the stop returns.
TEST_F(RaidPathHang, StopEndsTheKernelsWhileAMemberHangs) {
  Publish(2, {0, 1});
  std::vector<uint8_t> image;
  WritePattern(8, 21, &image);
  Ssd(1)->Hang();
  std::memcpy(host_, image.data(), kBlock);
  Submit(0x01, 0, 1);
  std::this_thread::sleep_for(50ms);
  ExpectStopWithinAndRestart();
}

// The host's stop ends the kernels while several commands are at a member
// that does not answer and others wait for their rows behind them: those at
// the member are given up on it, the others are left for the next launch,
// and the stop returns. (Drive 2 hangs, which the case above does not use.)
TEST_F(RaidPathHang, StopEndsTheKernelsWithSeveralCommandsAtAHungMember) {
  Publish(2, {0, 2});
  std::vector<uint8_t> image;
  WritePattern(8, 22, &image);
  Ssd(1)->Hang();
  // Three queues write the same four blocks: most commands wait for a row.
  for (int i = 0; i < 4; ++i)
    for (int q = 1; q <= 3; ++q) {
      int k = 3 * i + q - 1;
      std::memset(host_ + uint64_t(k) * kBlock, k, kBlock);
      Submit(0x01, uint64_t(i), 1, 1, q, host_physical_[k], 0);
    }
  std::this_thread::sleep_for(50ms);
  ExpectStopWithinAndRestart();
}

// The same path from the other end: a program's reads and writes of the
// virtual drive's disk, at any byte offset and length, through the virtual
// NVMe controller driver's queues and the kernels to the members. It runs as
// the first test of a process of its own (the case below starts it): after
// other cases of the suite in the same process its first write fails.
TEST_F(RaidPath, DISABLED_AVirtualDrivesDiskCarriesUnalignedIoToTheMembers) {
  Publish(4, {0, 1, 2, 3});
  std::vector<uint8_t> group(160, 0);
  group[17] = 4;
  ioctl_dg_create(channel_, group.data());  // the controller may know the group already
  std::vector<uint8_t> vd(392, 0);
  uint64_t blocks = kGroupBlocks;
  uint32_t limit = 372, data_drives = 2;
  std::memcpy(vd.data() + 8, &blocks, 8);
  std::memcpy(vd.data() + 28, &limit, 4);
  std::memcpy(vd.data() + 32, &data_drives, 4);
  std::memcpy(vd.data() + 68, "nqn.test:vd0", 12);
  ASSERT_EQ(ioctl_vd_create(channel_, vd.data()), 0);
  auto disk_device =
      machine_->machine().FindDevice("SCSI\\DISK&VEN_TOLVA&PROD_VIRTUAL_DRIVE\\7&0000&0&0000");
  ASSERT_TRUE(disk_device && disk_device->disk_number);
  // The device object that "\\.\PhysicalDriveN" opens, asked as ReadFile and
  // WriteFile ask it.
  std::shared_ptr<sim::DeviceObject> disk =
      sim::DeviceObjects::Instance().ForDevice(*disk_device, nullptr);
  ASSERT_TRUE(disk);
  auto io = [&](bool write, uint64_t offset, std::vector<uint8_t>& data) {
    uint32_t error = 1;
    auto request = std::make_shared<sim::DeviceRequest>(
        write ? sim::DeviceRequest::Kind::kWrite : sim::DeviceRequest::Kind::kRead,
        write ? std::span<const uint8_t>(data) : std::span<const uint8_t>(),
        write ? std::span<uint8_t>() : std::span<uint8_t>(data), offset,
        [&](uint32_t e, uint64_t, std::span<const uint8_t>) { error = e; });
    disk->Dispatch(request);
    return request->completed() && error == 0;
  };
  // Sixty rows: first whole, then rewritten in random unaligned chunks.
  std::vector<uint8_t> image(3 * 60 * kBlock);
  std::mt19937 rng(11);
  for (auto& b : image) b = static_cast<uint8_t>(rng());
  ASSERT_TRUE(io(true, 0, image));
  for (int i = 0; i < 30; ++i) {
    uint64_t length = 512 + rng() % (256 * 1024);
    uint64_t offset = rng() % (image.size() - length);
    std::vector<uint8_t> piece(length);
    for (auto& b : piece) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(io(true, offset, piece)) << "write at " << offset;
    std::memcpy(image.data() + offset, piece.data(), length);
  }
  std::vector<uint8_t> back(image.size());
  ASSERT_TRUE(io(false, 0, back));
  EXPECT_TRUE(back == image);
  std::vector<uint8_t> odd(777);
  ASSERT_TRUE(io(false, 12345, odd));
  EXPECT_TRUE(std::equal(odd.begin(), odd.end(), image.begin() + 12345));
  ExpectLayout(image);
  EXPECT_EQ(ioctl_vd_destroy(channel_, 0), 0);
}

TEST(RaidPathThroughTheDisk, AVirtualDrivesDiskCarriesUnalignedIoToTheMembers) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter =
      "--gtest_filter=RaidPath.DISABLED_AVirtualDrivesDiskCarriesUnalignedIoToTheMembers";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child test failed";
}

}  // namespace
}  // namespace tolva

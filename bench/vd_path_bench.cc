// The virtual-drive data path: 4 KiB random reads and 128 KiB sequential
// writes, 32 in flight, through the disk of a RAID5 virtual drive over four
// simulated SSDs with null backing stores (the disk's queues, the RAID
// kernels on the simulated GPU, which ring the members' doorbells themselves
// as the service has them do by default, the members' queues and
// controllers),
// against the raw work of the same load issued straight to four simulated
// SSDs of the same model, 32 requests in flight. Both loads are polled and
// issued by four threads each: the floor's keep their requests in flight and
// poll their queues on the drives, the virtual drive's keep theirs and poll
// its disk (polled I/O, no thread sleeps on a request). Prints both rates, the
// processor time each request takes (the whole process, and the process less
// the simulated SSDs' controller threads, which poll and spin as no real
// drive costs its host), and their ratios; then the virtual drive's processor
// time split by the role of the thread that spent it (the requesting threads,
// the simulated GPU's blocks, the doorbell forwarding, the SSD controllers and
// the rest). Each load runs quiet and again beside a competing load of busy
// processes on half the processors, and the last lines give the rate and
// processor-time ratios of both.
//
// Both runs hold the processors in their polling idle states (when the
// process may): every request of the virtual drive crosses several threads,
// and on a virtual machine a wake-up of a halted processor would cost each
// hand-off tens of microseconds that no stage of the path spends.
//
// The raw work of a read is the one member read it maps to (one 4 KiB read on
// the member that holds the block).
// The raw work of a 128 KiB write is what the members of the group must do
// for it: the 4 KiB strips put a group row on 3 data blocks and a parity
// block, so the rows the write covers become one write per member (data and
// parity, each a block per row) and their parity is generated from the data.
// The floor issues those member writes and generates that parity; only what
// the virtual drive adds on top (queues, hand-offs, copies, the rows it must
// read back for writes that cover a row only in part) is outside it.
//
//   vd_path_bench [seconds per run, default 1] [reads|writes|both, default both]
//                 [rounds, default 3]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>

#include <cuda/cuda_sim.h>
#include <cuda/nvml.h>

#include "bench/competing_load.h"
#include "bench/idle_states.h"
#include "engine/gpu/device/parity.h"
#include "engine/gpu/device_tables.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_thread.h"
#include "engine/gpu/ipc_page.h"
#include "engine/platform/kernel_channel.h"
#include "engine/platform/kernel_requests.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/machine/device_object.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/nvme_ssd/test_host.h"
#include "sim/vnvme/doorbell_forwarding_thread.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace tolva {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 32;
constexpr int kMembers = 4;
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kReadBytes = 4096;
constexpr uint64_t kWriteBytes = 128 * 1024;
constexpr uint64_t kDiskBlocks = 3 * 65536;  // 768 MiB of the group

// CPU time of the whole process: on a shared machine the rates swing with
// the other load, the processor time each request costs much less so.
double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The threads of the path by role, by the names they carry: the requesting
// threads, the simulated GPU's blocks, the doorbell forwarding and the SSD
// controllers; the rest of the process is "other".
constexpr int kRoles = 4;
constexpr const char* kRoleThreads[kRoles] = {"vd-host", sim::cuda::kBlockThreadName,
                                              vnvme::kForwardingThreadName,
                                              sim::kControllerThreadName};
constexpr const char* kRoleNames[kRoles] = {"host", "GPU blocks", "forwarding", "SSDs"};
constexpr int kHostRole = 0;
constexpr int kSsdRole = 3;

// CPU time of the threads now running, summed by role: the first field of a
// thread's schedstat is its time on a processor, in nanoseconds.
void RoleCpuSeconds(double* seconds) {
  std::fill(seconds, seconds + kRoles, 0.0);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    for (int r = 0; r < kRoles; ++r) {
      if (name != kRoleThreads[r]) continue;
      uint64_t nanos = 0;
      if (std::ifstream(task.path() / "schedstat") >> nanos) seconds[r] += nanos / 1e9;
    }
  }
}

// Processor time per request since `Start`: the whole process's, that less
// the SSD controllers', and each role's.
struct CpuUse {
  double all_us = 0, without_ssds_us = 0;
  double role_us[kRoles] = {};
};

struct CpuMeter {
  double process = 0;
  double roles[kRoles] = {};
  void Start() {
    RoleCpuSeconds(roles);
    process = ProcessCpuSeconds();
  }
  // `exited_host` is the time of requesting threads that have ended since.
  CpuUse PerRequest(uint64_t requests, double exited_host = 0) const {
    double all = ProcessCpuSeconds() - process;
    double now[kRoles];
    RoleCpuSeconds(now);
    now[kHostRole] += exited_host;
    CpuUse use;
    use.all_us = all * 1e6 / requests;
    for (int r = 0; r < kRoles; ++r) use.role_us[r] = (now[r] - roles[r]) * 1e6 / requests;
    use.without_ssds_us = use.all_us - use.role_us[kSsdRole];
    return use;
  }
};

// Requests per second and processor microseconds per request.
struct Rate {
  double per_second = 0;
  CpuUse cpu;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vd_path_bench: %s\n", what);
  std::exit(1);
}

struct Load {
  bool write;
  uint64_t bytes;
};

// ---- The floor: the members' work on their SSDs driven directly ----

constexpr uint64_t kRowDataBlocks = kMembers - 1;  // RAID5 of 4 KiB strips

// Member commands of one request of the load: for a read the one block read
// on the member that holds it, for a write one command on every member over
// the rows the write covers.
struct MemberWork {
  int first_member;
  int commands;
  uint32_t blocks;  // per command
  uint64_t lba;     // member block of every command
};

MemberWork WorkOf(const Load& load, uint64_t offset) {
  uint64_t first = offset / kBlock, blocks = load.bytes / kBlock;
  uint64_t r0 = first / kRowDataBlocks;
  if (!load.write)
    return {static_cast<int>((first % kRowDataBlocks + r0) % kMembers), 1,
            static_cast<uint32_t>(blocks), r0};
  uint64_t r1 = (first + blocks - 1) / kRowDataBlocks + 1;
  return {0, kMembers, static_cast<uint32_t>(r1 - r0), r0};
}

// Both loads are issued by four threads, each keeping its share of the
// requests in flight: four have room for the copy into the disk's pages that
// each virtual-drive write costs its issuer, and the floor's parity of a
// write is more than one thread can generate at the members' rate.
constexpr int kIssuers = 4;
static_assert(kInFlight % kIssuers == 0);
constexpr int kPerIssuer = kInFlight / kIssuers;

// One issuer of the floor: a queue of its own on every member's SSD, and for
// each of its request slots a buffer and a PRP list per member command, big
// enough for the most rows a write covers.
struct FloorIssuer {
  std::vector<sim::TestHost::Queue> queues;
  std::vector<uint64_t> buffers, lists;
  int pending[kPerIssuer] = {};
  int outstanding[kMembers] = {};
  std::vector<std::vector<int>> slot_of;  // member, command id -> slot
};

// One simulated SSD per member, as the virtual drive has; each issuer keeps
// its requests' member commands on its own queues and polls them.
Rate DirectRate(const Load& load, double seconds) {
  sim::FlatDma dma(uint64_t{512} << 20);
  sim::NvmeSsdConfig config;  // no backing file: the null store
  config.capacity_bytes = kDiskBlocks / kRowDataBlocks * kBlock + (uint64_t{1} << 20);
  config.lba_shift = 12;
  std::vector<std::unique_ptr<sim::NvmeSsd>> ssds;
  std::vector<std::unique_ptr<sim::TestHost>> hosts;
  for (int m = 0; m < kMembers; ++m) {
    ssds.push_back(std::make_unique<sim::NvmeSsd>(config, dma));
    hosts.push_back(std::make_unique<sim::TestHost>(*ssds.back(), dma));
    if (!hosts.back()->Enable()) Fail("an SSD did not come up");
  }
  const uint32_t max_blocks = load.write
                                  ? static_cast<uint32_t>(load.bytes / kBlock / kRowDataBlocks + 2)
                                  : static_cast<uint32_t>(load.bytes / kBlock);
  const int per_slot = load.write ? kMembers : 1;
  std::vector<FloorIssuer> issuers(kIssuers);
  for (int t = 0; t < kIssuers; ++t) {
    FloorIssuer& issuer = issuers[t];
    for (int m = 0; m < kMembers; ++m) {
      auto q = hosts[m]->CreateQueuePair(static_cast<uint16_t>(1 + t), 1024);
      if (!q) Fail("no I/O queue on an SSD");
      issuer.queues.push_back(*q);
    }
    for (int i = 0; i < kPerIssuer * per_slot; ++i) {
      issuer.buffers.push_back(dma.Allocate(max_blocks * kBlock));
      issuer.lists.push_back(dma.Allocate(kBlock));
      auto* list = reinterpret_cast<uint64_t*>(dma.Host(issuer.lists.back()));
      for (uint32_t p = 1; p < max_blocks; ++p) list[p - 1] = issuer.buffers.back() + p * kBlock;
    }
    issuer.slot_of.assign(kMembers, std::vector<int>(65536, 0));
  }
  const uint64_t span = kDiskBlocks * kBlock - load.bytes;
  std::atomic<uint64_t> next_write{0}, done{0};
  auto run = [&](int t, Clock::time_point end) {
    FloorIssuer& issuer = issuers[t];
    std::mt19937_64 rng(t + 1);
    auto issue = [&](int slot) {
      uint64_t offset =
          load.write ? (next_write++ * load.bytes) % span : rng() % span / kBlock * kBlock;
      MemberWork w = WorkOf(load, offset);
      if (load.write) {
        // The parity of the rows, from the data members' blocks.
        const uint8_t* data[kMembers - 1];
        for (int m = 0; m < kMembers - 1; ++m)
          data[m] = dma.Host(issuer.buffers[slot * per_slot + m]);
        tolva::device::XorParity(data, kMembers - 1,
                                 dma.Host(issuer.buffers[slot * per_slot + kMembers - 1]),
                                 w.blocks * kBlock);
      }
      for (int k = 0; k < w.commands; ++k) {
        int b = slot * per_slot + k, m = w.first_member + k;
        sim::nvme::SubmissionEntry c{};
        c.opcode = load.write ? sim::nvme::kIoWrite : sim::nvme::kIoRead;
        c.nsid = 1;
        c.prp1 = issuer.buffers[b];
        c.prp2 = w.blocks == 2 ? issuer.buffers[b] + kBlock : w.blocks > 2 ? issuer.lists[b] : 0;
        c.cdw10 = static_cast<uint32_t>(w.lba);
        c.cdw12 = w.blocks - 1;
        issuer.slot_of[m][hosts[m]->Push(issuer.queues[m], c)] = slot;
        hosts[m]->Ring(issuer.queues[m]);
        ++issuer.outstanding[m];
      }
      issuer.pending[slot] = w.commands;
    };
    for (int i = 0; i < kPerIssuer; ++i) issue(i);
    bool ending = false;
    uint64_t mine = 0;
    for (int m = 0, idle = 0; !ending; m = (m + 1) % kMembers) {
      auto c = hosts[m]->Reap(issuer.queues[m], std::chrono::milliseconds(0));
      if (!c) {
        if (++idle % kMembers == 0) std::this_thread::yield();
        if (idle % 4096 == 0 && Clock::now() > end + std::chrono::seconds(5))
          Fail("a command on an SSD did not complete");
        continue;
      }
      idle = 0;
      --issuer.outstanding[m];
      if ((c->status >> 1) != 0) Fail("a command on an SSD failed");
      int slot = issuer.slot_of[m][c->cid];
      if (--issuer.pending[slot] > 0) continue;
      ++mine;
      if ((mine & 15) == 0 && Clock::now() >= end) ending = true;
      if (!ending) issue(slot);
    }
    done += mine;
  };
  CpuMeter cpu;
  cpu.Start();
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < kIssuers; ++t) threads.emplace_back(run, t, end);
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Rate rate{done / elapsed, cpu.PerRequest(done)};
  // The commands still out complete before their buffers go.
  for (FloorIssuer& issuer : issuers)
    for (int m = 0; m < kMembers; ++m)
      for (; issuer.outstanding[m] > 0; --issuer.outstanding[m])
        if (!hosts[m]->Reap(issuer.queues[m])) Fail("a command on an SSD did not complete");
  return rate;
}

// ---- The virtual drive ----

// As the service's model: the launch uses the GPU queues every member has.
class Model : public GpuThreadModel {
 public:
  int32_t member_queues = 2;
  void RefreshDriveGroups(int32_t* min_queue_count) override {
    *min_queue_count = std::min(*min_queue_count, member_queues);
  }
  void ActivateDriveGroup(int32_t, std::set<uint32_t>*) override {}
  void PrepareDrives(std::set<uint32_t>*) override {}
  void AfterKernelsExit() override {}
  void AfterRestart() override {}
};

// Queue `q`'s doorbells lie `stride` bytes apart from `doorbell`, the page
// of the first one: the submission tail at 2q strides, the completion head
// one stride further.
void WriteRecord(uint8_t* rec, int q, const BufferEntry& doorbell, uint32_t stride,
                 const BufferEntry& sq, const BufferEntry& cq) {
  auto put = [&](size_t at, uint64_t v) { std::memcpy(rec + at, &v, 8); };
  const uint64_t sq_tail = 2ull * q * stride, cq_head = sq_tail + stride;
  std::memset(rec, 0, 128);
  put(0, sq.physical);
  put(8, doorbell.device + sq_tail);
  put(16, doorbell.host + sq_tail);
  put(32, cq.physical);
  put(40, doorbell.device + cq_head);
  put(48, doorbell.host + cq_head);
  put(64, sq.device);
  put(72, sq.host);
  put(80, cq.device);
  put(88, cq.host);
  auto qid = static_cast<uint16_t>(q);
  std::memcpy(rec + 96, &qid, 2);
  rec[99] = 1;
}

// The machine, the GPU host side with a RAID5 group published to the
// kernels, and the virtual drive's disk.
class VirtualDrivePath {
 public:
  VirtualDrivePath() : machine_(Spec()) {
    machine_.machine().Update([](nlohmann::json& s) {
      for (auto& e : s["nvme"]) {
        e.erase("backing");   // null stores
        e["lba_shift"] = 12;  // 4 KiB logical blocks, as the floor's SSDs have
      }
      return true;
    });
    if (!sim::PhysicalMemory::Instance().Configure({{0, uint64_t{16} << 30}})) Fail("no memory");
    for (const sim::Device& d : machine_.machine().Devices())
      if (d.kind == "nvme")
        machine_.machine().Bind(d.instance_id,
                                {"Tolva NVMe", "oem4.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
    vnvme_ = sim::Kernel::Instance().StartDevice(
        *machine_.machine().FindDevice("ROOT\\SCSIADAPTER\\0000"));
    channel_ = open_kernel_interface();
    if (!vnvme_ || !channel_) Fail("no virtual NVMe controller");
    sim::cuda::Reset();
    nvmlInit();
    gpu_ = GPUDevice::Create(channel_, 0);
    dma_ = gpu_ ? create_dma_space(channel_, gpu_) : nullptr;
    if (!dma_) Fail("no GPU or DMA space");
    reset_nvme_qps_mirror();
    auto state = machine_.machine().State();
    std::vector<PciNvmeRecord> drives;
    for (int i = 0; i < kMembers; ++i) {
      std::string nqn = (*state)["nvme"][i]["nqn"].get<std::string>();
      std::vector<uint8_t> r(384, 0);
      std::memcpy(r.data() + 76, nqn.data(), nqn.size());
      if (ioctl_query_pci_nvme(channel_, r.data()) != 0) Fail("a member is not registered");
      PciNvmeRecord d{};
      std::memcpy(&d, r.data(), 384);
      drives.push_back(d);
      // The kernels ring the member's own doorbells, as the service has them
      // do unless forwarding is asked for: its doorbell page, mapped into the
      // process and registered with the GPU.
      BufferEntry doorbell = gpu_->map_physical(d.bar_paddr + 4096, 4096, false);
      if (doorbell.host == 0) Fail("a member's doorbells did not map");
      doorbell_pages_.push_back(doorbell.physical);
      model_.member_queues =
          i == 0 ? d.gpu_queue_count : std::min<int32_t>(model_.member_queues, d.gpu_queue_count);
      for (int q = 2; q <= d.gpu_queue_count + 1; ++q)
        WriteRecord(nvme_qps_mirror() + drive_qp_index(d.pd_qp_id, q) * 128, q, doorbell,
                    d.db_stride, dma_->get_pd_sq(d.pd_qp_id, q, false),
                    dma_->get_pd_cq(d.pd_qp_id, q, false));
    }
    for (int q = 1; q <= 128; ++q)
      WriteRecord(nvme_qps_mirror() + virtual_qp_index(0, q) * 128, q, dma_->get_vctrl_doorbell(0),
                  kVirtualDoorbellStride, dma_->get_vq_sq(0, q), dma_->get_vq_cq(0, q));
    if (upload_dma_tables(dma_->pool_record(), dma_->offset_table(), dma_->bar1_values()) != 0)
      Fail("the device tables did not upload");
    MakePoolResident(dma_->pool_record());
    page_ = reinterpret_cast<uint8_t*>(dma_->get_ipc_page().host);
    std::memset(page_, 0, ipc::kPageSize);
    ipc::Store<uint16_t>(page_, ipc::kReportedDriveGroup, 0xFFFF);
    thread_ = std::make_unique<GpuThread>(gpu_, dma_, channel_, &model_);
    thread_->state().ipc_page = page_;
    thread_->state().ipc_entry = dma_->get_ipc_page();
    thread_->state().cpu_count = 8;
    thread_->Start();
    Publish(drives);
    OpenDisk();
  }
  ~VirtualDrivePath() {
    // The disk's code lives in the controller's driver, which the kernel's
    // shutdown unloads.
    disk_.reset();
    ioctl_vd_destroy(channel_, 0);
    thread_->Kick(true);
    thread_->Join();
    thread_.reset();
    for (uint64_t page : doorbell_pages_) gpu_->unmap_now(page, 4096);
    dma_.reset();
    gpu_.reset();
    free_dma_tables();
    channel_.reset();
    vnvme_.reset();
    sim::Kernel::Instance().Shutdown();
  }

  sim::DeviceObject& disk() { return *disk_; }

 private:
  static sim::MachineSpec Spec() {
    sim::MachineSpec spec;
    spec.nvme_count = kMembers;
    spec.nvme_size_bytes = uint64_t{1} << 30;
    return spec;
  }

  // The kernel library's page pool is non-paged memory, resident from the
  // start; the simulated host backs it on first touch instead. Without this
  // the first lap of the pool (2 GiB, seconds of this load) would be timed
  // with a page fault on every page the disk takes.
  static void MakePoolResident(const std::vector<uint8_t>& record) {
    DmaPoolDescription pools{};
    if (record.size() != sizeof(pools)) Fail("no DMA pool description");
    std::memcpy(&pools, record.data(), sizeof(pools));
    for (uint32_t i = 0; i < pools.node_count; ++i) {
      auto* first = reinterpret_cast<uint8_t*>(pools.kern_pool_kaddr[pools.node_ids[i]]);
      size_t bytes = size_t{pools.kern_pool_pages} * kBlock;
      if (madvise(first, bytes, MADV_POPULATE_WRITE) != 0)
        for (size_t at = 0; at < bytes; at += kBlock) first[at] = 0;
    }
  }

  void Publish(const std::vector<PciNvmeRecord>& drives) {
    uint8_t* r = page_ + ipc::kStagingRecords;
    std::memset(r, 0, ipc::kRecordSize);
    uint16_t mode = 4, state = 2;
    uint64_t blocks = kDiskBlocks, all = ~0ull;
    std::memcpy(r, &mode, 2);
    std::memcpy(r + 2, &state, 2);
    r[4] = kMembers;
    r[8] = 4;
    std::memcpy(r + 16, &blocks, 8);
    std::memcpy(r + 24, &all, 8);
    for (int i = 0; i < kMembers; ++i) {
      uint8_t* e = r + 32 + 8 * i;
      e[0] = static_cast<uint8_t>(drives[i].pd_qp_id);
      e[1] = 1;
      e[2] = 1;
      e[3] = static_cast<uint8_t>(drives[i].lba_shift << 4 | (drives[i].io_qdepth_shift & 15));
      std::memcpy(e + 4, &drives[i].nsid, 4);
      ipc::Store<int32_t>(page_, ipc::kDriveReports + 4 * drives[i].pd_qp_id, 1);
    }
    thread_->Kick(false);
  }

  void OpenDisk() {
    std::vector<uint8_t> group(160, 0);
    group[17] = kMembers;
    if (ioctl_dg_create(channel_, group.data()) != 0) Fail("the controller refused the group");
    std::vector<uint8_t> vd(392, 0);
    uint64_t blocks = kDiskBlocks;
    uint32_t limit = 372, data_drives = kMembers - 2;
    std::memcpy(vd.data() + 8, &blocks, 8);
    std::memcpy(vd.data() + 28, &limit, 4);
    std::memcpy(vd.data() + 32, &data_drives, 4);
    std::memcpy(vd.data() + 68, "nqn.bench:vd0", 13);
    if (ioctl_vd_create(channel_, vd.data()) != 0) Fail("the controller refused the virtual drive");
    auto device =
        machine_.machine().FindDevice("SCSI\\DISK&VEN_TOLVA&PROD_VIRTUAL_DRIVE\\7&0000&0&0000");
    if (!device) Fail("no disk for the virtual drive");
    disk_ = sim::DeviceObjects::Instance().ForDevice(*device, nullptr);
    if (!disk_) Fail("no device object for the disk");
  }

  // The virtual controller's doorbells are words of memory, packed.
  static constexpr uint32_t kVirtualDoorbellStride = 4;

  sim::TestMachine machine_;
  std::shared_ptr<sim::DeviceObject> vnvme_;
  KernelChannel channel_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  Model model_;
  std::unique_ptr<GpuThread> thread_;
  std::vector<uint64_t> doorbell_pages_;  // the members' doorbell pages mapped
  uint8_t* page_ = nullptr;
  std::shared_ptr<sim::DeviceObject> disk_;
};

// Threads that issue the virtual drive's load, each keeping its share of the
// requests in flight and polling the disk for their ends, as the floor's
// issuers poll their drives' completion queues: requests that each woke a
// sleeping thread would add a hand-off between processors that the floor
// does not have.
constexpr auto kIssuerSpin = std::chrono::microseconds(20);
constexpr uint32_t kPollsPerClockRead = 8;

// One request on the disk, as ReadFile or WriteFile issues it, for polled
// completion; `error` gets its Windows error.
sim::DeviceRequestPtr DiskRequest(bool write, uint64_t offset, std::vector<uint8_t>& data,
                                  uint32_t* error) {
  auto request = std::make_shared<sim::DeviceRequest>(
      write ? sim::DeviceRequest::Kind::kWrite : sim::DeviceRequest::Kind::kRead,
      write ? std::span<const uint8_t>(data) : std::span<const uint8_t>(),
      write ? std::span<uint8_t>() : std::span<uint8_t>(data), offset,
      [error](uint32_t e, uint64_t, std::span<const uint8_t>) { *error = e; });
  request->AskPolledCompletion();
  return request;
}

Rate DiskRate(sim::DeviceObject& disk, const Load& load, double seconds) {
  std::atomic<uint64_t> done{0}, next_write{0}, host_nanos{0};
  std::atomic<bool> failed{false};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  CpuMeter cpu;
  cpu.Start();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  const uint64_t span = kDiskBlocks * kBlock - load.bytes;
  for (int t = 0; t < kIssuers; ++t) {
    threads.emplace_back([&, t] {
      pthread_setname_np(pthread_self(), "vd-host");
      std::mt19937_64 rng(t + 1);
      std::vector<std::vector<uint8_t>> data(kPerIssuer,
                                             std::vector<uint8_t>(load.bytes, uint8_t(t)));
      sim::DeviceRequestPtr requests[kPerIssuer];
      uint32_t errors[kPerIssuer] = {};
      auto issue = [&](int slot) {
        uint64_t offset =
            load.write ? (next_write++ * load.bytes) % span : rng() % span / kBlock * kBlock;
        requests[slot] = DiskRequest(load.write, offset, data[slot], &errors[slot]);
        disk.Dispatch(requests[slot]);
      };
      for (int slot = 0; slot < kPerIssuer; ++slot) issue(slot);
      // Counted apart and added once, as the floor's issuers count: a count
      // that every issuer moved with each request would cost each a miss.
      uint64_t mine = 0;
      bool ending = false;
      // The clock is read as seldom as the floor's issuers read it: once in
      // a while between ends, and every 16 ends for the run's end.
      uint32_t empty_polls = 0;  // since the last end
      auto last_end = Clock::now();
      for (int outstanding = kPerIssuer; outstanding > 0;) {
        // Polled while requests end within the spin, asleep on the next
        // completion once none has for that long: an issuer that kept
        // polling would hold a processor the drive's own threads need.
        if (empty_polls == 0 || empty_polls % kPollsPerClockRead != 0 ||
            Clock::now() - last_end < kIssuerSpin)
          disk.Poll();
        else
          disk.Poll(std::chrono::microseconds(1000));
        bool ended = false;
        for (int slot = 0; slot < kPerIssuer; ++slot) {
          if (!requests[slot] || !requests[slot]->completed()) continue;
          ended = true;
          requests[slot].reset();
          --outstanding;
          if (errors[slot] != 0) failed = true;
          ++mine;
          if ((mine & 15) == 0 && Clock::now() >= end) ending = true;
          if (!failed && !ending) {
            issue(slot);
            ++outstanding;
          }
        }
        if (ended) {
          empty_polls = 0;
          continue;
        }
        if (empty_polls++ == 0) last_end = Clock::now();
        std::this_thread::yield();
      }
      done += mine;
      timespec used;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
      host_nanos += used.tv_sec * uint64_t{1'000'000'000} + used.tv_nsec;
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) Fail("a request on the virtual drive's disk failed");
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return Rate{done / elapsed, cpu.PerRequest(done, host_nanos / 1e9)};
}

// The round whose floor/virtual-drive rate ratio is the median of the rounds.
size_t MedianRound(const std::vector<Rate>& direct, const std::vector<Rate>& vd) {
  std::vector<size_t> order(direct.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto ratio = [&](size_t i) { return direct[i].per_second / vd[i].per_second; };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratio(a) < ratio(b); });
  return order[order.size() / 2];
}

// Prints the rounds of one load under one condition and the figures of the
// median one, and returns its ratios; `d_cpu` is the floor's processor time
// under that condition from before the virtual drive existed.
struct Outcome {
  double rate_ratio = 0, cpu_ratio = 0;
};

Outcome Report(const char* name, const char* condition, const std::vector<Rate>& direct,
               const std::vector<Rate>& vd, const CpuUse& d_cpu) {
  size_t m = MedianRound(direct, vd);
  const Rate& d = direct[m];
  const Rate& v = vd[m];
  std::printf("%s, %d in flight, %s, %zu rounds (floor/virtual drive per round:", name, kInFlight,
              condition, vd.size());
  for (size_t r = 0; r < vd.size(); ++r)
    std::printf(" %.0f/%.0f", direct[r].per_second, vd[r].per_second);
  std::printf("), the median round (the floor's CPU from before the virtual drive):\n");
  std::printf(
      "  members' work on the SSDs %8.0f/s %7.2f us CPU each, %7.2f us less the SSDs\n"
      "  RAID5 virtual drive      %9.0f/s %7.2f us CPU each, %7.2f us less the SSDs\n"
      "  floor/vd: rate %.2f, CPU %.2f, CPU less the SSDs %.2f\n",
      d.per_second, d_cpu.all_us, d_cpu.without_ssds_us, v.per_second, v.cpu.all_us,
      v.cpu.without_ssds_us, d.per_second / v.per_second, v.cpu.all_us / d_cpu.all_us,
      v.cpu.without_ssds_us / d_cpu.without_ssds_us);
  double other = v.cpu.all_us;
  std::printf("  virtual drive's CPU by thread (us each):");
  for (int r = 0; r < kRoles; ++r) {
    std::printf(" %s %.2f,", kRoleNames[r], v.cpu.role_us[r]);
    other -= v.cpu.role_us[r];
  }
  std::printf(" other %.2f\n", other);
  std::fflush(stdout);
  return {d.per_second / v.per_second, v.cpu.all_us / d_cpu.all_us};
}

}  // namespace
}  // namespace tolva

int main(int argc, char** argv) {
  using namespace tolva;
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  std::string only = argc > 2 ? argv[2] : "";
  if (only == "both") only.clear();
  if (!only.empty() && only != "reads" && only != "writes") {
    std::fprintf(stderr, "usage: %s [seconds] [reads|writes|both] [rounds]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rounds <= 0) rounds = 3;
  // Made first, before any thread or memory of the paths.
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  bench::CompetingLoad competing(std::max(1, processors / 2));
  bench::PollingIdle polling_idle;
  std::printf("processors' idle states: %s\n",
              polling_idle.held() ? "held at polling for the run"
                                  : "not held (no access to /dev/cpu_dma_latency)");
  const Load loads[] = {{false, kReadBytes}, {true, kWriteBytes}};
  const char* names[] = {"4 KiB random reads", "128 KiB sequential writes"};
  const char* keys[] = {"reads", "writes"};
  // Each load runs quiet and with the competing load on half the
  // processors.
  constexpr int kConditions = 2;
  const std::string competing_name = "with a competing load on " +
                                     std::to_string(competing.processes()) + " of " +
                                     std::to_string(processors) + " processors";
  const char* conditions[kConditions] = {"quiet", competing_name.c_str()};
  // The first floor of each load is measured before the virtual drive
  // exists: its processor time is the floor's own (later rounds count the
  // drive's idle threads in the process's time too), and its rate shows
  // whether those threads slow the later rounds' floors.
  std::vector<Rate> direct[2][kConditions], vd[2][kConditions];
  for (int i = 0; i < 2; ++i) {
    if (!only.empty() && only != keys[i]) continue;
    for (int c = 0; c < kConditions; ++c) {
      bench::CompetingLoadOn on(&competing, c == 1);
      direct[i][c].push_back(DirectRate(loads[i], seconds));
    }
  }
  VirtualDrivePath path;
  Outcome outcomes[2][kConditions];
  for (int i = 0; i < 2; ++i) {
    if (!only.empty() && only != keys[i]) continue;
    for (int c = 0; c < kConditions; ++c) {
      bench::CompetingLoadOn on(&competing, c == 1);
      // Floor and virtual drive in turn, so that both see the machine as it
      // is in that round: its speed drifts by more than the ratio's margin.
      for (int r = 0; r < rounds; ++r) {
        if (r > 0) direct[i][c].push_back(DirectRate(loads[i], seconds));
        vd[i][c].push_back(DiskRate(path.disk(), loads[i], seconds));
      }
      outcomes[i][c] = Report(names[i], conditions[c], direct[i][c], vd[i][c], direct[i][c][0].cpu);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!only.empty() && only != keys[i]) continue;
    std::printf("%s floor/vd: quiet rate %.2f, CPU %.2f; %s rate %.2f, CPU %.2f\n", names[i],
                outcomes[i][0].rate_ratio, outcomes[i][0].cpu_ratio, conditions[1],
                outcomes[i][1].rate_ratio, outcomes[i][1].cpu_ratio);
  }
  return 0;
}

// A virtual drive's disk, driven through the Windows calls a program makes,
// against a small stand-in for the RAID kernels: a thread that serves the
// drive group's virtual queues from a buffer holding the group's blocks.

#include <windows.h>
#include <winioctl.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/machine/device_object.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/tools/simctl/verb.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace nvme = sim::nvme;

constexpr uint32_t kGroup = 1;
constexpr uint32_t kVd = 2;
constexpr uint64_t kBlockOffset = 16;  // group blocks before the drive
constexpr uint64_t kBlocks = 64;
// The drive covers group blocks 16 to 79, which leaves blocks on both sides of it where a
// misplaced write would land.
constexpr uint64_t kGroupBlocks = 128;
constexpr uint32_t kTransferLimit = 8;  // blocks per command
constexpr uint64_t kBlock = 4096;
// Entries in a ring: 1024 submission entries of 64 bytes fill 65536 bytes, and 1024 completion
// entries of 16 bytes fill 16384.
constexpr uint32_t kDepth = 1024;

// The width of the field is the size of T, so a literal has to be given the right type, as in
// uint32_t{1}.
template <typename T>
void Put(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Builds the record that kVdCreate takes: extent at 0 and 8, group and drive at 16 and 20, NQN at
// 68. The text fields of 40, 20 and 8 bytes start at 291, 331 and 351; they are filled with blanks
// first, so the shorter texts end up padded.
Bytes VdRecord(uint32_t vd, uint64_t offset, uint64_t blocks) {
  Bytes r(392, 0);
  Put(r, 0, offset);
  Put(r, 8, blocks);
  Put(r, 16, kGroup);
  Put(r, 20, vd);
  Put(r, 24, uint32_t{1});
  Put(r, 28, kTransferLimit);
  std::string nqn = "nqn.2024-01.com.quorvex:tolva:vd" + std::to_string(vd);
  std::memcpy(r.data() + 68, nqn.data(), nqn.size());
  std::memset(r.data() + 291, ' ', 40 + 20 + 8);
  std::memcpy(r.data() + 291, "TOLVA VIRTUAL DISK", 18);
  std::memcpy(r.data() + 331, "00000000DEADBEEF", 16);
  std::memcpy(r.data() + 351, "1.0", 3);
  return r;
}

// Serves virtual queues 1..128 of the group: reads and writes against
// `store`, every command recorded; or holds commands back, or fails them.
class KernelStandIn {
 public:
  // A command as it was fetched, kept for the tests' assertions. A flush has a block count of 0,
  // since it transfers no data.
  struct Seen {
    uint8_t opcode;
    uint32_t nsid;
    uint64_t lba;
    uint32_t blocks;
  };
  // kServe runs commands against the store, kHold parks them until ReleaseHeld, and kFail
  // completes them with fail_status_. Dataset management commands run whatever the mode is.
  enum class Mode { kServe, kHold, kFail };

  KernelStandIn(uint8_t* doorbells, std::vector<uint8_t*> sqs, std::vector<uint8_t*> cqs)
      : doorbells_(doorbells),
        sqs_(std::move(sqs)),
        cqs_(std::move(cqs)),
        store_(kGroupBlocks * kBlock, 0),
        thread_([this] { Run(); }) {}
  // Joins the thread before the members it works on are destroyed. The doorbell page and the rings
  // are not owned and have to stay mapped until then.
  ~KernelStandIn() {
    stop_ = true;
    thread_.join();
  }

  // The serving thread holds mu_ for a whole pass over the queues, so a new mode takes effect
  // between two passes and not in the middle of one.
  void SetMode(Mode mode, uint16_t status = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    fail_status_ = status;
  }
  // Completes the held commands, after filling their read buffers with `fill`.
  void ReleaseHeld(uint8_t fill) {
    // The lock keeps the serving thread away from the completion rings while Complete moves their
    // tails from the calling thread.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [q, e] : held_) {
      if (e.opcode == nvme::kIoRead)
        ForEachPage(e, [&](uint8_t* page) { std::memset(page, fill, kBlock); });
      Complete(q, e, 0);
    }
    held_.clear();
  }
  // Returns a copy, because the serving thread may append while the caller is still looking at the
  // result.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  Bytes store() {
    std::lock_guard<std::mutex> lock(mu_);
    return store_;
  }
  // The table lies in the second half of the doorbell page, 16 bytes to a namespace: the first
  // group block, then the block count. Namespace 3 is at byte 2048 + 32.
  const uint8_t* namespace_table() const { return doorbells_ + 2048; }
  std::vector<std::pair<uint64_t, uint32_t>> trimmed() {
    std::lock_guard<std::mutex> lock(mu_);
    return trimmed_;
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }
  // What the engine does when it sets a group's queues up: rings and
  // doorbell page cleared; the kernels start afresh.
  void ClearQueues() {
    std::lock_guard<std::mutex> lock(mu_);
    std::memset(doorbells_, 0, 4096);
    for (uint8_t* sq : sqs_) std::memset(sq, 0, 65536);
    for (uint8_t* cq : cqs_) std::memset(cq, 0, 16384);
    held_.clear();
    std::fill(std::begin(sq_head_), std::end(sq_head_), 0);
    std::fill(std::begin(cq_tail_), std::end(cq_tail_), 0);
    // A zeroed completion ring reads as phase 0, so the first new entries have to carry phase 1 to
    // be told apart from empty ones.
    std::fill(std::begin(phase_), std::end(phase_), 1);
  }

 private:
  static uint8_t* Page(uint64_t phys) {
    return sim::PhysicalMemory::Instance().Translate(phys, kBlock);
  }

  template <typename F>
  static void ForEachPage(const nvme::SubmissionEntry& e, F f) {
    // The low half of cdw12 is the block count less one. One block uses prp1 and two use prp1 and
    // prp2; from three on prp2 points to a list that starts with the second page. A command of 8
    // blocks therefore takes prp1 and seven list entries.
    uint32_t n = (e.cdw12 & 0xFFFF) + 1;
    f(Page(e.prp1));
    if (n == 2) f(Page(e.prp2));
    if (n > 2) {
      auto* list = reinterpret_cast<uint64_t*>(Page(e.prp2));
      for (uint32_t i = 1; i < n; ++i) f(Page(list[i - 1]));
    }
  }

  // Both callers hold mu_, which guards the ring position and the phase.
  void Complete(uint32_t q, const nvme::SubmissionEntry& e, uint16_t status) {
    auto* c = reinterpret_cast<nvme::CompletionEntry*>(cqs_[q - 1] + cq_tail_[q] * 16);
    c->sq_head = static_cast<uint16_t>(sq_head_[q]);
    c->sq_id = static_cast<uint16_t>(q);
    c->cid = e.cid;
    // The status goes last and with release order, because its low bit is the phase by which a
    // reader recognises a new entry; the other fields have to be in place by then. Status 0 in
    // phase 1 is stored as 1.
    __atomic_store_n(&c->status, static_cast<uint16_t>(status << 1 | phase_[q]), __ATOMIC_RELEASE);
    // After slot 1023 the tail returns to 0 and the phase flips, so entries of the new lap differ
    // from the ones they overwrite.
    if (++cq_tail_[q] == kDepth) {
      cq_tail_[q] = 0;
      phase_[q] ^= 1;
    }
  }

  // Runs one command with mu_ held by Run. It is recorded before anything else, so held, failed
  // and rejected commands show up in seen_ too.
  void Execute(uint32_t q, const nvme::SubmissionEntry& e) {
    uint64_t lba = uint64_t{e.cdw11} << 32 | e.cdw10;
    uint32_t n = (e.cdw12 & 0xFFFF) + 1;
    seen_.push_back({e.opcode, e.nsid, lba, e.opcode == nvme::kIoFlush ? 0 : n});
    if (e.opcode == nvme::kIoDatasetManagement) {
      // The low byte of cdw10 is the number of ranges less one. A range is 16 bytes with its block
      // count at 4 and its first block at 8, counted from the start of the namespace, so the
      // extent's first group block is added before the store is zeroed.
      uint64_t extent[2];
      std::memcpy(extent, doorbells_ + 2048 + 16 * (e.nsid - 1), 16);
      const uint8_t* list = Page(e.prp1);
      for (uint32_t i = 0; i <= (e.cdw10 & 0xFF); ++i) {
        uint32_t blocks;
        uint64_t first;
        std::memcpy(&blocks, list + 16 * i + 4, 4);
        std::memcpy(&first, list + 16 * i + 8, 8);
        trimmed_.push_back({first, blocks});
        std::memset(store_.data() + (extent[0] + first) * kBlock, 0, uint64_t{blocks} * kBlock);
      }
      return Complete(q, e, 0);
    }
    if (mode_ == Mode::kHold) {
      // No completion is written, so to the issuer the command stays unanswered until ReleaseHeld
      // runs.
      held_.emplace_back(q, e);
      return;
    }
    if (mode_ == Mode::kFail) return Complete(q, e, fail_status_);
    if (e.opcode == nvme::kIoRead || e.opcode == nvme::kIoWrite) {
      // The namespace's extent, from the table the controller keeps.
      uint64_t extent[2] = {0, 0};
      // Ids outside 1 to 8 keep the zero extent and are then refused in the same way as a
      // namespace without blocks.
      if (e.nsid >= 1 && e.nsid <= 8)
        std::memcpy(extent, doorbells_ + 2048 + 16 * (e.nsid - 1), 16);
      if (extent[1] == 0) return Complete(q, e, nvme::kInvalidNamespace);
      // In a drive of 64 blocks a command at block 60 may carry 4 blocks but not 5. Block 5 of a
      // drive that starts at group block 16 is block 21 of the store.
      if (lba + n > extent[1]) return Complete(q, e, nvme::kLbaOutOfRange);
      uint64_t at = (extent[0] + lba) * kBlock;
      ForEachPage(e, [&](uint8_t* page) {
        if (e.opcode == nvme::kIoRead)
          std::memcpy(page, store_.data() + at, kBlock);
        else
          std::memcpy(store_.data() + at, page, kBlock);
        at += kBlock;
      });
    }
    Complete(q, e, 0);
  }

  // The serving loop. A doorbell holds its queue's submission tail, and the entries between
  // sq_head_ and that tail are still to be run. The lock is held for the whole pass, so the tests'
  // accessors see the state between passes.
  void Run() {
    while (!stop_) {
      bool any = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (uint32_t q = 1; q <= 128; ++q) {
          uint32_t tail =
              __atomic_load_n(reinterpret_cast<uint32_t*>(doorbells_ + 8 * q), __ATOMIC_ACQUIRE);
          while (sq_head_[q] != tail) {
            nvme::SubmissionEntry e;
            // The entry is copied out of the ring, because a held command must outlive its slot.
            // The head moves on before Execute, so the completion reports this slot as consumed.
            std::memcpy(&e, sqs_[q - 1] + sq_head_[q] * 64, 64);
            sq_head_[q] = (sq_head_[q] + 1) % kDepth;
            Execute(q, e);
            any = true;
          }
        }
      }
      // A pass that found work is followed by the next one at once. The sleep is outside the lock,
      // which leaves the other methods room to take it.
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  uint8_t* doorbells_;
  std::vector<uint8_t*> sqs_, cqs_;
  std::mutex mu_;
  Mode mode_ = Mode::kServe;
  uint16_t fail_status_ = 0;
  std::vector<std::pair<uint32_t, nvme::SubmissionEntry>> held_;
  std::vector<Seen> seen_;
  std::vector<std::pair<uint64_t, uint32_t>> trimmed_;
  Bytes store_;
  // Indexed by queue number from 1, so element 0 is unused; sqs_ and cqs_ are indexed from 0 and
  // take q - 1.
  uint32_t sq_head_[129] = {}, cq_tail_[129] = {};
  uint16_t phase_[129];
  std::atomic<bool> stop_{false};
  std::thread thread_;

 public:
  struct PhaseInit {
    explicit PhaseInit(uint16_t* p) { std::fill(p, p + 129, 1); }
  } phase_init_{phase_};
};

// The kernel library's page pool calls, as it exports them (its header is
// the kernel's, which a program's Windows headers do not mix with).
using AllocPages = int32_t(int32_t node, uint32_t count, uint64_t* pages);
using FreePages = void(int32_t node, uint32_t count, uint64_t* pages);
// kGetDmaPool refuses an output buffer smaller than the controller's kDmaPoolDescriptionSize, so
// this must not fall below it.
constexpr size_t kDmaPoolDescriptionBytes = 4264;
constexpr size_t kFirstPoolNodeAt = 36;  // in the description

template <typename F>
F* LibraryExport(const char* name) {
  auto image = sim::Kernel::Instance().DriverDirectory() / "tolvadriver_dll.sys";
  // RTLD_NOLOAD finds the library if the simulated kernel has loaded it and gives null otherwise.
  // The handle can be closed right after the lookup, as the kernel's own load keeps the library
  // mapped.
  void* handle = dlopen(image.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  return reinterpret_cast<F*>(symbol);
}

// The pages of the kernel library's pool that the disk's commands take:
// every one it will still hand out can be taken from it, and given back.
class PagePool {
 public:
  explicit PagePool(int32_t node)
      : node_(node),
        alloc_(LibraryExport<AllocPages>("tolva_alloc_pages")),
        free_(LibraryExport<FreePages>("tolva_free_pages")) {}
  ~PagePool() { GiveBack(); }
  // False when an export was not found. Tests ask this before taking pages, because
  // TakeEveryFreePage calls alloc_ without a check.
  bool usable() const { return alloc_ && free_; }
  // The number of pages taken.
  size_t TakeEveryFreePage() {
    size_t before = taken_.size();
    // Asks for 1048576 pages, then half as many and so on, repeating a size until it is refused.
    // Ending with single pages leaves nothing behind: 5 free pages go as 4 and then 1.
    for (uint32_t n = 1u << 20; n > 0; n /= 2) {
      std::vector<uint64_t> more(n);
      while (alloc_(node_, n, more.data()) == 0)
        taken_.insert(taken_.end(), more.begin(), more.end());
    }
    return taken_.size() - before;
  }
  void GiveBack() {
    // The test for an empty list makes a second call harmless, such as the destructor's after an
    // explicit GiveBack. It also keeps free_ from being called when it is null, since nothing can
    // have been taken then.
    if (!taken_.empty()) free_(node_, static_cast<uint32_t>(taken_.size()), taken_.data());
    taken_.clear();
  }

 private:
  int32_t node_;
  AllocPages* alloc_;
  FreePages* free_;
  std::vector<uint64_t> taken_;
};

// The suite shares one machine, controller, drive group and virtual drive, so data and recorded
// commands of one test are still there in the next. A test therefore writes the blocks it compares
// and counts commands from where it began. SetUp restores what tests change: the serving mode and
// the time-out.
class VirtualDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::MachineSpec spec;
    spec.nvme_count = 0;
    spec.gpu_count = 0;
    machine_ = new sim::TestMachine(spec);
    std::string link;
    for (const sim::Device& d : machine_->machine().Devices())
      if (d.kind == "virtual_nvme") link = d.interfaces.at(0).symbolic_link;
    controller_ = CreateFileA(link.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(controller_, INVALID_HANDLE_VALUE);
    Bytes group(160, 0);
    Put(group, 0, kGroup);
    // Byte 17 is the member count, which kDgCreate requires to be 1 to 32.
    group[17] = 4;
    ASSERT_EQ(Request(vnvme::kDgCreate, group), 0u);
    Bytes table(5480 * 8);
    ASSERT_EQ(Request(vnvme::kGetPrealloc, {}, &table), 0u);
    auto entry = [&](size_t i) {
      uint64_t v;
      std::memcpy(&v, table.data() + i * 8, 8);
      return v;
    };
    std::vector<uint8_t*> sqs, cqs;
    auto& memory = sim::PhysicalMemory::Instance();
    for (uint32_t q = 1; q <= 128; ++q) {
      // The table lists submission rings from entry 1 and completion rings from 513, 128 to a
      // group. For group 1 that makes entries 129 to 256 and 641 to 768; the group's doorbell page
      // is entry 5218.
      sqs.push_back(memory.Translate(entry(1 + kGroup * 128 + q - 1), 65536));
      cqs.push_back(memory.Translate(entry(513 + kGroup * 128 + q - 1), 16384));
    }
    kernels_ = new KernelStandIn(memory.Translate(entry(5217 + kGroup), 4096), sqs, cqs);
    ASSERT_EQ(Request(vnvme::kVdCreate, VdRecord(kVd, kBlockOffset, kBlocks)), 0u);
    disk_number_ = DiskNumberOf(kVd);
  }
  static void TearDownTestSuite() {
    Request(vnvme::kVdDestroy, Key(kVd));
    delete kernels_;
    CloseHandle(controller_);
    sim::Kernel::Instance().Shutdown();
    delete machine_;
  }
  void SetUp() override {
    kernels_->SetMode(KernelStandIn::Mode::kServe);
    SetTimeout(30000);
  }

  static Bytes Key(uint32_t vd) {
    Bytes b(4);
    Put(b, 0, kGroup << 16 | vd);
    return b;
  }
  // The text must match what VirtualDiskInstanceId builds for the same group and drive.
  static uint32_t DiskNumberOf(uint32_t vd) {
    char id[96];
    std::snprintf(id, sizeof(id), "SCSI\\DISK&VEN_TOLVA&PROD_VIRTUAL_DRIVE\\7&%04x&0&%04x", kGroup,
                  vd);
    auto d = machine_->machine().FindDevice(id);
    return d && d->disk_number ? *d->disk_number : 0;
  }
  // The time-out lives in the machine's state, in milliseconds, where another opener of the same
  // machine can change it too.
  static void SetTimeout(int ms) {
    machine_->machine().Update([&](nlohmann::json& s) {
      s["vnvme_timeout_ms"] = ms;
      return true;
    });
  }

  // One kernel request: its Windows error.
  static uint32_t Request(uint32_t code, const Bytes& payload, Bytes* out = nullptr) {
    // Builds what OpenEnvelope expects: total, code, payload length, payload and a zero trailer. A
    // 4-byte payload gives 20 bytes in all, and the trailer is already zero from the vector's
    // fill.
    Bytes envelope(payload.size() + 16, 0);
    Put(envelope, 0, static_cast<uint32_t>(envelope.size()));
    Put(envelope, 4, code);
    Put(envelope, 8, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(envelope.data() + 12, payload.data(), payload.size());
    // One buffer serves for input and output, so it takes the larger of the two sizes. The input
    // length passed below is still the envelope's own, because the driver compares it with the
    // total.
    Bytes answer(std::max(envelope.size(), out ? out->size() : 0));
    std::memcpy(answer.data(), envelope.data(), envelope.size());
    DWORD done = 0;
    if (!DeviceIoControl(controller_, vnvme::kServiceIrp, answer.data(),
                         static_cast<DWORD>(envelope.size()), answer.data(),
                         static_cast<DWORD>(answer.size()), &done, nullptr))
      return GetLastError();
    if (out) std::memcpy(out->data(), answer.data(), out->size());
    return 0;
  }

  // The NUMA node whose pool gives the disk's pages.
  static int32_t PoolNode() {
    Bytes answer(kDmaPoolDescriptionBytes);
    if (Request(vnvme::kGetDmaPool, {}, &answer) != 0) return -1;
    // A single byte of the description is taken as the node number; -1 stands for a failed
    // request.
    return answer[kFirstPoolNodeAt];
  }

  static HANDLE OpenDisk(uint32_t number) {
    std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  static OVERLAPPED At(uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
  }
  // The Windows error of a read or write of `data` at `offset`.
  static uint32_t Io(HANDLE disk, bool write, uint64_t offset, Bytes& data) {
    // The handle was opened without FILE_FLAG_OVERLAPPED, so the structure merely carries the
    // offset and the call returns once the transfer is over.
    OVERLAPPED ov = At(offset);
    DWORD done = 0;
    BOOL ok = write ? WriteFile(disk, data.data(), static_cast<DWORD>(data.size()), &done, &ov)
                    : ReadFile(disk, data.data(), static_cast<DWORD>(data.size()), &done, &ov);
    if (!ok) return GetLastError();
    // A transfer that reports success but moved fewer bytes is turned into an error value, so it
    // cannot pass for a complete one.
    return done == data.size() ? 0 : 0xFFFFFFFF;
  }

  // Waits up to 2 s for the kernels to hold a command back.
  static bool WaitUntilHeld() {
    for (int i = 0; i < 2000 && kernels_->held() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly one held command counts as success; a test that goes on from here relies on its own
    // command being the one.
    return kernels_->held() == 1;
  }
  // What the engine does to a group it activates anew: the group reset,
  // its queues cleared and the kernels serving, the group resumed (its
  // drive not yet).
  static void ResetAndResumeGroup() {
    Bytes group(4);
    Put(group, 0, kGroup);
    ASSERT_EQ(Request(vnvme::kDgReset, group), 0u);
    // The rings are cleared between reset and resume, while the group's queues are not in use.
    // Serving mode is set before the resume, so commands that are issued again are not held a
    // second time.
    kernels_->ClearQueues();
    kernels_->SetMode(KernelStandIn::Mode::kServe);
    Bytes resume(140, 0);
    Put(resume, 0, kGroup);
    ASSERT_EQ(Request(vnvme::kDgResume, resume), 0u);
  }
  static void ResumeDrive() {
    // The payload is the drive's key and the value 1, the same value that VdRecord puts at byte
    // 24. Resuming publishes the extent again, which ClearQueues had wiped from the namespace
    // table.
    Bytes vd = Key(kVd);
    vd.resize(8);
    Put(vd, 4, uint32_t{1});
    ASSERT_EQ(Request(vnvme::kVdResume, vd), 0u);
  }

  // The disk's device object, as the win32 layer reaches it.
  static std::shared_ptr<sim::DeviceObject> DiskObject() {
    char id[96];
    std::snprintf(id, sizeof(id), "SCSI\\DISK&VEN_TOLVA&PROD_VIRTUAL_DRIVE\\7&%04x&0&%04x", kGroup,
                  kVd);
    auto device = machine_->machine().FindDevice(id);
    return device ? sim::DeviceObjects::Instance().ForDevice(*device, nullptr) : nullptr;
  }
  // A read into or write of `data` at `offset` that asks for polled
  // completion; `error` gets its Windows error.
  static sim::DeviceRequestPtr Polled(bool write, uint64_t offset, Bytes& data, uint32_t* error) {
    // The request keeps spans into `data` and a pointer to `error`, so both have to outlive its
    // completion. A write fills the input span and leaves the output span empty, and a read does
    // the reverse.
    auto r = std::make_shared<sim::DeviceRequest>(
        write ? sim::DeviceRequest::Kind::kWrite : sim::DeviceRequest::Kind::kRead,
        write ? std::span<const uint8_t>(data) : std::span<const uint8_t>(),
        write ? std::span<uint8_t>() : std::span<uint8_t>(data), offset,
        [error](uint32_t e, uint64_t, std::span<const uint8_t>) { *error = e; });
    r->AskPolledCompletion();
    return r;
  }
  // Polls `disk` (each poll may sleep `wait` for a completion) until every
  // request has completed; false after 5 s.
  static bool PollUntilDone(sim::DeviceObject& disk,
                            const std::vector<sim::DeviceRequestPtr>& requests,
                            std::chrono::microseconds wait = {}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      disk.Poll(wait);
      // Completion is tested after the poll and before the deadline, so requests that finish in
      // the last poll still count as done.
      if (std::all_of(requests.begin(), requests.end(), [](auto& r) { return r->completed(); }))
        return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }

  static inline sim::TestMachine* machine_ = nullptr;
  static inline HANDLE controller_ = INVALID_HANDLE_VALUE;
  static inline KernelStandIn* kernels_ = nullptr;
  static inline uint32_t disk_number_ = 0;
};

TEST_F(VirtualDisk, WritesOfAnyAlignmentLandOnTheDrivesGroupBlocks) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  Bytes model(kBlocks * kBlock, 0);
  Bytes zero(model.size(), 0);
  const size_t earlier = kernels_->seen().size();  // other tests' commands
  ASSERT_EQ(Io(disk, true, 0, zero), 0u);
  // A fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // The cases include a write across the border of blocks 0 and 1 (bytes 4095 and 4096) and one
  // that ends at the drive's last byte: 17 + 4079 is 4096, the end of block 63.
  struct Case {
    uint64_t offset, length;
  } const cases[] = {
      {0, 4096},
      {3 * kBlock, 5 * kBlock},
      {100, 1},
      {4095, 2},
      {5000, 40000},
      {63 * kBlock + 17, 4079},
      {kBlock, 2 * kBlock},
      {7, 20 * kBlock},  // more blocks than one command carries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    Bytes data(c.length);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    ASSERT_EQ(Io(disk, true, c.offset, data), 0u);
    std::memcpy(model.data() + c.offset, data.data(), data.size());
    Bytes back(c.length);
    ASSERT_EQ(Io(disk, false, c.offset, back), 0u);
    EXPECT_EQ(back, data);
  }
  Bytes whole(model.size());
  ASSERT_EQ(Io(disk, false, 0, whole), 0u);
  EXPECT_EQ(whole, model);
  // The drive's bytes sit at its block offset in the group, nowhere else.
  Bytes store = kernels_->store();
  EXPECT_TRUE(std::equal(model.begin(), model.end(), store.begin() + kBlockOffset * kBlock));
  EXPECT_TRUE(std::all_of(store.begin(), store.begin() + kBlockOffset * kBlock,
                          [](uint8_t b) { return b == 0; }));
  std::vector<KernelStandIn::Seen> seen = kernels_->seen();
  for (auto s = seen.begin() + earlier; s != seen.end(); ++s) {
    // A namespace id is the drive number plus one, so drive 2 shows up as 3. The block numbers are
    // relative to the drive and must stay within its 64 blocks.
    EXPECT_EQ(s->nsid, kVd + 1);
    EXPECT_LE(s->blocks, kTransferLimit);
    EXPECT_LE(s->lba + s->blocks, kBlocks);
  }
  EXPECT_TRUE(FlushFileBuffers(disk));
  EXPECT_EQ(kernels_->seen().back().opcode, nvme::kIoFlush);
  CloseHandle(disk);
}

TEST_F(VirtualDisk, ConcurrentPartialWritesToSharedBlocksLoseNothing) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  Bytes zero(4 * kBlock, 0);
  ASSERT_EQ(Io(disk, true, 0, zero), 0u);
  // Thread t owns the bytes i with i % 8 == t of four blocks, and writes
  // them one byte at a time: every write is a read-modify-write of a
  // block that the other threads change too.
  constexpr int kThreads = 8;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // The step of 776 bytes is a multiple of 8, so thread t stays on its own bytes while it
      // moves through the blocks; thread 0 writes bytes 0, 776, 1552 and so on. An update lost
      // between threads would leave a zero where t + 1 belongs.
      for (uint64_t at = t; at + 1 < 4 * kBlock; at += 8 * 97) {
        Bytes one(1, static_cast<uint8_t>(t + 1));
        if (Io(disk, true, at, one) != 0) ++failures;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  Bytes whole(4 * kBlock);
  ASSERT_EQ(Io(disk, false, 0, whole), 0u);
  for (uint64_t i = 0; i < whole.size(); ++i) {
    // A byte was written when its remainder modulo 776 is below 8, and it holds that remainder
    // plus one: byte 779 has remainder 3 and holds 4.
    uint8_t want = (i % (8 * 97)) < 8 ? static_cast<uint8_t>(i % (8 * 97) + 1) : 0;
    ASSERT_EQ(whole[i], want) << "byte " << i;
  }
  CloseHandle(disk);
}

TEST_F(VirtualDisk, PolledRequestsEndAtTheIssuersPollsAndLandAsWaitedOnesDo) {
  HANDLE handle = OpenDisk(disk_number_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  Bytes zero(kBlocks * kBlock, 0);
  ASSERT_EQ(Io(handle, true, 0, zero), 0u);
  auto disk = DiskObject();
  ASSERT_NE(disk, nullptr);
  // Whole blocks that one command carries stay pending until a poll; any
  // other shape is served the waiting way, inside the dispatch.
  struct Case {
    uint64_t offset, length;
    bool pending;
  } const cases[] = {
      {0, kBlock, true},
      {2 * kBlock, 8 * kBlock, true},
      {12 * kBlock, 3 * kBlock, true},
      {20 * kBlock + 512, kBlock, false},
      {30 * kBlock, 12 * kBlock, false},
  };
  Bytes model = zero;
  std::mt19937 random(11);
  std::vector<Bytes> data;
  for (const Case& c : cases) {
    data.emplace_back(c.length);
    for (uint8_t& b : data.back()) b = static_cast<uint8_t>(random());
    std::memcpy(model.data() + c.offset, data.back().data(), c.length);
  }
  // The starting value is not a success, so a write whose callback did not run fails the check
  // further down.
  std::vector<uint32_t> errors(std::size(cases), 0xFFFFFFFF);
  std::vector<sim::DeviceRequestPtr> writes, reads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    writes.push_back(Polled(true, cases[i].offset, data[i], &errors[i]));
    disk->Dispatch(writes.back());
    // No poll has run since the dispatch, so completion at this point tells which of the two ways
    // a request took.
    EXPECT_EQ(writes.back()->completed(), !cases[i].pending) << "case " << i;
  }
  ASSERT_TRUE(PollUntilDone(*disk, writes));
  for (uint32_t e : errors) EXPECT_EQ(e, 0u);
  std::vector<Bytes> back;
  for (const Case& c : cases) back.emplace_back(c.length);
  for (size_t i = 0; i < std::size(cases); ++i) {
    reads.push_back(Polled(false, cases[i].offset, back[i], &errors[i]));
    disk->Dispatch(reads.back());
  }
  // An issuer that sleeps in its polls is woken by the completions.
  ASSERT_TRUE(PollUntilDone(*disk, reads, std::chrono::microseconds(100000)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(errors[i], 0u);
    EXPECT_EQ(back[i], data[i]) << "case " << i;
  }
  Bytes store = kernels_->store();
  EXPECT_TRUE(std::equal(model.begin(), model.end(), store.begin() + kBlockOffset * kBlock));
  CloseHandle(handle);
}

// Covers the case where one thread has a polled write outstanding on a block and then makes a
// waiting partial write to that same block.
TEST_F(VirtualDisk, APartialWriteWaitsForThePolledWritesOfItsOwnThread) {
  HANDLE handle = OpenDisk(disk_number_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  auto disk = DiskObject();
  ASSERT_NE(disk, nullptr);
  Bytes whole(kBlock, 0xA1);
  uint32_t error = 0xFFFFFFFF;
  auto write = Polled(true, 3 * kBlock, whole, &error);
  disk->Dispatch(write);
  ASSERT_FALSE(write->completed());
  // Not polled by its issuer, the write would hold the partial write's
  // read-modify-write back for good; the partial write polls for it, so
  // its read of the block sees the whole write's data.
  Bytes part(100, 0x5B);
  ASSERT_EQ(Io(handle, true, 3 * kBlock + 1000, part), 0u);
  EXPECT_TRUE(write->completed());
  EXPECT_EQ(error, 0u);
  // Bytes 1000 to 1099 come from the partial write and the rest from the whole one. Had the block
  // been read too early, the bytes around the part would hold older data.
  Bytes want = whole;
  std::memcpy(want.data() + 1000, part.data(), part.size());
  Bytes back(kBlock);
  ASSERT_EQ(Io(handle, false, 3 * kBlock, back), 0u);
  EXPECT_EQ(back, want);
  CloseHandle(handle);
}

TEST_F(VirtualDisk, APolledRequestTimesOutAtAPollAndOneInFlightAtAGroupResetRunsAgain) {
  HANDLE handle = OpenDisk(disk_number_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  auto disk = DiskObject();
  ASSERT_NE(disk, nullptr);
  Bytes pattern(kBlock, 0x77);
  ASSERT_EQ(Io(handle, true, 6 * kBlock, pattern), 0u);

  // A short time-out keeps the test quick and lies well within the 5 s that PollUntilDone allows,
  // so the request ends by its own time-out.
  SetTimeout(200);
  kernels_->SetMode(KernelStandIn::Mode::kHold);
  Bytes lost(kBlock);
  uint32_t error = 0;
  auto late = Polled(false, 6 * kBlock, lost, &error);
  disk->Dispatch(late);
  ASSERT_TRUE(PollUntilDone(*disk, {late}));
  EXPECT_EQ(error, static_cast<uint32_t>(ERROR_SEM_TIMEOUT));
  // The late completion scribbles over the timed-out command's pages only.
  kernels_->SetMode(KernelStandIn::Mode::kServe);
  kernels_->ReleaseHeld(0xEE);
  // Gives the disk a chance to take in the late completion before the next request is issued.
  disk->Poll();
  SetTimeout(30000);

  kernels_->SetMode(KernelStandIn::Mode::kHold);
  Bytes back(kBlock);
  error = 0xFFFFFFFF;
  auto read = Polled(false, 6 * kBlock, back, &error);
  disk->Dispatch(read);
  ASSERT_TRUE(WaitUntilHeld());
  // The held command disappears with the cleared rings, so the read can finish only if the disk
  // submits it again.
  ResetAndResumeGroup();
  // Until the drive is resumed its namespace is unknown to the kernels.
  for (int i = 0; i < 50; ++i) {
    disk->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(read->completed());
  ResumeDrive();
  ASSERT_TRUE(PollUntilDone(*disk, {read}));
  EXPECT_EQ(error, 0u);
  // The pattern written at the start shows that the second run really read the block; the buffer
  // held zeros before.
  EXPECT_EQ(back, pattern);
  CloseHandle(handle);
}

// Three ways to ask the disk about itself are checked against the record from VdRecord: its length
// and number, the storage device descriptor, and NVMe Identify data.
TEST_F(VirtualDisk, SizeAndIdentityComeFromTheDrivesRecord) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  GET_LENGTH_INFORMATION length{};
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                              &done, nullptr));
  EXPECT_EQ(static_cast<uint64_t>(length.Length.QuadPart), kBlocks * kBlock);
  STORAGE_DEVICE_NUMBER number{};
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                              sizeof number, &done, nullptr));
  EXPECT_EQ(number.DeviceNumber, disk_number_);

  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  Bytes answer(512);
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                              answer.data(), static_cast<DWORD>(answer.size()), &done, nullptr));
  STORAGE_DEVICE_DESCRIPTOR d;
  std::memcpy(&d, answer.data(), sizeof d);
  EXPECT_EQ(d.BusType, BusTypeNvme);
  // The offsets in the descriptor count from the start of the answer. The strings arrive without
  // the blanks that pad them in the record.
  EXPECT_STREQ(reinterpret_cast<char*>(answer.data() + d.SerialNumberOffset), "00000000DEADBEEF");
  EXPECT_STREQ(reinterpret_cast<char*>(answer.data() + d.ProductIdOffset), "TOLVA VIRTUAL DISK");

  // Identify Controller: the drive's NQN at byte 768.
  Bytes request(8 + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA), 0);
  // The property id and query type take the first 8 bytes of a STORAGE_PROPERTY_QUERY; the
  // protocol-specific structure follows as its additional parameters.
  uint32_t head[2] = {StorageDeviceProtocolSpecificProperty, PropertyStandardQuery};
  std::memcpy(request.data(), head, 8);
  STORAGE_PROTOCOL_SPECIFIC_DATA p{};
  p.ProtocolType = ProtocolTypeNvme;
  p.DataType = NVMeDataTypeIdentify;
  p.ProtocolDataRequestValue = 1;
  // This offset counts from the start of the protocol structure, so its own size places the data
  // directly behind it. In the answer the Identify page therefore begins at 8 + sizeof p.
  p.ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
  p.ProtocolDataLength = 4096;
  std::memcpy(request.data() + 8, &p, sizeof p);
  Bytes id(8 + sizeof p + 4096);
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, request.data(),
                              static_cast<DWORD>(request.size()), id.data(),
                              static_cast<DWORD>(id.size()), &done, nullptr));
  EXPECT_STREQ(reinterpret_cast<char*>(id.data() + 8 + sizeof p + 768),
               "nqn.2024-01.com.quorvex:tolva:vd2");
  CloseHandle(disk);
}

TEST_F(VirtualDisk, NvmeStatusesBecomeWindowsErrors) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  struct Case {
    uint16_t status;
    uint32_t error;
  } const cases[] = {
      {nvme::kLbaOutOfRange, 27},
      {nvme::kUnrecoveredReadError, ERROR_CRC},
      {nvme::NvmeStatus(1, 0x20), ERROR_WRITE_PROTECT},
      {nvme::kInternalError, ERROR_IO_DEVICE},
      {nvme::kInvalidNamespace, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The status applies to the commands that follow, and SetUp puts the serving mode back for the
    // next test. Whole-block transfers are used, so the write fails by its own status and not by
    // that of a read before it.
    kernels_->SetMode(KernelStandIn::Mode::kFail, c.status);
    Bytes data(kBlock);
    EXPECT_EQ(Io(disk, false, 0, data), c.error);
    EXPECT_EQ(Io(disk, true, 0, data), c.error);
  }
  CloseHandle(disk);
}

// The stand-in writes its completions and wakes no one, as a lost wake-up
// leaves them: each request still ends within the waiter's longest sleep
// (1 ms) and the stand-in's poll, far from its time-out.
TEST_F(VirtualDisk, ACompletionThatWakesNoOneStillReachesItsWaiterWithinTheLongestSleep) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  Bytes data(kBlock, 0x3C);
  constexpr int kRequests = 50;
  auto start = std::chrono::steady_clock::now();
  // Even rounds write and odd ones read, going through blocks 0 to 7. The bound of 10 ms per
  // request allows 500 ms in all, so a single wait for the 30 s time-out would break it.
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Io(disk, i % 2 == 0, kBlock * (i % 8), data), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRequests * 10));
  CloseHandle(disk);
}

TEST_F(VirtualDisk, ACommandWithoutCompletionTimesOutAndItsLateCompletionHarmsNothing) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  // The disk has used a time-out of an hour when another opener of the
  // machine (simctl, another process) shortens it: the next command waits
  // the new time-out, not the one the disk read before.
  SetTimeout(3'600'000);
  Bytes pattern(kBlock, 0x5A);
  ASSERT_EQ(Io(disk, true, 0, pattern), 0u);
  // A second Machine object on the same folder makes the change, so the disk has to notice a
  // time-out that did not come through its own machine object.
  sim::Machine other(machine_->machine().folder());
  other.Update([](nlohmann::json& s) {
    s["vnvme_timeout_ms"] = 200;
    return true;
  });
  kernels_->SetMode(KernelStandIn::Mode::kHold);
  Bytes data(kBlock);
  EXPECT_EQ(Io(disk, false, 0, data), static_cast<uint32_t>(ERROR_SEM_TIMEOUT));
  kernels_->SetMode(KernelStandIn::Mode::kServe);
  // The late completion scribbles over the timed-out command's pages; the
  // next read, with pages and an id of its own, is not affected.
  kernels_->ReleaseHeld(0xEE);
  Bytes back(kBlock);
  EXPECT_EQ(Io(disk, false, 0, back), 0u);
  // The pattern must come back; bytes of 0xEE would mean that the late completion's fill had
  // reached the new read's pages.
  EXPECT_EQ(back, pattern);
  CloseHandle(disk);
}

TEST_F(VirtualDisk, CommandsInFlightAtAGroupResetRunAgainOnceTheDriveIsResumed) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  Bytes pattern(kBlock, 0x3C);
  ASSERT_EQ(Io(disk, true, 5 * kBlock, pattern), 0u);
  kernels_->SetMode(KernelStandIn::Mode::kHold);
  Bytes back(kBlock);
  std::atomic<uint32_t> result{0xFFFFFFFF};
  // The read blocks until it completes, so it runs on a thread of its own while this one resets
  // the group. The result keeps its starting value for as long as the read is waiting.
  std::thread reader([&] { result = Io(disk, false, 5 * kBlock, back); });
  ASSERT_TRUE(WaitUntilHeld());

  // The read's first submission is wiped here together with the rings, so its completion has to
  // come from a second one.
  ResetAndResumeGroup();
  // Until the drive is resumed its namespace is unknown to the kernels.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 0xFFFFFFFFu);
  ResumeDrive();
  reader.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(back, pattern);
  CloseHandle(disk);
}

TEST_F(VirtualDisk, ATrimDeallocatesTheWholeBlocksInsideItsRanges) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  Bytes ones(6 * kBlock, 1);
  ASSERT_EQ(Io(disk, true, 0, ones), 0u);
  struct Trim {
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES m;
    DEVICE_DATA_SET_RANGE range;
  } trim{};
  trim.m.Size = sizeof trim.m;
  trim.m.Action = DeviceDsmAction_Trim;
  trim.m.DataSetRangesOffset = offsetof(Trim, range);
  trim.m.DataSetRangesLength = sizeof trim.range;
  // The range runs from byte 4196 up to 16484. Blocks 1 and 4 are covered in part and keep their
  // data, while blocks 2 and 3, bytes 8192 to 16383, lie wholly inside.
  trim.range = {static_cast<LONGLONG>(kBlock + 100), 3 * kBlock};  // whole blocks 2 and 3
  DWORD done = 0;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &trim, sizeof trim,
                              nullptr, 0, &done, nullptr));
  ASSERT_EQ(kernels_->trimmed().size(), 1u);
  EXPECT_EQ(kernels_->trimmed()[0], std::make_pair(uint64_t{2}, uint32_t{2}));
  Bytes back(6 * kBlock);
  ASSERT_EQ(Io(disk, false, 0, back), 0u);
  for (uint64_t b = 0; b < 6; ++b)
    EXPECT_EQ(back[b * kBlock], b == 2 || b == 3 ? 0 : 1) << "block " << b;

  trim.range = {static_cast<LONGLONG>(kBlocks * kBlock - kBlock), 2 * kBlock};  // past the end
  EXPECT_FALSE(DeviceIoControl(disk, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &trim, sizeof trim,
                               nullptr, 0, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  trim.m.Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE;
  // With the flag set the trim covers the drive's 64 blocks. The input now ends with the header,
  // so the range behind it is not passed.
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &trim, sizeof trim.m,
                              nullptr, 0, &done, nullptr));
  EXPECT_EQ(kernels_->trimmed().back(),
            std::make_pair(uint64_t{0}, static_cast<uint32_t>(kBlocks)));
  CloseHandle(disk);
}

TEST_F(VirtualDisk, RequestsPastTheEndFailWithoutACommand) {
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  size_t before = kernels_->seen().size();
  Bytes data(200);
  // This read starts 100 bytes before the end and asks for 200. It is refused as a whole and not
  // shortened to the part that exists.
  EXPECT_EQ(Io(disk, false, kBlocks * kBlock - 100, data),
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Io(disk, true, kBlocks * kBlock + 1, data),
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  // An unchanged count shows that the bounds are tested before anything is queued, including the
  // read a partial write would need.
  EXPECT_EQ(kernels_->seen().size(), before);
  CloseHandle(disk);
}

TEST_F(VirtualDisk, SimctlReachesTheDiskThroughTheMachinesControlSocket) {
  // Runs simctl's Main inside this process against the test's machine. std::cin reads from the
  // given text during the call and gets its own buffer back before that text's stream is
  // destroyed.
  auto simctl = [](std::vector<std::string> words, std::string in = "") {
    words.insert(words.begin(), {"simctl", "--machine", machine_->folder().string()});
    std::istringstream input(in);
    std::streambuf* saved = std::cin.rdbuf(input.rdbuf());
    std::ostringstream out, err;
    int code = sim::simctl::Main(words, out, err);
    std::cin.rdbuf(saved);
    return std::make_tuple(code, out.str(), err.str());
  };
  std::string disk = "\\\\.\\PhysicalDrive" + std::to_string(disk_number_);
  std::string text = "written through the control socket";
  auto [wrote, wrote_out, wrote_err] = simctl({"disk", "write", disk, "12345"}, text);
  ASSERT_EQ(wrote, 0) << wrote_err;
  auto [read, read_out, read_err] =
      simctl({"disk", "read", std::to_string(disk_number_), "12345", std::to_string(text.size())});
  ASSERT_EQ(read, 0) << read_err;
  EXPECT_EQ(read_out, text);
  Bytes store = kernels_->store();
  // Byte 12345 of the drive is byte 77881 of the store, as the drive starts 16 blocks or 65536
  // bytes into the group.
  EXPECT_EQ(std::string(store.begin() + kBlockOffset * kBlock + 12345,
                        store.begin() + kBlockOffset * kBlock + 12345 + text.size()),
            text);
  auto [listed, list_out, list_err] = simctl({"disk", "list"});
  ASSERT_EQ(listed, 0) << list_err;
  EXPECT_NE(list_out.find("PhysicalDrive" + std::to_string(disk_number_) + "  262144 bytes"),
            std::string::npos)
      << list_out;
  // The drive has 262144 bytes, so 5 bytes from 262140 reach one past the end. Error 87 is
  // ERROR_INVALID_PARAMETER.
  auto [past, past_out, past_err] = simctl({"disk", "read", disk, "262140", "5"});
  EXPECT_EQ(past, 1);
  EXPECT_NE(past_err.find("Windows error 87"), std::string::npos) << past_err;
}

TEST_F(VirtualDisk, ADestroyedDrivesDiskFailsItsOpenHandles) {
  // Drive 3 takes group blocks 100 to 107, clear of the shared drive's 16 to 79 and inside the
  // store's 128.
  ASSERT_EQ(Request(vnvme::kVdCreate, VdRecord(kVd + 1, 100, 8)), 0u);
  uint32_t number = DiskNumberOf(kVd + 1);
  HANDLE disk = OpenDisk(number);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  Bytes data(kBlock);
  ASSERT_EQ(Io(disk, false, 0, data), 0u);
  uint64_t extent[2];
  // Drive 3 has namespace id 4, whose entry is the fourth in the table, at 16 * 3.
  std::memcpy(extent, kernels_->namespace_table() + 16 * (kVd + 1), 16);
  EXPECT_EQ(extent[0], 100u);
  EXPECT_EQ(extent[1], 8u);
  ASSERT_EQ(Request(vnvme::kVdDestroy, Key(kVd + 1)), 0u);
  // The handle is still open here; its I/O has to fail because the drive behind it is gone.
  EXPECT_EQ(Io(disk, false, 0, data), static_cast<uint32_t>(ERROR_DEVICE_NOT_CONNECTED));
  std::memcpy(extent, kernels_->namespace_table() + 16 * (kVd + 1), 16);
  EXPECT_EQ(extent[1], 0u);  // no namespace any more
  CloseHandle(disk);
  EXPECT_EQ(OpenDisk(number), INVALID_HANDLE_VALUE);
}

// A thread's queue keeps the pages of its commands for the next ones; a
// request whose pool has none left takes them back from every queue.
TEST_F(VirtualDisk, PagesThatQueuesKeepServeARequestWhenThePoolHasNoneLeft) {
  // The write puts a known pattern on the disk, the readers leave pages with their queues, the
  // pool is then emptied, and one more read has to succeed without it.
  HANDLE disk = OpenDisk(disk_number_);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  Bytes pattern(kTransferLimit * kBlock);
  std::mt19937 random(11);
  for (uint8_t& b : pattern) b = static_cast<uint8_t>(random());
  ASSERT_EQ(Io(disk, true, 0, pattern), 0u);
  // Each thread has a queue of its own, which then keeps a command's pages
  // (its blocks and a PRP list).
  constexpr int kThreads = 8;
  // Eight data pages and one page for the PRP list, 9 in all.
  constexpr size_t kCommandPages = kTransferLimit + 1;
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&] {
      Bytes back(pattern.size());
      if (Io(disk, false, 0, back) != 0 || back != pattern) ++failures;
    });
  for (std::thread& r : readers) r.join();
  ASSERT_EQ(failures.load(), 0);

  PagePool pool(PoolNode());
  ASSERT_TRUE(pool.usable());
  // From here on the pool has nothing to hand out, so the next read depends on pages taken back
  // from the queues.
  pool.TakeEveryFreePage();
  Bytes back(pattern.size());
  uint32_t error = 1;
  // Joined at once, so the result is set before it is checked and no other request competes for
  // the reclaimed pages.
  std::thread([&] { error = Io(disk, false, 0, back); }).join();
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(back, pattern);
  // What the queues kept went back to the pool, less what the last
  // request's queue keeps now.
  EXPECT_GE(pool.TakeEveryFreePage(), (kThreads - 1) * kCommandPages);
  pool.GiveBack();
  CloseHandle(disk);
}

}  // namespace

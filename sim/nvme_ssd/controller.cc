#include "sim/nvme_ssd/controller.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "sim/machine/futex_word.h"
#include "sim/machine/machine.h"
#include "sim/machine/polled_words.h"
#include "sim/machine/sleep_watch.h"
#include "sim/nvme_ssd/opal_tper.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// After work the thread keeps polling this long before it sleeps, which
// catches a host's next doorbell without a wake-up when it comes soon (a
// host that keeps the queue busy rings again within a few microseconds, or
// within tens when its processors are shared with other work and it was
// descheduled for a moment), but no longer: each writer of a doorbell wakes
// a sleeping controller, and a longer spin is processor time no drive costs
// its host. On a busy machine a wake-up costs most, as the woken thread
// waits for a processor too. The clock is read once every few
// polls of the spin only. Asleep, the thread still looks at BAR0 every poll
// period (growing to the longest), for hosts that store to doorbells without
// a wake-up. The period starts well above the gaps of a host that wakes the
// controller (tens of microseconds between its bursts), whose sleeps a
// shorter one would end for nothing; while an interrupt waits for its
// coalescing time, the thread looks at the coalescing poll instead. Only
// that look keeps a timer of its own: the other bounds are kept by the
// process's sleep watcher (sleep_watch.h), as arming and cancelling a timer
// for each sleep cost the drive more than its sleep and wake-up together;
// they round up to the watcher's tick (1 ms) and can take one tick more.
constexpr auto kSpin = 50us;
constexpr uint32_t kPollsPerClockRead = 8;
constexpr auto kShortestPoll = 250us;
constexpr auto kCoalescingPoll = 50us;
constexpr auto kLongestPoll = 1ms;
// Commands taken from one submission queue per pass, so that no queue
// starves the others.
constexpr int kAdminBudget = 16;
constexpr int kIoBudget = 64;
constexpr uint32_t kMsixEntryBytes = 16;

void CpuRelax() {
  __builtin_ia32_pause();
}

uint32_t CapTimeout(uint32_t ms) {
  uint32_t units = (ms + 499) / 500;
  return units > 255 ? 255 : units;
}

// An Opal drive keeps its locking state and try count in its machine.json
// entry and logs its security traffic to the machine's "security.log".
std::shared_ptr<SecurityHandler> MakeSecurityHandler(const NvmeSsdConfig& config,
                                                     Machine* machine) {
  if (!config.opal) return std::make_shared<StoringSecurityHandler>();
  OpalTper::Keep keep;
  OpalTper::Log log;
  if (machine != nullptr && !config.instance_id.empty()) {
    const std::string device = config.instance_id;
    keep = [machine, device](const OpalConfig& opal) {
      machine->Update([&](nlohmann::json& doc) {
        for (auto& entry : doc["nvme"]) {
          if (!EqualsIgnoreCase(entry.value("device", ""), device) || !entry.contains("opal"))
            continue;
          entry["opal"]["read_locked"] = opal.read_locked;
          entry["opal"]["write_locked"] = opal.write_locked;
          entry["opal"]["tries"] = opal.tries;
          return true;
        }
        return false;
      });
    };
    const std::filesystem::path file = machine->folder() / "security.log";
    const std::string who = config.serial;
    log = [file, who](const std::string& line) {
      std::ofstream(file, std::ios::app) << who << ": " << line << "\n";
    };
  }
  return std::make_shared<OpalTper>(*config.opal, std::move(keep), std::move(log));
}

}  // namespace

Controller::Controller(const NvmeSsdConfig& config, DmaSpace& dma, Machine* machine)
    : config_(config),
      dma_(dma),
      machine_(machine),
      stride_(4u << config.doorbell_stride),
      store_(config.backing, config.capacity_bytes),
      features_(config),
      health_(config) {
  bar_fd_ = ::memfd_create("nvme-bar0", MFD_CLOEXEC);
  if (bar_fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  if (::ftruncate(bar_fd_, kBar0Bytes) != 0) {
    int err = errno;
    ::close(bar_fd_);
    throw std::system_error(err, std::generic_category(), "size BAR0");
  }
  void* p = ::mmap(nullptr, kBar0Bytes, PROT_READ | PROT_WRITE, MAP_SHARED, bar_fd_, 0);
  if (p == MAP_FAILED) {
    int err = errno;
    ::close(bar_fd_);
    throw std::system_error(err, std::generic_category(), "map BAR0");
  }
  bar_ = static_cast<uint8_t*>(p);

  uint64_t cap = (config.max_queue_entries - 1ull) | 1ull << 16 /* contiguous queues */ |
                 uint64_t{CapTimeout(config.ready_timeout_ms)} << 24 |
                 uint64_t{config.doorbell_stride} << 32 | 1ull << 37 /* NVM command set */;
  Store(nvme::kRegCap, static_cast<uint32_t>(cap));
  Store(nvme::kRegCap + 4, static_cast<uint32_t>(cap >> 32));
  Store(nvme::kRegVs, config.version);
  // The platform programs the MSI-X table when it connects the messages; the
  // connected routine stands in for address and data, so entries start
  // unmasked.

  sqs_.resize(config.max_io_queues + 1u);
  cqs_.resize(config.max_io_queues + 1u);
  msix_pending_.resize(kMsixVectors);
  security_ = MakeSecurityHandler(config, machine);
  thread_ = std::thread(&Controller::Run, this);
  pthread_setname_np(thread_.native_handle(), kControllerThreadName);
}

Controller::~Controller() {
  stop_.store(true);
  Notify();
  thread_.join();
  delete routine_.exchange(nullptr);
  for (NvmeSsd::InterruptRoutine* r : retired_routines_) delete r;
  // Views of the register file that others still hold keep its memory file;
  // they read all ones from now on, as the registers of a pulled device do.
  std::memset(bar_, 0xFF, kBar0Bytes);
  ::munmap(bar_, kBar0Bytes);
  ::close(bar_fd_);
}

uint32_t Controller::Load(uint32_t offset) const {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(bar_ + offset), __ATOMIC_ACQUIRE);
}

void Controller::Store(uint32_t offset, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(bar_ + offset), value, __ATOMIC_RELEASE);
}

uint32_t* Controller::Doorbell(uint16_t qid, bool completion) {
  uint32_t offset = nvme::kDoorbellBase + (2u * qid + (completion ? 1u : 0u)) * stride_;
  return reinterpret_cast<uint32_t*>(bar_ + offset);
}

uint32_t Controller::ReadRegister32(uint32_t offset) {
  if (offset >= kBar0Bytes || (offset & 3) || removal_requested_.load()) return 0xFFFFFFFF;
  return Load(offset);
}

void Controller::WriteRegister32(uint32_t offset, uint32_t value) {
  if (offset >= kBar0Bytes || (offset & 3) || removal_requested_.load()) return;
  switch (offset) {
    case nvme::kRegIntms:
    case nvme::kRegIntmc: {
      std::lock_guard<std::mutex> lock(register_mu_);
      uint32_t mask = Load(nvme::kRegIntms);
      mask = offset == nvme::kRegIntms ? (mask | value) : (mask & ~value);
      Store(nvme::kRegIntms, mask);
      Store(nvme::kRegIntmc, mask);
      return;
    }
    case nvme::kRegCc:
    case nvme::kRegAqa:
    case nvme::kRegAsq:
    case nvme::kRegAsq + 4:
    case nvme::kRegAcq:
    case nvme::kRegAcq + 4:
      break;
    default: {
      bool doorbell = offset >= nvme::kDoorbellBase && offset < kMsixTableOffset;
      bool msix = offset >= kMsixTableOffset && offset < kMsixTableOffset + kMsixVectors * 16;
      if (!doorbell && !msix) return;  // read-only or reserved
    }
  }
  Store(offset, value);
  NotifyStore(offset);
}

void Controller::NotifyStore(uint32_t offset) {
  bool doorbell = offset >= nvme::kDoorbellBase && offset < kMsixTableOffset;
  bool completion_head = doorbell && (offset - nvme::kDoorbellBase) / stride_ % 2 == 1;
  // A head only makes room. Either this sees the flag the thread set before
  // its last look at the doorbells, or that look sees the new head (the fence
  // in Notify pairs with the one in Sleep).
  if (completion_head) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!awaiting_room_.load(std::memory_order_relaxed)) return;
  }
  Notify();
}

void Controller::Notify() {
  // Only a sleeping thread needs a wake-up; a busy one sees the store in its
  // next pass. The fence pairs with the one in Sleep: either this sees the
  // thread asleep, or the thread's last look at BAR0 sees the store.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed)) {
    wake_seq_.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake_seq_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
  }
}

bool Controller::Sleep(std::chrono::microseconds timeout, bool on_timer) {
  sleeping_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t seen = wake_seq_.load(std::memory_order_relaxed);
  bool was_awaiting = awaiting_room_.load(std::memory_order_relaxed);
  bool work = Pass();
  if (!work && !was_awaiting && awaiting_room_.load(std::memory_order_relaxed)) {
    // The queue filled after the fence: a head stored since may have found
    // the flag clear, so the doorbells are read once more.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    work = Pass();
  }
  if (!work) {
    // A Notify after `seen` was read changes the word, so the wait returns
    // at once. A wake-up of the watcher leaves the word as it was: the loop
    // just looks at BAR0 again.
    const volatile void* word = &wake_seq_;
    if (on_timer)
      sim::WaitPrivateWord(word, seen, timeout);
    else
      sim::WatchedWait(word, seen, sim::FutexScope::kPrivate, timeout);
  }
  sleeping_.store(false, std::memory_order_relaxed);
  return work;
}

void Controller::Run() {
  auto last_work = Clock::now();
  uint32_t empty_polls = 0;  // since the last work
  std::chrono::microseconds poll = kShortestPoll;
  while (!stop_.load(std::memory_order_acquire)) {
    if (removal_requested_.load()) {
      for (uint32_t at = 0; at < kBar0Bytes; at += 4) Store(at, 0xFFFFFFFF);
      removed_.store(true, std::memory_order_release);
      return;
    }
    if (Pass()) {
      empty_polls = 0;
      poll = kShortestPoll;
      continue;
    }
    if (empty_polls++ == 0) last_work = Clock::now();
    if (empty_polls % kPollsPerClockRead != 0 || Clock::now() - last_work < kSpin) {
      CpuRelax();
      continue;
    }
    if (Sleep(poll, poll == kCoalescingPoll)) {
      empty_polls = 0;
      poll = kShortestPoll;
    } else if (coalescing_) {
      poll = kCoalescingPoll;  // an interrupt is due within the coalescing time
    } else {
      poll = std::min<std::chrono::microseconds>(poll * 2, kLongestPoll);
    }
  }
}

bool Controller::Pass() {
  CheckConfiguration();
  if (!ready_ || shut_down_) return false;
  if (hang_requested_.load(std::memory_order_relaxed)) hung_ = true;
  if (hung_) return false;
  TakeNewMachineFaults();
  full_in_pass_ = false;
  bool work = ServeQueue(sqs_[0], kAdminBudget);
  for (size_t i = 0; i < io_sq_ids_.size(); ++i) {
    work = ServeQueue(sqs_[io_sq_ids_[i]], kIoBudget) || work;
  }
  // Stored only when it changes: the doorbells' writers read its line with
  // every head they store, and a store of the same value would take the line
  // from them with every pass.
  if (awaiting_room_.load(std::memory_order_relaxed) != full_in_pass_)
    awaiting_room_.store(full_in_pass_, std::memory_order_relaxed);
  RaiseInterrupts();
  return work;
}

void Controller::CheckConfiguration() {
  uint32_t cc = Load(nvme::kRegCc);
  if (cc == last_cc_) return;
  uint32_t was = last_cc_;
  last_cc_ = cc;
  bool enabled = cc & nvme::kCcEnable;
  if ((was & nvme::kCcEnable) && !enabled) {
    Reset();
    return;
  }
  if (!(was & nvme::kCcEnable) && enabled) Enable(cc);
  uint32_t shn = (cc >> nvme::kCcShnShift) & 3;
  if (enabled && ready_ && shn != 0 && !shut_down_) Shutdown();
}

void Controller::Fatal() {
  ready_ = false;
  Store(nvme::kRegCsts, Load(nvme::kRegCsts) | nvme::kCstsFatal);
}

void Controller::Enable(uint32_t cc) {
  uint32_t css = (cc >> 4) & 0x7, mps = (cc >> 7) & 0xF, ams = (cc >> 11) & 0x7;
  uint32_t aqa = Load(nvme::kRegAqa);
  uint32_t sq_size = (aqa & 0xFFF) + 1, cq_size = ((aqa >> 16) & 0xFFF) + 1;
  uint64_t asq = Load(nvme::kRegAsq) | uint64_t{Load(nvme::kRegAsq + 4)} << 32;
  uint64_t acq = Load(nvme::kRegAcq) | uint64_t{Load(nvme::kRegAcq + 4)} << 32;
  // Only the NVM command set, 4 KiB pages and round-robin arbitration exist.
  if (css != 0 || mps != 0 || ams != 0 || sq_size < 2 || cq_size < 2 || asq == 0 || acq == 0 ||
      (asq & 0xFFF) || (acq & 0xFFF)) {
    Fatal();
    return;
  }
  const uint8_t* sq_ring = dma_.Translate(asq, sq_size * 64ull);
  uint8_t* cq_ring = dma_.Translate(acq, cq_size * 16ull);
  if (sq_ring == nullptr || cq_ring == nullptr) {
    Fatal();
    return;
  }
  sqs_[0] = {0, 0, sq_size, asq, sq_ring, 0, Doorbell(0, false)};
  CompletionQueue& cq = cqs_[0];
  cq = {};
  cq.size = cq_size;
  cq.base = acq;
  cq.ring = cq_ring;
  cq.head_doorbell = Doorbell(0, true);
  cq.interrupts = true;
  cq.sq_users = 1;
  TakeMachineFaults();
  ready_ = true;
  Store(nvme::kRegCsts, nvme::kCstsReady);
}

void Controller::Reset() {
  ready_ = false;
  shut_down_ = false;
  hung_ = false;
  hang_requested_.store(false);
  for (auto& sq : sqs_) sq = {};
  for (auto& cq : cqs_) cq = {};
  io_sq_ids_.clear();
  io_queues_created_ = false;
  held_events_.clear();
  pending_aborts_.clear();
  features_.Reset();
  for (uint32_t at = nvme::kDoorbellBase; at < kMsixTableOffset; at += 4) Store(at, 0);
  Store(nvme::kRegCsts, 0);
}

void Controller::Shutdown() {
  uint32_t ready = nvme::kCstsReady;
  Store(nvme::kRegCsts, ready | 1u << nvme::kCstsShstShift);
  store_.Flush();
  shut_down_ = true;
  Store(nvme::kRegCsts, ready | nvme::kShstComplete << nvme::kCstsShstShift);
}

bool Controller::HasRoom(CompletionQueue& cq) {
  uint32_t next = cq.tail + 1 == cq.size ? 0 : cq.tail + 1;
  // The host's head is read again only when the last one seen leaves no room.
  if (next != cq.known_head) return true;
  uint32_t head = __atomic_load_n(cq.head_doorbell, __ATOMIC_ACQUIRE);
  // A head beyond the queue is a host error; the queue stalls until fixed.
  if (head >= cq.size) return false;
  cq.known_head = head;
  return next != head;
}

bool Controller::ServeQueue(SubmissionQueue& sq, int budget) {
  uint32_t tail = __atomic_load_n(sq.tail_doorbell, __ATOMIC_ACQUIRE);
  if (tail == sq.head || tail >= sq.size) return false;
  CompletionQueue& cq = cqs_[sq.cq_id];
  int done = 0;
  while (sq.head != tail && done < budget && HasRoom(cq)) {
    nvme::SubmissionEntry cmd;
    std::memcpy(&cmd, sq.ring + sq.head * sizeof cmd, sizeof cmd);
    sq.head = (sq.head + 1) % sq.size;
    ++done;
    bool admin = sq.id == 0;
    Completion c;
    uint16_t fault;
    if (!pending_aborts_.empty() && AbortPending(sq.id, cmd.cid)) {
      c.status = nvme::kAbortRequested;
    } else if (faults_armed_.load(std::memory_order_relaxed) &&
               TakeFault(admin, cmd.opcode, &fault)) {
      c.status = fault;
    } else {
      c = admin ? ExecuteAdmin(cmd) : ExecuteIo(cmd);
      if (c.status == kNoCompletion) continue;
    }
    if (c.status != nvme::kSuccess) {
      uint64_t lba = cmd.cdw10 | uint64_t{cmd.cdw11} << 32;
      health_.RecordError(sq.id, cmd.cid, c.status, admin ? 0 : lba, cmd.nsid);
    }
    Post(cq, sq, cmd.cid, c);
  }
  if (sq.head != tail && done < budget) full_in_pass_ = true;
  return done > 0;
}

void Controller::Post(CompletionQueue& cq, const SubmissionQueue& sq, uint16_t cid,
                      const Completion& c) {
  uint8_t* entry = cq.ring + cq.tail * sizeof(nvme::CompletionEntry);
  uint32_t head[3] = {c.dw0, 0, sq.head | uint32_t{sq.id} << 16};
  std::memcpy(entry, head, sizeof head);
  // The dword with the phase tag goes last, so a host that sees the new
  // phase sees the whole entry.
  uint32_t status = static_cast<uint32_t>(c.status) << 1 | cq.phase;
  __atomic_store_n(reinterpret_cast<uint32_t*>(entry + 12), cid | status << 16, __ATOMIC_RELEASE);
  if (++cq.tail == cq.size) {
    cq.tail = 0;
    cq.phase ^= 1;
  }
  if (cq.unsignalled++ == 0) {
    cq.first_unsignalled_entry = entry;
    if (cq.interrupts) cq.first_unsignalled = Clock::now();
  }
  // Only the controller's thread counts: a locked add would hold it until
  // the entry's line came back from the host polling it.
  completed_.store(completed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool Controller::Coalesce(const CompletionQueue& cq) const {
  // The admin queue's vector and vectors with coalescing disabled signal at
  // once; others wait for the aggregation threshold (entries, zero based) or
  // time (100 us units), whichever comes first.
  if (cq.vector == 0 || features_.CoalescingDisabled(cq.vector)) return false;
  uint32_t setting = features_.Current(nvme::kFeatInterruptCoalescing);
  uint32_t threshold = (setting & 0xFF) + 1, time = setting >> 8 & 0xFF;
  if (setting == 0 || cq.unsignalled >= threshold) return false;
  return Clock::now() - cq.first_unsignalled < std::chrono::microseconds(100 * time);
}

void Controller::RaiseInterrupts() {
  coalescing_ = false;
  auto raise = [this](CompletionQueue& cq) {
    if (cq.unsignalled == 0) return;
    if (!cq.interrupts) {
      // A poller that had caught up may sleep on the first new entry.
      WakePolledWord(cq.first_unsignalled_entry + 12);
      cq.unsignalled = 0;
      return;
    }
    if (Coalesce(cq)) {
      coalescing_ = true;
      return;
    }
    cq.unsignalled = 0;
    Deliver(cq.vector);
  };
  raise(cqs_[0]);
  for (uint16_t id : io_sq_ids_) raise(cqs_[sqs_[id].cq_id]);
  if (!any_msix_pending_) return;
  any_msix_pending_ = false;
  for (uint16_t v = 0; v < kMsixVectors; ++v) {
    if (msix_pending_[v]) {
      msix_pending_[v] = false;
      Store(kMsixPbaOffset + v / 32 * 4, Load(kMsixPbaOffset + v / 32 * 4) & ~(1u << v % 32));
      Deliver(v);
    }
  }
}

void Controller::Deliver(uint16_t vector) {
  uint32_t control = Load(kMsixTableOffset + vector * kMsixEntryBytes + 12);
  if (control & 1) {
    // Masked: remembered in the pending bits and sent once unmasked.
    msix_pending_[vector] = true;
    any_msix_pending_ = true;
    uint32_t pba = kMsixPbaOffset + vector / 32 * 4;
    Store(pba, Load(pba) | 1u << vector % 32);
    return;
  }
  routine_calls_.fetch_add(1);
  if (NvmeSsd::InterruptRoutine* r = routine_.load()) (*r)(vector);
  routine_calls_.fetch_sub(1);
}

void Controller::ConnectInterrupts(NvmeSsd::InterruptRoutine routine) {
  Retire(routine_.exchange(new NvmeSsd::InterruptRoutine(std::move(routine))));
}

void Controller::DisconnectInterrupts() {
  Retire(routine_.exchange(nullptr));
}

void Controller::Retire(NvmeSsd::InterruptRoutine* old) {
  if (old == nullptr) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Called from the routine itself: it may still be running.
    std::lock_guard<std::mutex> lock(retired_mu_);
    retired_routines_.push_back(old);
    return;
  }
  while (routine_calls_.load() != 0) std::this_thread::yield();
  delete old;
}

void Controller::SetSecurityHandler(std::shared_ptr<SecurityHandler> handler) {
  std::lock_guard<std::mutex> lock(security_mu_);
  security_ = std::move(handler);
}

void Controller::InjectFault(const NvmeCommandFault& fault) {
  std::lock_guard<std::mutex> lock(faults_mu_);
  faults_.push_back(fault);
  faults_armed_.store(true);
}

void Controller::ClearFaults() {
  std::lock_guard<std::mutex> lock(faults_mu_);
  faults_.clear();
  faults_armed_.store(false);
}

bool Controller::TakeFault(bool admin, uint8_t opcode, uint16_t* status) {
  std::lock_guard<std::mutex> lock(faults_mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->admin != admin || (it->opcode && *it->opcode != opcode)) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    *status = it->status;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    faults_armed_.store(!faults_.empty());
    return true;
  }
  return false;
}

void Controller::TakeMachineFaults() {
  if (machine_ == nullptr || config_.instance_id.empty()) return;
  const std::vector<std::string> targets = {config_.instance_id, NvmeSubsystemNqn(config_)};
  auto ours = [&](const Fault& f) {
    bool nvme_api = f.api == "NvmeAdminCommand" || f.api == "NvmeIoCommand" || f.api == "NvmeHang";
    return nvme_api && FaultMatches(f, f.api, targets, f.control_code);
  };
  auto state = machine_->State();
  auto it = state->find("faults");
  if (it == state->end()) return;
  bool any = false;
  for (const auto& f : *it) any = any || ours(f.get<Fault>());
  if (!any) return;
  std::vector<Fault> taken;
  machine_->Update([&](nlohmann::json& doc) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& f : doc["faults"]) {
      Fault fault = f.get<Fault>();
      if (ours(fault)) {
        taken.push_back(fault);
      } else {
        kept.push_back(f);
      }
    }
    doc["faults"] = kept;
    return !taken.empty();
  });
  for (const Fault& f : taken) {
    if (f.api == "NvmeHang") {
      hung_ = true;
      continue;
    }
    NvmeCommandFault fault;
    fault.admin = f.api == "NvmeAdminCommand";
    if (f.control_code) fault.opcode = static_cast<uint8_t>(*f.control_code);
    fault.status = static_cast<uint16_t>(f.error);
    fault.skip = f.skip;
    fault.count = f.count;
    InjectFault(fault);
  }
}

void Controller::TakeNewMachineFaults() {
  // A fault armed in machine.json while the drive runs applies from its next
  // command; one look at the shared write count tells whether anything new
  // may have been armed.
  if (machine_ == nullptr) return;
  std::optional<uint64_t> writes = machine_->StateWriteCount();
  if (!writes || (*writes & 1) != 0 || writes == faults_seen_at_) return;
  faults_seen_at_ = writes;
  TakeMachineFaults();
}

void Controller::SurpriseRemove() {
  removal_requested_.store(true);
  Notify();
  // From the interrupt routine the thread finishes the removal after it.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  while (!removed_.load(std::memory_order_acquire)) std::this_thread::yield();
}

}  // namespace sim

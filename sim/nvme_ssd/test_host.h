// A tiny NVMe host for driving the SSD model directly: flat DMA memory, the
// enable handshake, queue pairs, submission and polled completion. For the
// model's tests and benchmark; header-only.

#ifndef TOLVA_SIM_NVME_SSD_TEST_HOST_H_
#define TOLVA_SIM_NVME_SSD_TEST_HOST_H_

#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "sim/nvme_ssd/dma_space.h"
#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/nvme_ssd/nvme_ssd.h"

namespace sim {

// Host memory at bus addresses from kBase on, handed out page-aligned.
class FlatDma : public DmaSpace {
 public:
  static constexpr uint64_t kBase = uint64_t{1} << 32;

  explicit FlatDma(uint64_t bytes) : bytes_(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    mem_ = static_cast<uint8_t*>(p);
  }
  ~FlatDma() override { ::munmap(mem_, bytes_); }
  FlatDma(const FlatDma&) = delete;
  FlatDma& operator=(const FlatDma&) = delete;

  uint8_t* Translate(uint64_t address, uint64_t bytes) override {
    if (address < kBase || address - kBase > bytes_ || bytes > bytes_ - (address - kBase))
      return nullptr;
    return mem_ + (address - kBase);
  }
  // Zeroed memory of `bytes`, starting on a page.
  uint64_t Allocate(uint64_t bytes) {
    uint64_t at = (next_ + 4095) & ~uint64_t{4095};
    if (at + bytes > bytes_) throw std::runtime_error("FlatDma exhausted");
    next_ = at + bytes;
    std::memset(mem_ + at, 0, bytes);
    return kBase + at;
  }
  uint8_t* Host(uint64_t address) { return mem_ + (address - kBase); }

 private:
  uint64_t bytes_;
  uint8_t* mem_ = nullptr;
  uint64_t next_ = 0;
};

class TestHost {
 public:
  struct Queue {
    uint16_t id = 0;
    uint32_t depth = 0;
    uint64_t sq = 0, cq = 0;  // bus addresses of the rings
    uint32_t tail = 0, head = 0;
    uint16_t phase = 1;
    uint16_t next_cid = 0;
  };

  TestHost(NvmeSsd& ssd, FlatDma& dma, uint32_t admin_depth = 32) : ssd_(ssd), dma_(dma) {
    admin_ = MakeQueue(0, admin_depth);
  }

  uint32_t Reg(uint32_t offset) { return ssd_.ReadRegister32(offset); }
  uint32_t Stride() { return 4u << (ssd_.ReadRegister64(nvme::kRegCap) >> 32 & 0xF); }

  // Waits until `done` holds, up to `timeout`.
  template <typename Pred>
  static bool WaitFor(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Programs the admin queue and enables the controller with `cc`; true when
  // CSTS.RDY came up.
  bool Enable(uint32_t cc = 0x00460001) {
    admin_.tail = admin_.head = 0;
    admin_.phase = 1;
    std::memset(dma_.Host(admin_.cq), 0, admin_.depth * 16);
    uint32_t n = admin_.depth - 1;
    ssd_.WriteRegister32(nvme::kRegAqa, n | n << 16);
    ssd_.WriteRegister64(nvme::kRegAsq, admin_.sq);
    ssd_.WriteRegister64(nvme::kRegAcq, admin_.cq);
    ssd_.WriteRegister32(nvme::kRegCc, cc);
    return WaitFor([&] { return Reg(nvme::kRegCsts) & (nvme::kCstsReady | nvme::kCstsFatal); }) &&
           (Reg(nvme::kRegCsts) & nvme::kCstsReady);
  }
  bool Disable() {
    ssd_.WriteRegister32(nvme::kRegCc, Reg(nvme::kRegCc) & ~nvme::kCcEnable);
    return WaitFor([&] { return !(Reg(nvme::kRegCsts) & (nvme::kCstsReady | nvme::kCstsFatal)); });
  }

  Queue& admin() { return admin_; }

  // Places `cmd` in the queue (its command id assigned) without ringing.
  uint16_t Push(Queue& q, nvme::SubmissionEntry cmd) {
    cmd.cid = q.next_cid++;
    std::memcpy(dma_.Host(q.sq) + q.tail * 64, &cmd, 64);
    q.tail = (q.tail + 1) % q.depth;
    return cmd.cid;
  }
  void Ring(Queue& q) { ssd_.WriteRegister32(Doorbell(q.id, false), q.tail); }

  // The next completion of the queue, or none within `timeout`; writes the
  // completion-head doorbell.
  std::optional<nvme::CompletionEntry> Reap(
      Queue& q, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    uint8_t* entry = dma_.Host(q.cq) + q.head * 16;
    auto phase = [&] {
      return __atomic_load_n(reinterpret_cast<uint32_t*>(entry + 12), __ATOMIC_ACQUIRE) >> 16 & 1;
    };
    if (!WaitFor([&] { return phase() == q.phase; }, timeout)) return std::nullopt;
    nvme::CompletionEntry c;
    std::memcpy(&c, entry, 16);
    if (++q.head == q.depth) {
      q.head = 0;
      q.phase ^= 1;
    }
    ssd_.WriteRegister32(Doorbell(q.id, true), q.head);
    return c;
  }

  std::optional<nvme::CompletionEntry> Run(
      Queue& q, const nvme::SubmissionEntry& cmd,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Push(q, cmd);
    Ring(q);
    return Reap(q, timeout);
  }
  // The status field of a command run to completion; 0xFFFF when none came.
  uint16_t Status(Queue& q, const nvme::SubmissionEntry& cmd) {
    auto c = Run(q, cmd);
    return c ? static_cast<uint16_t>(c->status >> 1) : 0xFFFF;
  }
  uint16_t Admin(const nvme::SubmissionEntry& cmd) { return Status(admin_, cmd); }

  // Creates I/O queue pair `id` (completion queue first) on the controller.
  std::optional<Queue> CreateQueuePair(uint16_t id, uint32_t depth, uint16_t vector = 0,
                                       bool interrupts = false) {
    Queue q = MakeQueue(id, depth);
    nvme::SubmissionEntry cq{};
    cq.opcode = nvme::kAdminCreateCq;
    cq.prp1 = q.cq;
    cq.cdw10 = id | (depth - 1) << 16;
    cq.cdw11 = 1 | (interrupts ? 2u : 0u) | uint32_t{vector} << 16;
    if (Admin(cq) != nvme::kSuccess) return std::nullopt;
    nvme::SubmissionEntry sq{};
    sq.opcode = nvme::kAdminCreateSq;
    sq.prp1 = q.sq;
    sq.cdw10 = id | (depth - 1) << 16;
    sq.cdw11 = 1 | uint32_t{id} << 16;
    if (Admin(sq) != nvme::kSuccess) return std::nullopt;
    return q;
  }

  uint32_t Doorbell(uint16_t qid, bool completion) {
    return nvme::kDoorbellBase + (2u * qid + (completion ? 1 : 0)) * Stride();
  }

 private:
  Queue MakeQueue(uint16_t id, uint32_t depth) {
    Queue q;
    q.id = id;
    q.depth = depth;
    q.sq = dma_.Allocate(depth * 64ull);
    q.cq = dma_.Allocate(depth * 16ull);
    return q;
  }

  NvmeSsd& ssd_;
  FlatDma& dma_;
  Queue admin_;
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_TEST_HOST_H_

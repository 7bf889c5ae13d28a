// The controller behind NvmeSsd: register file, enable/reset/shutdown state
// machine, queues and the thread that executes commands. Everything below
// except the marked members belongs to the controller thread, so the command
// path needs no lock.

#ifndef TOLVA_SIM_NVME_SSD_CONTROLLER_H_
#define TOLVA_SIM_NVME_SSD_CONTROLLER_H_

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/nvme_ssd/backing_store.h"
#include "sim/nvme_ssd/feature_set.h"
#include "sim/nvme_ssd/health_log.h"
#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/nvme_ssd/nvme_ssd.h"

namespace sim {

class Machine;

struct SubmissionQueue {
  uint16_t id = 0;
  uint16_t cq_id = 0;
  uint32_t size = 0;
  uint64_t base = 0;
  const uint8_t* ring = nullptr;
  uint32_t head = 0;
  uint32_t* tail_doorbell = nullptr;
};

struct CompletionQueue {
  uint16_t id = 0;
  uint32_t size = 0;
  uint64_t base = 0;
  uint8_t* ring = nullptr;
  uint32_t tail = 0;
  uint32_t known_head = 0;  // the host's head as last read
  uint16_t phase = 1;
  uint32_t* head_doorbell = nullptr;
  bool interrupts = false;
  uint16_t vector = 0;
  uint16_t sq_users = 0;     // submission queues that complete here
  uint32_t unsignalled = 0;  // completions posted since the last interrupt
  std::chrono::steady_clock::time_point first_unsignalled;
  const uint8_t* first_unsignalled_entry = nullptr;
};

// What one command ends with; kNoCompletion for a command the controller
// holds (an Asynchronous Event Request).
inline constexpr uint16_t kNoCompletion = 0xFFFF;
struct Completion {
  uint16_t status = nvme::kSuccess;
  uint32_t dw0 = 0;
};

class Controller {
 public:
  Controller(const NvmeSsdConfig& config, DmaSpace& dma, Machine* machine);
  ~Controller();

  const NvmeSsdConfig& config() const { return config_; }
  uint8_t* bar0() { return bar_; }
  int bar0_fd() const { return bar_fd_; }

  uint32_t ReadRegister32(uint32_t offset);
  void WriteRegister32(uint32_t offset, uint32_t value);
  void Notify();
  // Notify after a plain store to the register at `offset`: a completion
  // queue's head doorbell wakes the thread only while it waits for room.
  void NotifyStore(uint32_t offset);

  void ConnectInterrupts(NvmeSsd::InterruptRoutine routine);
  void DisconnectInterrupts();
  void SetSecurityHandler(std::shared_ptr<SecurityHandler> handler);
  void InjectFault(const NvmeCommandFault& fault);
  void ClearFaults();
  void Hang() {
    hang_requested_.store(true);
    Notify();
  }
  void SurpriseRemove();
  bool removed() const { return removed_.load(std::memory_order_acquire); }
  uint64_t completed_commands() const { return completed_.load(std::memory_order_relaxed); }

 private:
  // Thread and state machine (controller.cc).
  void Run();
  bool Pass();
  // Sleeps up to `timeout` unless a last pass finds work (then true); the
  // bound is kept by a timer of the sleep when `on_timer`, else by the sleep
  // watcher, more coarsely.
  bool Sleep(std::chrono::microseconds timeout, bool on_timer);
  void CheckConfiguration();
  void Enable(uint32_t cc);
  void Reset();
  void Shutdown();
  void Fatal();
  uint32_t Load(uint32_t offset) const;
  void Store(uint32_t offset, uint32_t value);
  uint32_t* Doorbell(uint16_t qid, bool completion);
  bool ServeQueue(SubmissionQueue& sq, int budget);
  void Post(CompletionQueue& cq, const SubmissionQueue& sq, uint16_t cid, const Completion& c);
  bool HasRoom(CompletionQueue& cq);
  void RaiseInterrupts();
  bool Coalesce(const CompletionQueue& cq) const;
  void Deliver(uint16_t vector);
  void Retire(NvmeSsd::InterruptRoutine* old);
  bool TakeFault(bool admin, uint8_t opcode, uint16_t* status);
  void TakeMachineFaults();
  void TakeNewMachineFaults();

  // Commands (admin_commands.cc, io_commands.cc).
  Completion ExecuteAdmin(const nvme::SubmissionEntry& cmd);
  Completion ExecuteIo(const nvme::SubmissionEntry& cmd);
  Completion Identify(const nvme::SubmissionEntry& cmd);
  Completion GetLogPage(const nvme::SubmissionEntry& cmd);
  Completion SetFeatures(const nvme::SubmissionEntry& cmd);
  Completion GetFeatures(const nvme::SubmissionEntry& cmd);
  Completion CreateCompletionQueue(const nvme::SubmissionEntry& cmd);
  Completion CreateSubmissionQueue(const nvme::SubmissionEntry& cmd);
  Completion DeleteCompletionQueue(const nvme::SubmissionEntry& cmd);
  Completion DeleteSubmissionQueue(const nvme::SubmissionEntry& cmd);
  Completion Abort(const nvme::SubmissionEntry& cmd);
  Completion Security(const nvme::SubmissionEntry& cmd, bool send);
  Completion ReadWrite(const nvme::SubmissionEntry& cmd, bool write);
  // A locked self-encrypting drive refuses the namespace's data.
  bool SecurityDenies(bool write);
  Completion Flush(const nvme::SubmissionEntry& cmd);
  Completion DatasetManagement(const nvme::SubmissionEntry& cmd);
  // Moves data between a buffer and the command's PRP-described memory; a
  // copy to the host fills `total` bytes there, zeros after the `bytes` given.
  uint16_t CopyToHost(const nvme::SubmissionEntry& cmd, const void* data, uint64_t bytes,
                      uint64_t total);
  uint16_t CopyFromHost(const nvme::SubmissionEntry& cmd, void* data, uint64_t bytes);
  uint64_t MaxTransferBytes() const;
  bool AbortPending(uint16_t sq_id, uint16_t cid);

  const NvmeSsdConfig config_;
  DmaSpace& dma_;
  Machine* const machine_;
  int bar_fd_ = -1;
  uint8_t* bar_ = nullptr;
  uint32_t stride_;
  BackingStore store_;

  // Controller thread state.
  uint32_t last_cc_ = 0;
  bool ready_ = false;
  bool hung_ = false;
  bool shut_down_ = false;
  std::vector<SubmissionQueue> sqs_;  // by queue id; size 0 when absent
  std::vector<CompletionQueue> cqs_;
  std::vector<uint16_t> io_sq_ids_;  // live I/O submission queues, in creation order
  bool io_queues_created_ = false;
  FeatureSet features_;
  HealthLog health_;
  std::vector<uint16_t> held_events_;  // command ids of Asynchronous Event Requests
  struct PendingAbort {
    uint16_t sq_id;
    uint16_t cid;
  };
  std::vector<PendingAbort> pending_aborts_;
  std::vector<iovec> segments_;   // scratch for PRP resolution
  std::vector<uint8_t> scratch_;  // scratch for admin data
  std::vector<bool> msix_pending_;
  bool any_msix_pending_ = false;
  bool coalescing_ = false;    // an interrupt waits for its coalescing time
  bool full_in_pass_ = false;  // this pass left commands for want of room

  // Shared with other threads. What the doorbells' writers read with every
  // store has a line of its own, apart from the thread's own state and from
  // the count it moves with every command.
  alignas(64) std::atomic<uint32_t> wake_seq_{0};
  std::atomic<bool> sleeping_{false};
  // The last pass left commands behind a full completion queue, so that a
  // store of a completion head gives it work.
  std::atomic<bool> awaiting_room_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_requested_{false};
  std::atomic<bool> removal_requested_{false};
  std::atomic<bool> removed_{false};
  alignas(64) std::atomic<uint64_t> completed_{0};
  std::atomic<NvmeSsd::InterruptRoutine*> routine_{nullptr};
  std::atomic<int> routine_calls_{0};
  std::mutex retired_mu_;  // guards retired_routines_
  std::vector<NvmeSsd::InterruptRoutine*> retired_routines_;
  std::atomic<bool> faults_armed_{false};
  std::mutex faults_mu_;  // guards faults_ (taken only while faults are armed)
  std::vector<NvmeCommandFault> faults_;
  std::optional<uint64_t> faults_seen_at_;  // machine write count of the last look (thread only)
  std::mutex security_mu_;                  // guards security_ (security commands only)
  std::shared_ptr<SecurityHandler> security_;
  std::mutex register_mu_;  // serialises INTMS/INTMC read-modify-writes
  std::thread thread_;
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_CONTROLLER_H_

// The host end of a drive group's virtual NVMe queues: the path by which a
// virtual drive's disk hands NVMe commands to the RAID kernels.
//
// Group g has virtual queues 1..128 in the kernel library's buffers
// (submission 64 KiB = 1024 entries of 64 bytes, completion 16 KiB = 1024
// entries of 16 bytes) and one doorbell page in which queue q's submission
// tail sits at byte 8q and its completion head at 8q + 4. Each calling
// thread uses a queue of its own, the next in turn (1, 10, 19 and on, nine
// apart modulo 128: every queue once before any again). A command takes a
// free command id of its queue (at most 1023 in flight, so the submission
// ring never overruns), its entry goes in at the tail, the tail doorbell
// moves, and the caller polls the completion ring, whose entries carry a
// phase tag that flips on every pass. Whoever polls reaps every new entry
// and hands each to its waiter.
//
// Commands as the kernels read them: namespace n (1 to 8) is virtual drive
// n - 1 of the group; the LBA counts the drive's 4096-byte blocks; PRP
// entries are physical addresses of pages of the kernel library's DMA pools;
// one command carries at most 512 blocks. The kernels find each namespace's
// extent in the group in the namespace table that the controller keeps in
// the group's doorbell page, behind the doorbells: entry n - 1 at byte
// 2048 + 16 (n - 1) holds {u64 first group block, u64 block count}, and a
// count of 0 is no namespace. The controller writes the entry when the drive
// is created or resumed (the engine clears the page when it sets the group's
// queues up) and clears it when the drive is destroyed.
//
// A group reset (the engine clears the group's queues before it launches the
// kernels for a newly active group) loses what the old rings held: commands
// in flight then are submitted again once the group is resumed. A command
// that sees no completion within its time-out fails; its id and its buffers
// stay reserved until the completion arrives or the group is reset, so a
// late completion touches nothing that was handed out again.

#ifndef TOLVA_SIM_VNVME_VD_QUEUE_H_
#define TOLVA_SIM_VNVME_VD_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/vnvme/vd_pool_pages.h"

namespace vnvme {

constexpr uint32_t kQueueDepth = 1024;
constexpr uint32_t kVirtualQueueCount = 128;
constexpr uint32_t kNamespaces = 8;
constexpr uint32_t kNamespaceTable = 2048;  // byte offset in the doorbell page

struct CommandResult {
  bool timed_out = false;
  // The command timed out after it was submitted: its buffers now belong to
  // the queue, which runs its `release` once the device is done with them.
  bool abandoned = false;
  uint16_t status = 0;  // NVMe status field: SCT in bits 10:8, SC in bits 7:0
};

// Runs `entry` (its command id is filled in here) on the calling thread's
// virtual queue of `drive_group` and waits at most `timeout`. Unless the
// result says `abandoned`, the caller keeps the command's buffers; `release`
// frees them for an abandoned command.
CommandResult ExecuteCommand(uint32_t drive_group, sim::nvme::SubmissionEntry entry,
                             std::chrono::milliseconds timeout, std::function<void()> release);

// A command whose submitter polls for its end instead of sleeping on it:
// `done` runs on the submitting thread, from one of its later PollCommands,
// with what ExecuteCommand would have returned. With `abandoned` set the
// buffers are the queue's, which runs `release` once the device is done with
// them (or has already, when the controller went away). False, with nothing
// submitted and neither run, when the queue cannot take the command at once
// (no free id, the group reset, its namespace not published): the caller
// then waits as ExecuteCommand does.
using CommandDone = std::function<void(const CommandResult&)>;
bool SubmitPolledCommand(uint32_t drive_group, sim::nvme::SubmissionEntry entry,
                         std::chrono::milliseconds timeout, std::function<void()> release,
                         CommandDone done);
// Runs `done` of each polled command of the calling thread's queue of
// `drive_group` that has completed, timed out or lost its controller. With
// `wait`, when none has, first sleeps up to that long for the queue's next
// completion.
void PollCommands(uint32_t drive_group, std::chrono::microseconds wait = {});

// Pages for a command on the calling thread's virtual queue of `drive_group`,
// and back once the device is done with them. The queue keeps what its
// commands give back (vd_pool_pages.h) and takes the rest from the pool;
// when the pool has too few, every queue's kept pages go back to it first.
// False, with nothing taken, when even that leaves too few.
bool TakeCommandPages(uint32_t drive_group, uint32_t count, PoolPage* pages);
void GiveCommandPages(uint32_t drive_group, uint32_t count, const PoolPage* pages);

// The group's rings were cleared: forget their positions; commands in flight
// wait for ResumeGroupQueues and are then submitted again.
void ResetGroupQueues(uint32_t drive_group);
void ResumeGroupQueues(uint32_t drive_group);
// Writes (blocks > 0) or clears the namespace entry of virtual drive `vd`.
void PublishNamespace(uint32_t drive_group, uint32_t vd, uint64_t first_block, uint64_t blocks);

// The controller goes away: every command still waiting fails, and the
// buffers of timed-out commands are freed while the pools still exist.
void CloseAllQueues();
// A controller registers: the queues start afresh over the library's buffers.
void OpenAllQueues();

// A completion may be waiting (the poll routine of the kernel library).
void WakeGroupQueues(uint32_t drive_group);

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_VD_QUEUE_H_

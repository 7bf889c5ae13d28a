// Commands on the members' GPU queues. Each serving block of the primary grid
// owns one GPU queue id on every drive, so a queue has one submitter and its
// state needs no lock; the SSD is the other side, met through the queue
// memory and the doorbells (release stores, acquire loads).

#ifndef TOLVA_ENGINE_GPU_DEVICE_MEMBER_QUEUE_H_
#define TOLVA_ENGINE_GPU_DEVICE_MEMBER_QUEUE_H_

#include <cstddef>
#include <cstdint>

#include "engine/gpu/device/nvme_wire.h"

namespace tolva::device {

constexpr int kDriveSlots = 32;
constexpr int kDriveQueueRecords = 65;

// One command to one member; `status` is filled when its round ends.
struct MemberIo {
  int kernel_id = -1;
  uint32_t nsid = 0;
  uint8_t opcode = 0;
  uint8_t qlen_shift = 0;  // log2 of the queue depth
  uint64_t lba = 0;
  uint32_t lba_count = 0;  // 0 for a flush
  uint64_t prp1 = 0, prp2 = 0;
  uint32_t cdw10 = 0, cdw11 = 0;
  uint16_t status = 0;
};

// A round of commands on queue `qid` of their members, in flight beside the
// other rounds of the block that owns the queue id. A command goes out once
// its queue has room (never more outstanding than the queue holds); each
// completion is matched, by its member and command id, to the round it
// belongs to, whichever round reaps it.
constexpr int kMaxRoundIos = 96;
constexpr int kRoundsPerQueue = 16;  // in flight on one queue id at once
// Bytes of member_queue_state per drive queue: a cache line each.
constexpr size_t kMemberQueueStateBytes = 64;
struct MemberRound {
  MemberIo* ios = nullptr;
  int count = 0;
  int qid = 0;
  int unfinished = 0;
  uint32_t looks = 0;
  uint64_t deadline = 0;
  uint16_t cids[kMaxRoundIos];
  uint8_t phase[kMaxRoundIos];  // not sent, sent, done
};

// Starts `count` commands (at most kMaxRoundIos) on queue `qid`; `ios` and
// `round` stay in place until the round ends.
void StartRound(MemberRound* round, MemberIo* ios, int count, int qid);

// Sends what has room and takes the completions that arrived; true once
// every command of the round has its status. A command whose queue is not
// set up or that does not complete in time (shortened once the kernels are
// asked to end) gets kStatusInternalError.
bool RoundEnded(MemberRound* round);

// The words a block whose rounds on `qid` wait may sleep on (the entry each
// of their completion rings fills next) and their present values; at most
// `max`, their number returned.
int RoundWaitWords(int qid, uint64_t* addresses, uint32_t* values, int max);

// One round, waited for: heartbeats go on while it waits.
void RunMemberIos(MemberIo* ios, int count, int qid);

// Forgets every round of every queue (between launches, when nothing runs).
void ResetMemberRounds();

// At a launch: forgets the state of queue `qid` of drive `kernel_id` when
// its completion ring is fresh (all zero), as after the drive's queues were
// made anew, and writes the queue's tail and head into its doorbells.
void PrepareMemberQueue(int kernel_id, int qid);

// Keeps the calling block's heartbeat stamps fresh (gpu_queue).
void KeepAlive();
// True when the kernels are asked to end (gpu_queue).
bool EndRequested();

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_MEMBER_QUEUE_H_

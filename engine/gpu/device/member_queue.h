// Commands on the members' GPU queues. Each serving block of the primary grid
// owns one GPU queue id on every drive, so a queue has one submitter and its
// state needs no lock; the SSD is the other side, met through the queue
// memory and the doorbells (release stores, acquire loads).

#ifndef TOLVA_ENGINE_GPU_DEVICE_MEMBER_QUEUE_H_
#define TOLVA_ENGINE_GPU_DEVICE_MEMBER_QUEUE_H_

#include <cstdint>

#include "engine/gpu/device/nvme_wire.h"

namespace tolva::device {

constexpr int kDriveSlots = 32;
constexpr int kDriveQueueRecords = 65;

// One command to one member; `status` is filled by RunMemberIos.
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

// Submits every command on queue `qid` of its member, rings each doorbell
// once, and waits for all completions. A command whose queue is not set up,
// is full, or does not complete in time (shortened once the kernels are
// asked to end) gets kStatusInternalError. Heartbeats go on while it waits.
void RunMemberIos(MemberIo* ios, int count, int qid);

// Forgets the state of queue `qid` of drive `kernel_id` when its completion
// ring is fresh (all zero), as after the drive's queues were made anew.
void ResetMemberQueueIfFresh(int kernel_id, int qid);

// Keeps the calling block's heartbeat stamps fresh (gpu_queue).
void KeepAlive();
// True when the kernels are asked to end (gpu_queue).
bool EndRequested();

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_MEMBER_QUEUE_H_

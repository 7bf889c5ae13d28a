// The admin command set of the controller.

#include <algorithm>
#include <cstring>

#include "sim/nvme_ssd/controller.h"
#include "sim/nvme_ssd/prp.h"

namespace sim {
namespace {

using nvme::SubmissionEntry;

constexpr size_t kHeldEventsLimit = 4;       // identify AERL + 1
constexpr uint8_t kNoPowerStatesBeyond = 0;  // identify NPSS
// Security payloads are held in memory; a controller without a transfer
// limit still takes no more than this.
constexpr uint64_t kMostSecurityBytes = 1 << 20;

uint16_t QueueId(const SubmissionEntry& c) {
  return c.cdw10 & 0xFFFF;
}
// The field holds the size minus one: 0x001F0001 in cdw10 means queue 1 with 32 entries. The
// 32-bit result has room for 65536.
uint32_t QueueSize(const SubmissionEntry& c) {
  return (c.cdw10 >> 16) + 1;
}

}  // namespace

// The limit is a power of two in memory pages: mdts 5 allows 32 pages. Zero means no limit, so
// callers that allocate by length need a cap of their own.
uint64_t Controller::MaxTransferBytes() const {
  if (config_.mdts == 0) return UINT64_MAX;
  return kMemoryPageBytes << config_.mdts;
}

// Fills `total` bytes of host memory: first up to `bytes` bytes of `data`, then zeros. With 512
// bytes of data and a total of 4096, the last 3584 are cleared. If `data` is longer than the
// host's buffer, only the part that fits is copied. The segment list is a member reused by each
// copy, so its contents last only until the next one.
uint16_t Controller::CopyToHost(const SubmissionEntry& cmd, const void* data, uint64_t bytes,
                                uint64_t total) {
  if (cmd.flags >> 6) return nvme::kInvalidField;  // SGLs are not supported
  uint16_t status = ResolvePrps(dma_, cmd.prp1, cmd.prp2, total, &segments_);
  if (status != nvme::kSuccess) return status;
  const uint8_t* from = static_cast<const uint8_t*>(data);
  for (const iovec& s : segments_) {
    // Once the data has run out, n is 0 and the whole segment is zeroed.
    uint64_t n = std::min<uint64_t>(s.iov_len, bytes);
    std::memcpy(s.iov_base, from, n);
    std::memset(static_cast<uint8_t*>(s.iov_base) + n, 0, s.iov_len - n);
    from += n;
    bytes -= n;
  }
  return nvme::kSuccess;
}

// Segment lengths are not clipped here, so `data` must have room for everything the PRPs describe
// for `bytes`.
uint16_t Controller::CopyFromHost(const SubmissionEntry& cmd, void* data, uint64_t bytes) {
  if (cmd.flags >> 6) return nvme::kInvalidField;
  uint16_t status = ResolvePrps(dma_, cmd.prp1, cmd.prp2, bytes, &segments_);
  if (status != nvme::kSuccess) return status;
  uint8_t* to = static_cast<uint8_t*>(data);
  for (const iovec& s : segments_) {
    std::memcpy(to, s.iov_base, s.iov_len);
    to += s.iov_len;
  }
  return nvme::kSuccess;
}

// Runs one admin command and returns its completion for the caller to deal with. Handlers report
// errors as a status, and an opcode without a case ends as invalid.
Completion Controller::ExecuteAdmin(const SubmissionEntry& cmd) {
  switch (cmd.opcode) {
    case nvme::kAdminDeleteSq:
      return DeleteSubmissionQueue(cmd);
    case nvme::kAdminCreateSq:
      return CreateSubmissionQueue(cmd);
    case nvme::kAdminGetLogPage:
      return GetLogPage(cmd);
    case nvme::kAdminDeleteCq:
      return DeleteCompletionQueue(cmd);
    case nvme::kAdminCreateCq:
      return CreateCompletionQueue(cmd);
    case nvme::kAdminIdentify:
      return Identify(cmd);
    case nvme::kAdminAbort:
      return Abort(cmd);
    case nvme::kAdminSetFeatures:
      return SetFeatures(cmd);
    case nvme::kAdminGetFeatures:
      return GetFeatures(cmd);
    case nvme::kAdminAsyncEvent:
      // Held until an event occurs; this controller raises none.
      if (held_events_.size() >= kHeldEventsLimit) return {nvme::kAsyncEventLimitExceeded};
      // Only the command identifier is kept. The command stays open, and Abort finds it in this
      // list and completes it.
      held_events_.push_back(cmd.cid);
      return {kNoCompletion};
    case nvme::kAdminSecuritySend:
    case nvme::kAdminSecurityReceive:
      // Without the security option both opcodes fall out of the switch and look unimplemented.
      if (!config_.security) break;
      return Security(cmd, cmd.opcode == nvme::kAdminSecuritySend);
  }
  return {nvme::kInvalidOpcode};
}

// Builds the requested structure in a local page and copies all of it to the host. A bad selector
// or namespace returns before host memory is touched.
Completion Controller::Identify(const SubmissionEntry& cmd) {
  uint8_t cns = cmd.cdw10 & 0xFF;
  std::vector<uint8_t> page;
  switch (cns) {
    case nvme::kCnsNamespace:
      if (cmd.nsid == kBroadcastNsid) {
        // What every namespace has in common: formats, no size.
        page = NvmeIdentifyNamespace(config_);
        // The first three 8-byte fields are the namespace's size, capacity and use.
        std::memset(page.data(), 0, 24);
      } else if (cmd.nsid == kNamespaceId) {
        page = NvmeIdentifyNamespace(config_);
      } else {
        return {nvme::kInvalidNamespace};
      }
      break;
    case nvme::kCnsController:
      page = NvmeIdentifyController(config_);
      break;
    case nvme::kCnsActiveNamespaces:
      if (cmd.nsid >= 0xFFFFFFFE) return {nvme::kInvalidNamespace};
      page.assign(kNvmeIdentifyBytes, 0);
      // The list holds identifiers above the given one: nsid 0 lists the namespace, while its own
      // identifier gives an empty list.
      if (cmd.nsid < kNamespaceId) std::memcpy(page.data(), &kNamespaceId, 4);
      break;
    case nvme::kCnsNamespaceDescriptors:
      if (cmd.nsid != kNamespaceId) return {nvme::kInvalidNamespace};
      page = NvmeNamespaceDescriptors(config_);
      break;
    case nvme::kCnsCommandSetController:
      // Defined from NVMe 2.0 on, for the NVM command set (CSI 0).
      if (config_.version < 0x00020000 || (cmd.cdw11 >> 24) != 0) return {nvme::kInvalidField};
      page = NvmeCommandSetController(config_);
      break;
    default:
      return {nvme::kInvalidField};
  }
  return {CopyToHost(cmd, page.data(), page.size(), page.size())};
}

// Takes a snapshot of the log and returns the part from the requested offset. A host may ask for
// more than the log holds; CopyToHost fills the remainder with zeros.
Completion Controller::GetLogPage(const SubmissionEntry& cmd) {
  uint8_t lid = cmd.cdw10 & 0xFF;
  uint64_t dwords, offset = 0;
  if (config_.version >= 0x00010300) {
    // The dword count is stored minus one, its low half in cdw10 and its high half in cdw11:
    // 0x007F and 0 mean 128 dwords, or 512 bytes. Adding 1ull widens the sum, so a count of all
    // ones doesn't wrap to zero.
    dwords = ((cmd.cdw10 >> 16) | (cmd.cdw11 & 0xFFFF) << 16) + 1ull;
    offset = cmd.cdw12 | uint64_t{cmd.cdw13} << 32;
  } else {
    dwords = ((cmd.cdw10 >> 16) & 0xFFF) + 1ull;
  }
  uint64_t bytes = dwords * 4;
  if (bytes > MaxTransferBytes() || (offset & 3)) return {nvme::kInvalidField};
  std::vector<uint8_t> image;
  switch (lid) {
    case nvme::kLogError:
      image = health_.Errors();
      break;
    case nvme::kLogSmart:
      // Kept for the whole controller only (identify LPA bit 0 clear).
      if (cmd.nsid != 0 && cmd.nsid != kBroadcastNsid) return {nvme::kInvalidField};
      image = health_.Smart();
      break;
    case nvme::kLogFirmwareSlot:
      image = health_.FirmwareSlots();
      break;
    default:
      return {nvme::kInvalidLogPage};
  }
  // Keeps the subtraction below from underflowing. An offset equal to the size is accepted and
  // returns zeros only.
  if (offset > image.size()) return {nvme::kInvalidField};
  return {CopyToHost(cmd, image.data() + offset, image.size() - offset, bytes)};
}

// Checks support and the save bit for every feature before the switch, so a refused request
// changes nothing. Each case then masks off the bits it doesn't keep.
Completion Controller::SetFeatures(const SubmissionEntry& cmd) {
  uint8_t fid = cmd.cdw10 & 0xFF;
  uint32_t v = cmd.cdw11;
  if (!features_.Supported(fid)) return {nvme::kInvalidField};
  if (cmd.cdw10 >> 31) return {nvme::kFeatureNotSaveable};
  switch (fid) {
    case nvme::kFeatPowerManagement:
      if ((v & 0x1F) > kNoPowerStatesBeyond) return {nvme::kInvalidField};
      features_.Set(fid, v & 0xFF);
      return {};
    case nvme::kFeatVolatileWriteCache:
      features_.Set(fid, v & 1);
      return {};
    case nvme::kFeatNumberOfQueues: {
      // Both counts are stored minus one, submission queues in the low half. With max_io_queues 8,
      // a request of 0x001F001F is granted as 0x00070007, eight of each.
      uint32_t sq = v & 0xFFFF, cq = v >> 16;
      if (sq == 0xFFFF || cq == 0xFFFF) return {nvme::kInvalidField};
      // The grant bounds the queue identifiers the create commands accept, so it must not change
      // once a queue exists. Deleting the queues doesn't lift this.
      if (io_queues_created_) return {nvme::kCommandSequenceError};
      uint32_t most = config_.max_io_queues - 1u;
      uint32_t granted = std::min(sq, most) | std::min(cq, most) << 16;
      features_.Set(fid, granted);
      // The host learns the granted counts from the completion's result and must not use more.
      return {nvme::kSuccess, granted};
    }
    case nvme::kFeatInterruptCoalescing:
      features_.Set(fid, v & 0xFFFF);
      return {};
    case nvme::kFeatInterruptVectorConfig: {
      uint16_t vector = v & 0xFFFF;
      bool disable = v >> 16 & 1;
      // The admin queue's vector never coalesces.
      if (vector >= kMsixVectors || (vector == 0 && !disable)) return {nvme::kInvalidField};
      features_.SetCoalescingDisabled(vector, disable);
      return {};
    }
    case nvme::kFeatErrorRecovery:
      // No deallocated-block errors (identify NSFEAT bit 2 clear).
      if (v >> 16 & 1) return {nvme::kInvalidField};
      features_.Set(fid, v & 0xFFFF);
      return {};
    case nvme::kFeatTimestamp: {
      uint64_t stamp = 0;
      uint16_t status = CopyFromHost(cmd, &stamp, 8);
      if (status != nvme::kSuccess) return {status};
      // The timestamp has 48 bits; the upper two bytes of the host's buffer are not part of it.
      features_.SetTimestampMs(stamp & 0xFFFFFFFFFFFFull);
      return {};
    }
    default:
      features_.Set(fid, v);
      return {};
  }
}

// Selector 0 reads the current value, 1 the default, 2 the saved one and 3 the capabilities;
// higher selectors are refused.
Completion Controller::GetFeatures(const SubmissionEntry& cmd) {
  uint8_t fid = cmd.cdw10 & 0xFF;
  uint32_t select = (cmd.cdw10 >> 8) & 0x7;
  if (!features_.Supported(fid) || select > 3) return {nvme::kInvalidField};
  if (select == 3) return {nvme::kSuccess, 0x4};  // changeable, not saveable, per controller
  // Nothing is saveable, so the saved value is the default.
  bool current = select == 0;
  switch (fid) {
    case nvme::kFeatInterruptVectorConfig: {
      uint16_t vector = cmd.cdw11 & 0xFFFF;
      if (vector >= kMsixVectors) return {nvme::kInvalidField};
      // Vector 0 reports coalescing disabled whatever was stored, matching the rule in
      // SetFeatures. Vector 3 with coalescing disabled returns 0x00010003.
      bool disabled = vector == 0 || (current && features_.CoalescingDisabled(vector));
      return {nvme::kSuccess, vector | uint32_t{disabled} << 16};
    }
    case nvme::kFeatTimestamp: {
      uint8_t data[8] = {};
      uint64_t ms = features_.TimestampMs();
      // Copies the low six bytes, which come first in memory on a little-endian host; byte 6 then
      // carries the origin.
      std::memcpy(data, &ms, 6);
      data[6] = features_.TimestampSetByHost() ? 0x02 : 0x00;  // origin: set by the host
      return {CopyToHost(cmd, data, sizeof data, sizeof data)};
    }
    default:
      return {nvme::kSuccess, current ? features_.Current(fid) : features_.Default(fid)};
  }
}

// Checks everything before touching the slot, so a refused command leaves no half-made queue. A
// slot with size 0 is free, and the host must create the completion queue before any submission
// queue that reports to it.
Completion Controller::CreateCompletionQueue(const SubmissionEntry& cmd) {
  uint16_t id = QueueId(cmd);
  uint32_t size = QueueSize(cmd);
  bool contiguous = cmd.cdw11 & 1, interrupts = cmd.cdw11 >> 1 & 1;
  uint16_t vector = cmd.cdw11 >> 16;
  // The granted count is stored minus one, so a grant of 7 allows identifiers 1 to 8. The range
  // test comes first and keeps the index within the grant.
  if (id == 0 || id > features_.CompletionQueuesGranted() + 1u || cqs_[id].size != 0)
    return {nvme::kInvalidQueueId};
  if (size < 2 || size > config_.max_queue_entries) return {nvme::kInvalidQueueSize};
  // The controller configuration gives the entry size as a power of two: 4 means the 16-byte
  // entries used for the ring's length below.
  if (!contiguous || ((last_cc_ >> 20) & 0xF) != 4) return {nvme::kInvalidField};
  if (interrupts && vector >= kMsixVectors) return {nvme::kInvalidInterruptVector};
  if (cmd.prp1 & (kMemoryPageBytes - 1)) return {nvme::kPrpOffsetInvalid};
  // The whole ring must translate as one range, since entries are later reached by plain pointer
  // arithmetic.
  uint8_t* ring = dma_.Translate(cmd.prp1, size * 16ull);
  if (ring == nullptr) return {nvme::kInvalidField};
  CompletionQueue& cq = cqs_[id];
  cq = {};
  cq.id = id;
  cq.size = size;
  cq.base = cmd.prp1;
  cq.ring = ring;
  cq.head_doorbell = Doorbell(id, true);
  cq.interrupts = interrupts;
  cq.vector = vector;
  // Clears what an earlier queue with this identifier left in the doorbell, as the new ring starts
  // empty.
  __atomic_store_n(cq.head_doorbell, 0, __ATOMIC_RELEASE);
  io_queues_created_ = true;
  return {};
}

Completion Controller::CreateSubmissionQueue(const SubmissionEntry& cmd) {
  uint16_t id = QueueId(cmd);
  uint32_t size = QueueSize(cmd);
  bool contiguous = cmd.cdw11 & 1;
  uint16_t cq_id = cmd.cdw11 >> 16;
  if (id == 0 || id > features_.SubmissionQueuesGranted() + 1u || sqs_[id].size != 0)
    return {nvme::kInvalidQueueId};
  // The completion queue must already exist, and the admin one can't be shared. Its slot is
  // checked before the ring is translated or any state changes.
  if (cq_id == 0 || cq_id >= cqs_.size() || cqs_[cq_id].size == 0)
    return {nvme::kCompletionQueueInvalid};
  if (size < 2 || size > config_.max_queue_entries) return {nvme::kInvalidQueueSize};
  // Here the exponent must be 6, for 64-byte entries.
  if (!contiguous || ((last_cc_ >> 16) & 0xF) != 6) return {nvme::kInvalidField};
  if (cmd.prp1 & (kMemoryPageBytes - 1)) return {nvme::kPrpOffsetInvalid};
  const uint8_t* ring = dma_.Translate(cmd.prp1, size * 64ull);
  if (ring == nullptr) return {nvme::kInvalidField};
  sqs_[id] = {id, cq_id, size, cmd.prp1, ring, 0, Doorbell(id, false)};
  // Head starts at 0, so a leftover tail would make old ring contents look like waiting commands.
  __atomic_store_n(sqs_[id].tail_doorbell, 0, __ATOMIC_RELEASE);
  // Counts the submission queues that report here; DeleteCompletionQueue refuses while any remain.
  ++cqs_[cq_id].sq_users;
  io_sq_ids_.push_back(id);
  io_queues_created_ = true;
  return {};
}

// Completes waiting commands, then drops the queue's hold on its completion queue and frees the
// slot. The admin queue can't be deleted.
Completion Controller::DeleteSubmissionQueue(const SubmissionEntry& cmd) {
  uint16_t id = QueueId(cmd);
  if (id == 0 || id >= sqs_.size() || sqs_[id].size == 0) return {nvme::kInvalidQueueId};
  SubmissionQueue& sq = sqs_[id];
  CompletionQueue& cq = cqs_[sq.cq_id];
  // Commands still in the queue end as aborted by the deletion.
  uint32_t tail = __atomic_load_n(sq.tail_doorbell, __ATOMIC_ACQUIRE);
  // A tail outside the ring skips the loop, since head could never reach it. The loop also stops
  // when the completion queue is full. With size 4, head 3 and tail 1, entries 3 and 0 are
  // completed.
  while (tail < sq.size && sq.head != tail && HasRoom(cq)) {
    nvme::SubmissionEntry pending;
    std::memcpy(&pending, sq.ring + sq.head * sizeof pending, sizeof pending);
    // Head moves before Post, which is given the queue along with the completion.
    sq.head = (sq.head + 1) % sq.size;
    Post(cq, sq, pending.cid, {nvme::kAbortedSqDeletion});
  }
  --cq.sq_users;
  // The identifier is present because creation added it, so the search result is valid to erase.
  io_sq_ids_.erase(std::find(io_sq_ids_.begin(), io_sq_ids_.end(), id));
  sq = {};
  return {};
}

Completion Controller::DeleteCompletionQueue(const SubmissionEntry& cmd) {
  uint16_t id = QueueId(cmd);
  if (id == 0 || id >= cqs_.size() || cqs_[id].size == 0) return {nvme::kInvalidQueueId};
  // The host must delete the submission queues first; they hold this queue's identifier and would
  // otherwise post into a freed slot.
  if (cqs_[id].sq_users != 0) return {nvme::kInvalidQueueDeletion};
  cqs_[id] = {};
  return {};
}

// Tries held event requests first, then commands still waiting in the ring. Finding nothing is
// still a success: result 0 means aborted and 1 means not aborted.
Completion Controller::Abort(const SubmissionEntry& cmd) {
  uint16_t sq_id = cmd.cdw10 & 0xFFFF, cid = cmd.cdw10 >> 16;
  constexpr uint32_t kNotAborted = 1;
  if (sq_id >= sqs_.size() || sqs_[sq_id].size == 0) return {nvme::kSuccess, kNotAborted};
  if (sq_id == 0) {
    auto held = std::find(held_events_.begin(), held_events_.end(), cid);
    // The event is taken off the list only if its completion can be posted now; otherwise it stays
    // held.
    if (held != held_events_.end() && HasRoom(cqs_[0])) {
      held_events_.erase(held);
      Post(cqs_[0], sqs_[0], cid, {nvme::kAbortRequested});
      return {nvme::kSuccess, 0};
    }
  }
  // Commands run as soon as they are fetched, so only one still waiting in
  // its queue can be aborted: it completes as aborted when fetched.
  const SubmissionQueue& sq = sqs_[sq_id];
  uint32_t tail = __atomic_load_n(sq.tail_doorbell, __ATOMIC_ACQUIRE);
  // Walks from head to tail without consuming anything, wrapping at the ring's end. An
  // out-of-range tail ends the walk at once.
  for (uint32_t at = sq.head; tail < sq.size && at != tail; at = (at + 1) % sq.size) {
    nvme::SubmissionEntry waiting;
    std::memcpy(&waiting, sq.ring + at * sizeof waiting, sizeof waiting);
    if (waiting.cid == cid) {
      // Only the mark is made here; the entry stays in the ring and still needs its own
      // completion, apart from this one.
      pending_aborts_.push_back({sq_id, cid});
      return {nvme::kSuccess, 0};
    }
  }
  return {nvme::kSuccess, kNotAborted};
}

// Tells whether Abort marked this command and uses up the mark, so a later command that reuses the
// identifier isn't aborted by it.
bool Controller::AbortPending(uint16_t sq_id, uint16_t cid) {
  for (auto it = pending_aborts_.begin(); it != pending_aborts_.end(); ++it) {
    if (it->sq_id == sq_id && it->cid == cid) {
      pending_aborts_.erase(it);
      return true;
    }
  }
  return false;
}

// Passes a security payload between the host and the installed handler through the scratch buffer.
// Sending copies from the host before calling the handler; receiving calls the handler first and
// copies out only if it succeeds.
Completion Controller::Security(const SubmissionEntry& cmd, bool send) {
  uint8_t protocol = cmd.cdw10 >> 24;
  uint16_t specific = (cmd.cdw10 >> 8) & 0xFFFF;
  uint32_t length = cmd.cdw11;
  // The length comes from the host, so it is bounded before it sizes the buffer.
  if (length > MaxTransferBytes() || length > kMostSecurityBytes) return {nvme::kInvalidField};
  // Protocol 0 only reports what the drive supports; nothing is sent to it.
  if (send && protocol == 0) return {nvme::kInvalidField};
  std::shared_ptr<SecurityHandler> handler;
  {
    std::lock_guard<std::mutex> lock(security_mu_);
    // The copied pointer keeps the handler alive if another one is installed meanwhile, and lets
    // the calls below run without the lock.
    handler = security_;
  }
  if (handler == nullptr) return {nvme::kInvalidOpcode};
  // Zeroing removes what an earlier command left, so those bytes can't reach the handler or the
  // host.
  scratch_.assign(length, 0);
  if (send) {
    uint16_t status = CopyFromHost(cmd, scratch_.data(), length);
    if (status != nvme::kSuccess) return {status};
    return {handler->Send(protocol, specific, cmd.nsid, scratch_)};
  }
  uint16_t status = handler->Receive(protocol, specific, cmd.nsid, scratch_);
  if (status != nvme::kSuccess) return {status};
  return {CopyToHost(cmd, scratch_.data(), length, length)};
}

}  // namespace sim

/*
 * Presents a RAID virtual drive as a disk: byte-addressed requests and disk control codes come in,
 * and NVMe commands of whole blocks go to the drive's group. Reads and writes are checked, pass
 * the disk's gate, are cut into command-sized chunks and end as a Windows error. A write that
 * covers part of a block takes the gate alone, since it must read the block before writing it
 * back. Polled requests return at once and end inside a later poll. Two maps under one lock tie
 * each virtual-drive key to its disk and device instance, and a disk taken out of them refuses new
 * I/O while holders still keep it alive.
 */
#include "sim/vnvme/vd_disk.h"

#include "win32/winerror.h"
#include "win32/winioctl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/machine/device_object.h"
#include "sim/machine/machine.h"
#include "sim/machine/nvme_identity.h"
#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/vnvme/io_gate.h"
#include "sim/vnvme/vd_queue.h"
#include "sim/vnvme/vd_transfer.h"
#include "sim/win32/storage_stack.h"

namespace vnvme {
namespace {

namespace nvme = sim::nvme;

// Stands for an NVMe block address out of range in WindowsErrorOfNvmeStatus.
constexpr uint32_t kErrorSectorNotFound = 27;
constexpr uint32_t kDefaultTimeoutMs = 30000;

uint64_t U64(const std::vector<uint8_t>& r, size_t at) {
  uint64_t v;
  std::memcpy(&v, r.data() + at, 8);
  return v;
}
uint32_t U32(const std::vector<uint8_t>& r, size_t at) {
  uint32_t v;
  std::memcpy(&v, r.data() + at, 4);
  return v;
}
// A blank-padded text field, without its padding.
std::string Text(const std::vector<uint8_t>& r, size_t at, size_t size) {
  std::string t(reinterpret_cast<const char*>(r.data() + at), size);
  // The length 2 is given because the set contains a NUL, at which a plain literal would end;
  // fields padded with blanks or with NULs are both trimmed.
  size_t end = t.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : t.substr(0, end + 1);
}

// The machine's command time-out, read from machine.json again only when a
// process wrote the document since: every request asks for it, and a read of
// the document takes two locks that all the disk's requesting threads share.
// A change (a test, simctl) still holds from the next request on.
class CommandTimeout {
 public:
  explicit CommandTimeout(sim::Machine& machine) : machine_(machine) {}

  std::chrono::milliseconds operator()() {
    // The count is taken before the document is read. If a write lands in between, the newer value
    // is stored under the older count, so the next request finds a different count and reads
    // again.
    std::optional<uint64_t> writes = machine_.StateWriteCount();
    uint64_t seen = seen_.load(std::memory_order_acquire);
    // Only an even count can match, so the odd starting value in `seen_` forces a first read. A
    // stored count of 6 with 30000 ms is 6 << 32 | 30000: the upper half is compared and the lower
    // half returned.
    if (writes && (*writes & 1) == 0 && static_cast<uint32_t>(*writes) == seen >> 32)
      return std::chrono::milliseconds(static_cast<uint32_t>(seen));
    uint32_t ms = Read();
    // The count goes with the value in one word, so that no thread pairs one
    // thread's count with another's value. A count of a write under way (odd)
    // is never kept: the document it counts may not be the one read.
    if (writes && (*writes & 1) == 0)
      seen_.store(uint64_t{static_cast<uint32_t>(*writes)} << 32 | ms, std::memory_order_release);
    return std::chrono::milliseconds(ms);
  }

 private:
  uint32_t Read() {
    // A missing key gives the default through `value`, while an entry of the wrong type throws and
    // ends up at the same default, so a bad document never fails a disk request.
    try {
      return machine_.State()->value("vnvme_timeout_ms", kDefaultTimeoutMs);
    } catch (const std::exception&) {
      return kDefaultTimeoutMs;
    }
  }

  sim::Machine& machine_;
  // Write count (low 32 bits) << 32 | time-out in ms; the odd count 1 until
  // the first read.
  std::atomic<uint64_t> seen_{uint64_t{1} << 32};
};

struct Identity {
  uint64_t blocks = 0;
  uint32_t drive_group = 0;
  uint32_t vd = 0;
  uint32_t max_blocks = kMaxBlocksPerCommand;
  std::string nqn, model, serial, firmware;
  std::vector<uint8_t> nguid, eui64;
};

// The record must hold at least 383 bytes, as the last field read ends there and nothing here
// checks the size. Fields from the NQN on lie back to back: 68 + 223 = 291 is where the model
// starts, then 331, 351, 359 and 375.
Identity IdentityOf(const std::vector<uint8_t>& r) {
  Identity id;
  id.blocks = U64(r, 8);
  id.drive_group = U32(r, 16);
  id.vd = U32(r, 20);
  uint32_t limit = U32(r, 28);
  // Zero means the drive names no limit of its own. A limit above kMaxBlocksPerCommand is cut to
  // it, so later code can size one command by `max_blocks` alone.
  id.max_blocks = limit == 0 ? kMaxBlocksPerCommand : std::min(limit, kMaxBlocksPerCommand);
  id.nqn.assign(reinterpret_cast<const char*>(r.data() + 68),
                strnlen(reinterpret_cast<const char*>(r.data() + 68), 223));
  id.model = Text(r, 291, 40);
  id.serial = Text(r, 331, 20);
  id.firmware = Text(r, 351, 8);
  id.nguid.assign(r.begin() + 359, r.begin() + 375);
  id.eui64.assign(r.begin() + 375, r.begin() + 383);
  return id;
}

// The offset is the size of `b` before the text goes in, so `b` must already hold the space for
// the fixed header; offsets then count from the start of the descriptor. The added zero byte ends
// the text for readers that take it as a C string.
void PutText(std::vector<uint8_t>& b, DWORD* offset_field, const std::string& text) {
  *offset_field = static_cast<DWORD>(b.size());
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}

// Cuts the answer to the room given and still reports success. Answers of variable size rely on
// this, because their header carries the full size and the asker can come back with more room;
// callers with a fixed layout check the room first.
void Answer(const sim::DeviceRequestPtr& r, const void* data, size_t size) {
  size_t n = std::min(size, r->output().size());
  std::memcpy(r->output().data(), data, n);
  r->Complete(0, n);
}

// Must be owned by a shared_ptr, since StartPolled calls shared_from_this to keep the disk alive
// until its polled requests have ended.
class VirtualDisk : public VirtualDiskIo,
                    public sim::DeviceObject,
                    public std::enable_shared_from_this<VirtualDisk> {
 public:
  VirtualDisk(const std::vector<uint8_t>& record, std::string instance_id, uint32_t disk_number)
      : id_(IdentityOf(record)),
        instance_id_(std::move(instance_id)),
        disk_number_(disk_number),
        timeout_(sim::Machine::Current()) {}

  // Sets the flag only: commands that have passed their check run to their end, and later I/O gets
  // ERROR_DEVICE_NOT_CONNECTED.
  void Detach() { gone_ = true; }
  uint32_t disk_number() const { return disk_number_; }

  uint64_t SizeBytes() const override { return id_.blocks * kVdBlockBytes; }

  // An unaligned read shares the gate like a whole-block one, as it changes nothing on the disk.
  // Its chunk is read into a buffer of whole blocks and the wanted bytes are copied out.
  uint32_t Read(uint64_t offset, std::span<uint8_t> data) override {
    if (uint32_t e = Check(offset, data.size())) return e;
    SharedHold hold(*this);
    return ForEachChunk(
        offset, data.size(),
        [&](uint64_t block, uint32_t count, uint64_t skip, uint64_t at, uint64_t bytes) {
          // Whole blocks go straight into the caller's data.
          if (skip == 0 && bytes == uint64_t{count} * kVdBlockBytes)
            return Transfer(nvme::kIoRead, block, count, data.data() + at);
          std::vector<uint8_t> buffer(uint64_t{count} * kVdBlockBytes);
          if (uint32_t e = Transfer(nvme::kIoRead, block, count, buffer.data())) return e;
          std::memcpy(data.data() + at, buffer.data() + skip, bytes);
          return 0u;
        });
  }

  uint32_t Write(uint64_t offset, std::span<const uint8_t> data) override {
    if (uint32_t e = Check(offset, data.size())) return e;
    if (attributes_.load() & DISK_ATTRIBUTE_READ_ONLY) return ERROR_WRITE_PROTECT;
    // Judged on the whole request, so even the chunks of whole blocks in the middle of an
    // unaligned write run with the gate held alone.
    bool partial = offset % kVdBlockBytes || data.size() % kVdBlockBytes;
    // A partial block is read, changed and written back with no other I/O
    // of this disk in between.
    std::optional<WholeHold> whole;
    std::optional<SharedHold> shared;
    if (partial) {
      // The gate closes before the drain, otherwise new polled requests could start as fast as old
      // ones end. If the drain times out, the destructor of `whole` opens the gate again and
      // nothing has been written.
      whole.emplace(gate_);
      if (!DrainPolled()) return ERROR_SEM_TIMEOUT;
    } else {
      shared.emplace(*this);
    }
    return ForEachChunk(
        offset, data.size(),
        [&](uint64_t block, uint32_t count, uint64_t skip, uint64_t at, uint64_t bytes) {
          // Whole blocks go straight from the caller's data.
          if (skip == 0 && bytes == uint64_t{count} * kVdBlockBytes)
            // (a write only reads the buffer it is given)
            return Transfer(nvme::kIoWrite, block, count, const_cast<uint8_t*>(data.data() + at));
          std::vector<uint8_t> buffer(uint64_t{count} * kVdBlockBytes);
          uint64_t end = skip + bytes;
          // Only blocks that keep some of their old bytes are read; those between the first and
          // the last are overwritten entirely.
          if (skip % kVdBlockBytes) {
            if (uint32_t e = Transfer(nvme::kIoRead, block, 1, buffer.data())) return e;
          }
          // Skips the read when the last block is also the first and was read above. With
          // 4096-byte blocks, 1000 bytes at offset 512 need one read, while 4096 bytes at 512 end
          // at 4608 in a second block and need two.
          if (end % kVdBlockBytes && (count > 1 || skip % kVdBlockBytes == 0)) {
            uint8_t* last = buffer.data() + uint64_t{count - 1} * kVdBlockBytes;
            if (uint32_t e = Transfer(nvme::kIoRead, block + count - 1, 1, last)) return e;
          }
          std::memcpy(buffer.data() + skip, data.data() + at, bytes);
          return Transfer(nvme::kIoWrite, block, count, buffer.data());
        });
  }

  // Goes past the gate, as it moves no blocks. The namespace id is the virtual drive number plus
  // one because NVMe namespace ids start at 1.
  uint32_t Flush() override {
    if (gone_) return ERROR_DEVICE_NOT_CONNECTED;
    nvme::SubmissionEntry e{};
    e.opcode = nvme::kIoFlush;
    e.nsid = id_.vd + 1;
    CommandResult r = ExecuteCommand(id_.drive_group, e, timeout_(), nullptr);
    return r.timed_out ? ERROR_SEM_TIMEOUT : WindowsErrorOfNvmeStatus(r.status);
  }

  void Dispatch(const sim::DeviceRequestPtr& r) override {
    if (gone_) return r->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
    switch (r->kind()) {
      case sim::DeviceRequest::Kind::kRead: {
        // When StartPolled returns false it has not completed the request, so falling through to
        // the waiting read is what completes it.
        if (r->polled() && StartPolled(r, nvme::kIoRead, r->output().data(), r->output().size()))
          return;
        uint32_t e = Read(r->offset(), r->output());
        return r->Complete(e, e ? 0 : r->output().size());
      }
      // A polled write to a read-only disk is kept away from StartPolled, which does not look at
      // the attribute, so that Write answers it with ERROR_WRITE_PROTECT.
      case sim::DeviceRequest::Kind::kWrite: {
        // (a write only reads the buffer it is given)
        if (r->polled() && !(attributes_.load() & DISK_ATTRIBUTE_READ_ONLY) &&
            StartPolled(r, nvme::kIoWrite, const_cast<uint8_t*>(r->input().data()),
                        r->input().size()))
          return;
        uint32_t e = Write(r->offset(), r->input());
        return r->Complete(e, e ? 0 : r->input().size());
      }
      case sim::DeviceRequest::Kind::kFlush:
        return r->Complete(Flush(), 0);
      case sim::DeviceRequest::Kind::kControl:
        return Control(r);
    }
  }

  // Polls the commands of the whole drive group, so completions of other disks in the group may
  // run here as well.
  void Poll(std::chrono::microseconds wait) override { PollCommands(id_.drive_group, wait); }

 private:
  // Whole-block I/O's passage through the gate. A partial write that holds
  // the gate waits for the polled requests in flight, which end only when
  // their issuers poll: an issuer that waits here polls meanwhile.
  class SharedHold {
   public:
    explicit SharedHold(VirtualDisk& disk) : disk_(disk), lane_(disk.gate_.LaneOfThisThread()) {
      while (!disk_.gate_.TryEnter(lane_)) {
        // With no polled request in flight the writer needs nothing from this thread, which can
        // then sleep on the writer's lock. The entry is tried again afterwards, since another
        // partial write may have closed the gate first.
        if (disk_.gate_.PolledInFlight() == 0) {
          disk_.gate_.WaitOpen();
          continue;
        }
        disk_.Poll({});
        std::this_thread::yield();
      }
    }
    // Leaves through the lane that was entered; counting out on another lane would keep a writer
    // waiting for this one.
    ~SharedHold() { disk_.gate_.Leave(lane_); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

    IoGate::Lane& lane() const { return lane_; }

   private:
    VirtualDisk& disk_;
    IoGate::Lane& lane_;
  };

  // A partial write's hold of the whole gate.
  class WholeHold {
   public:
    // The calling thread must hold no SharedHold of this disk, because Close waits for all lanes
    // to empty and would wait for the thread's own count.
    explicit WholeHold(IoGate& gate) : gate_(gate) { gate_.Close(); }
    ~WholeHold() { gate_.Open(); }
    WholeHold(const WholeHold&) = delete;
    WholeHold& operator=(const WholeHold&) = delete;

   private:
    IoGate& gate_;
  };

  // With the gate held whole: until no polled request is in flight (this
  // thread's own among them), at most the command time-out.
  bool DrainPolled() {
    // The deadline bounds the wait for requests whose issuing threads have stopped polling.
    auto deadline = std::chrono::steady_clock::now() + timeout_();
    while (gate_.PolledInFlight() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Poll({});
      std::this_thread::yield();
    }
    return true;
  }

  // A read or write of whole blocks that one command carries, left pending
  // until a Poll of the issuing thread finds it done; false when it goes the
  // waiting way instead (any other shape, or the queue cannot take it now).
  bool StartPolled(const sim::DeviceRequestPtr& r, uint8_t opcode, uint8_t* data, uint64_t bytes) {
    const uint64_t offset = r->offset();
    // A failed Check also returns false rather than an error: the waiting way repeats the check
    // and completes the request with its result.
    if (bytes == 0 || offset % kVdBlockBytes || bytes % kVdBlockBytes ||
        bytes / kVdBlockBytes > id_.max_blocks || Check(offset, bytes))
      return false;
    // Held only while the request starts. From then on the lane's `polled` count stands for it,
    // and a partial write waits for that count in DrainPolled.
    SharedHold hold(*this);
    IoGate::Lane& lane = hold.lane();
    // The completion holds a plain `this` and a reference to the lane, so the lane's first request
    // in flight stores an owner of the disk there, and the last one to end takes it out.
    if (gate_.PolledStarted(lane)) gate_.Keep(lane, shared_from_this());
    auto ended = [this, &lane, r, bytes](const CommandResult& c) {
      uint32_t e = c.timed_out ? ERROR_SEM_TIMEOUT : WindowsErrorOfNvmeStatus(c.status);
      // Counted out first: the request's own completion may write part of
      // a block, which waits for none of this disk's polled requests to be
      // in flight. The disk lasts until `last` goes.
      std::shared_ptr<void> last = gate_.PolledEnded(lane);
      r->Complete(e, e ? 0 : bytes);
    };
    if (!StartPolledTransfer(id_.drive_group, id_.vd + 1, opcode, offset / kVdBlockBytes,
                             static_cast<uint32_t>(bytes / kVdBlockBytes), data, timeout_(),
                             std::move(ended))) {
      // Takes back the count made above. Left in place, it would make partial writes wait out
      // their time-out, and the owner kept in the disk's own lane would never let the disk go.
      std::shared_ptr<void> last = gate_.PolledEnded(lane);
      return false;
    }
    r->MarkPending();
    return true;
  }

  uint32_t Check(uint64_t offset, uint64_t length) const {
    if (gone_) return ERROR_DEVICE_NOT_CONNECTED;
    // Subtracts instead of adding, so a huge length cannot wrap: on a disk of 8192 bytes, offset
    // 4096 with length 2^64 - 1 would sum to 4095 and pass. Offset equal to the size with length 0
    // is accepted and does nothing.
    if (offset > SizeBytes() || length > SizeBytes() - offset) return ERROR_INVALID_PARAMETER;
    return 0;
  }

  // Calls `f`(first block, block count, bytes to skip in the first block's
  // buffer, position in the caller's data, bytes) for each command-sized
  // chunk of [offset, offset + length).
  template <typename F>
  uint32_t ForEachChunk(uint64_t offset, uint64_t length, F f) {
    // With 4096-byte blocks and a limit of 2, 10000 bytes at offset 1000 become two chunks: 7192
    // bytes from block 0 (count 2, skip 1000), then 2808 bytes from block 2 (count 1, skip 0).
    // Only the first chunk can have a skip, as each later one starts where a command's last block
    // ended.
    uint64_t at = 0;
    while (at < length) {
      uint64_t position = offset + at;
      uint64_t block = position / kVdBlockBytes;
      uint64_t skip = position % kVdBlockBytes;
      uint64_t room = uint64_t{id_.max_blocks} * kVdBlockBytes - skip;
      uint64_t bytes = std::min(room, length - at);
      auto count = static_cast<uint32_t>((skip + bytes + kVdBlockBytes - 1) / kVdBlockBytes);
      // The first error ends the request; chunks already written stay written.
      if (uint32_t e = f(block, count, skip, at, bytes)) return e;
      at += bytes;
    }
    return 0;
  }

  // `count` must not exceed the command limit, which ForEachChunk ensures. Lack of memory and a
  // time-out are reported ahead of the NVMe status.
  uint32_t Transfer(uint8_t opcode, uint64_t block, uint32_t count, uint8_t* data) {
    TransferResult r =
        TransferBlocks(id_.drive_group, id_.vd + 1, opcode, block, count, data, timeout_());
    if (r.no_memory) return ERROR_NOT_ENOUGH_MEMORY;
    return r.command.timed_out ? ERROR_SEM_TIMEOUT : WindowsErrorOfNvmeStatus(r.command.status);
  }

  // The whole blocks inside each byte range are deallocated; a range that
  // reaches past the disk refuses the whole request.
  uint32_t Trim(std::span<const uint8_t> in) {
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES m;
    if (in.size() < sizeof m) return ERROR_INVALID_PARAMETER;
    std::memcpy(&m, in.data(), sizeof m);
    if (m.Action != DeviceDsmAction_Trim) return ERROR_NOT_SUPPORTED;
    std::vector<BlockRange> ranges;
    // A block count in a range is 32 bits wide, so longer runs are split. A run whose first block
    // is not below its end adds nothing, which is how ranges without a whole block drop out.
    auto add = [&](uint64_t first, uint64_t end) {
      for (; first < end; first += UINT32_MAX)
        ranges.push_back(
            {first, static_cast<uint32_t>(std::min<uint64_t>(end - first, UINT32_MAX))});
    };
    if (m.Flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) {
      add(0, id_.blocks);
    } else {
      if (m.DataSetRangesLength % sizeof(DEVICE_DATA_SET_RANGE) ||
          uint64_t{m.DataSetRangesOffset} + m.DataSetRangesLength > in.size())
        return ERROR_INVALID_PARAMETER;
      for (uint32_t at = 0; at < m.DataSetRangesLength; at += sizeof(DEVICE_DATA_SET_RANGE)) {
        DEVICE_DATA_SET_RANGE range;
        std::memcpy(&range, in.data() + m.DataSetRangesOffset + at, sizeof range);
        auto start = static_cast<uint64_t>(range.StartingOffset);
        // The starting offset is signed, so a negative one is refused before its unsigned copy
        // counts for anything. The length is compared with what remains after the start, which
        // cannot overflow.
        if (range.StartingOffset < 0 || start > SizeBytes() ||
            range.LengthInBytes > SizeBytes() - start)
          return ERROR_INVALID_PARAMETER;
        // Rounds the start up and the end down, so bytes outside the range are never discarded.
        // With 4096-byte blocks, 10000 bytes at offset 1000 give first 1 and end 2, that is block
        // 1 alone.
        add((start + kVdBlockBytes - 1) / kVdBlockBytes,
            (start + range.LengthInBytes) / kVdBlockBytes);
      }
    }
    // Reached only after all ranges have been checked, so a bad range later in the list refuses
    // the request before anything is deallocated.
    if (gone_) return ERROR_DEVICE_NOT_CONNECTED;
    SharedHold hold(*this);
    // One command takes at most kMaxRangesPerCommand ranges. A failing batch ends the request with
    // the earlier batches done, and an empty list succeeds without a command.
    for (size_t at = 0; at < ranges.size(); at += kMaxRangesPerCommand) {
      auto count =
          static_cast<uint32_t>(std::min<size_t>(kMaxRangesPerCommand, ranges.size() - at));
      TransferResult t =
          DeallocateBlocks(id_.drive_group, id_.vd + 1, &ranges[at], count, timeout_());
      if (t.no_memory) return ERROR_NOT_ENOUGH_MEMORY;
      if (t.command.timed_out) return ERROR_SEM_TIMEOUT;
      if (uint32_t e = WindowsErrorOfNvmeStatus(t.command.status)) return e;
    }
    return 0;
  }

  // The block shift of 12 means 4096 bytes and must agree with kVdBlockBytes, by which the
  // capacity is computed.
  sim::NvmeIdentity NvmeView() const {
    sim::NvmeIdentity n;
    n.model = id_.model;
    n.serial = id_.serial;
    n.firmware = id_.firmware;
    n.nqn = id_.nqn;
    n.pci_vendor = n.pci_subsystem_vendor = 0x7E57;
    n.capacity_bytes = SizeBytes();
    n.lba_shift = 12;
    n.security = false;
    return n;
  }

  // Each path completes the request exactly once, before returning; a new control code must do the
  // same. Codes not handled end with ERROR_INVALID_FUNCTION.
  void Control(const sim::DeviceRequestPtr& r) {
    switch (r->control_code()) {
      case IOCTL_DISK_GET_LENGTH_INFO: {
        if (r->output().size() < 8) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        uint64_t size = SizeBytes();
        return Answer(r, &size, 8);
      }
      case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        // {cylinders, media type 12 (fixed), 255 tracks, 63 sectors, bytes per sector}, size.
        bool ex = r->control_code() == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX;
        uint8_t g[32] = {};
        // Cylinders are rounded down, so their product can fall short of the disk; the exact size
        // is in the last 8 bytes, which only the longer form returns. With 4096-byte blocks a
        // cylinder is 65802240 bytes, and a 1 GiB disk reports 16.
        uint64_t cylinders = SizeBytes() / (255ull * 63 * kVdBlockBytes), size = SizeBytes();
        uint32_t words[4] = {12, 255, 63, kVdBlockBytes};
        std::memcpy(g, &cylinders, 8);
        std::memcpy(g + 8, words, 16);
        std::memcpy(g + 24, &size, 8);
        if (r->output().size() < (ex ? 32u : 24u)) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        return Answer(r, g, ex ? 32 : 24);
      }
      case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, disk_number_, 0};
        if (r->output().size() < sizeof n) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        return Answer(r, &n, sizeof n);
      }
      case IOCTL_DISK_GET_DISK_ATTRIBUTES: {
        GET_DISK_ATTRIBUTES a{sizeof a, 0, attributes_.load()};
        if (r->output().size() < sizeof a) return r->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        return Answer(r, &a, sizeof a);
      }
      case IOCTL_STORAGE_QUERY_PROPERTY:
        return QueryProperty(r);
      case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
        return r->Complete(Trim(r->input()), 0);
      case IOCTL_DISK_SET_DISK_ATTRIBUTES:
        return SetAttributes(r);
      // Recorded as a step for the simulated storage stack; no command goes to the drive, and the
      // disk's I/O stays as it was.
      case IOCTL_DISK_SET_CACHE_INFORMATION: {
        DISK_CACHE_INFORMATION c;
        if (r->input().size() < sizeof c) return r->Complete(ERROR_INVALID_PARAMETER, 0);
        std::memcpy(&c, r->input().data(), sizeof c);
        sim::win32::RecordStorageStep(c.WriteCacheEnabled ? "write-cache on" : "write-cache off",
                                      instance_id_);
        return r->Complete(0, 0);
      }
      case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
        sim::win32::RecordStorageStep("layout deleted", instance_id_);
        return r->Complete(0, 0);
    }
    r->Complete(ERROR_INVALID_FUNCTION, 0);
  }

  // Read-only and offline, as the disk class driver keeps them for a disk.
  void SetAttributes(const sim::DeviceRequestPtr& r) {
    SET_DISK_ATTRIBUTES a;
    if (r->input().size() < sizeof a) return r->Complete(ERROR_INVALID_PARAMETER, 0);
    std::memcpy(&a, r->input().data(), sizeof a);
    // Bits other than offline and read-only are refused as a whole, so a caller never believes
    // that an attribute was kept which this disk does not have.
    if (a.Version != sizeof(SET_DISK_ATTRIBUTES) ||
        (a.AttributesMask & ~(DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY)))
      return r->Complete(ERROR_INVALID_PARAMETER, 0);
    uint64_t now = attributes_.load();
    // Bits outside the mask keep their value: setting offline with only offline in the mask leaves
    // a read-only disk read-only.
    attributes_.store((now & ~a.AttributesMask) | (a.Attributes & a.AttributesMask));
    if (a.AttributesMask & DISK_ATTRIBUTE_READ_ONLY)
      sim::win32::RecordStorageStep(
          a.Attributes & DISK_ATTRIBUTE_READ_ONLY ? "read-only" : "writable", instance_id_);
    if (a.AttributesMask & DISK_ATTRIBUTE_OFFLINE)
      sim::win32::RecordStorageStep(a.Attributes & DISK_ATTRIBUTE_OFFLINE ? "offline" : "online",
                                    instance_id_);
    r->Complete(0, 0);
  }

  void QueryProperty(const sim::DeviceRequestPtr& r) {
    std::span<const uint8_t> in = r->input();
    // The first 8 bytes are the property and the query type; Identify reads its protocol
    // parameters right behind them.
    if (in.size() < 8) return r->Complete(ERROR_INVALID_PARAMETER, 0);
    DWORD property, type;
    std::memcpy(&property, in.data(), 4);
    std::memcpy(&type, in.data() + 4, 4);
    if (type != PropertyStandardQuery) return r->Complete(ERROR_NOT_SUPPORTED, 0);
    if (property == StorageDeviceProperty) return DeviceDescriptor(r);
    if (property == StorageDeviceIdProperty) return DeviceIds(r);
    if (property == StorageAdapterProtocolSpecificProperty ||
        property == StorageDeviceProtocolSpecificProperty)
      return Identify(r);
    r->Complete(ERROR_NOT_SUPPORTED, 0);
  }

  void DeviceDescriptor(const sim::DeviceRequestPtr& r) {
    // The first 40 bytes are reserved for the header, which is copied in last because its offsets
    // and total size are known only once the texts are appended.
    std::vector<uint8_t> b(40, 0);
    STORAGE_DEVICE_DESCRIPTOR h{};
    h.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    h.CommandQueueing = TRUE;
    h.BusType = BusTypeNvme;
    PutText(b, &h.VendorIdOffset, "TOLVA");
    PutText(b, &h.ProductIdOffset, id_.model);
    PutText(b, &h.ProductRevisionOffset, id_.firmware);
    PutText(b, &h.SerialNumberOffset, id_.serial);
    h.Size = static_cast<DWORD>(b.size());
    std::memcpy(b.data(), &h, 40);
    Answer(r, b.data(), b.size());
  }

  // The EUI-64 and the NGUID, as an NVMe disk reports its namespace ids,
  // then the drive's NQN as a SCSI name string: the engine finds the drive's
  // disk by it, and the last identifier of the highest kind names the disk.
  void DeviceIds(const sim::DeviceRequestPtr& r) {
    const std::vector<uint8_t> nqn(id_.nqn.begin(), id_.nqn.end());
    std::vector<uint8_t> b(12, 0);
    for (const std::vector<uint8_t>* id : {&id_.eui64, &id_.nguid, &nqn}) {
      // Each entry is a 16-byte head and the identifier, padded to a multiple of 4: a 21-byte NQN
      // makes 37 bytes, so the next entry starts 40 further on. The size field keeps the unpadded
      // 21.
      size_t at = b.size(), next = (16 + id->size() + 3) & ~size_t{3};
      b.resize(at + next, 0);
      bool name = id == &nqn;
      // Code set 1 is binary and 3 is UTF-8; type 2 is an EUI-64 style identifier and 8 a SCSI
      // name string.
      uint32_t code_set = name ? 3 : 1, type = name ? 8 : 2, association = 0;
      auto size = static_cast<uint16_t>(id->size()), next16 = static_cast<uint16_t>(next);
      std::memcpy(&b[at], &code_set, 4);
      std::memcpy(&b[at + 4], &type, 4);
      std::memcpy(&b[at + 8], &size, 2);
      std::memcpy(&b[at + 10], &next16, 2);
      std::memcpy(&b[at + 12], &association, 4);
      std::memcpy(&b[at + 16], id->data(), id->size());
    }
    uint32_t header[3] = {sizeof(STORAGE_DEVICE_ID_DESCRIPTOR), static_cast<uint32_t>(b.size()), 3};
    std::memcpy(b.data(), header, 12);
    Answer(r, b.data(), b.size());
  }

  // Identify Controller and Identify Namespace of the drive.
  void Identify(const sim::DeviceRequestPtr& r) {
    std::span<const uint8_t> in = r->input();
    if (in.size() < 8 + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA))
      return r->Complete(ERROR_INVALID_PARAMETER, 0);
    STORAGE_PROTOCOL_SPECIFIC_DATA p;
    std::memcpy(&p, &in[8], sizeof p);
    // The data offset counts from the protocol structure, which itself starts at byte 8. An offset
    // of 40 therefore puts the identify data at byte 48, and the output must have room from there
    // for all of it.
    if (p.ProtocolType != ProtocolTypeNvme || p.DataType != NVMeDataTypeIdentify ||
        p.ProtocolDataOffset < sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) ||
        8 + uint64_t{p.ProtocolDataOffset} + sim::kNvmeIdentifyBytes > r->output().size())
      return r->Complete(ERROR_INVALID_PARAMETER, 0);
    std::vector<uint8_t> data;
    // The request value is the identify selector: 1 asks for the controller and 0 for the
    // namespace.
    if (p.ProtocolDataRequestValue == 1)
      data = sim::NvmeIdentifyController(NvmeView());
    else if (p.ProtocolDataRequestValue == 0)
      data = sim::NvmeIdentifyNamespace(NvmeView());
    else
      return r->Complete(ERROR_NOT_SUPPORTED, 0);
    std::vector<uint8_t> out(8 + p.ProtocolDataOffset + data.size(), 0);
    STORAGE_PROTOCOL_DATA_DESCRIPTOR d{};
    d.Version = d.Size = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
    d.ProtocolSpecificData = p;
    d.ProtocolSpecificData.ProtocolDataLength = static_cast<DWORD>(data.size());
    std::memcpy(out.data(), &d, sizeof d);
    std::memcpy(&out[8 + p.ProtocolDataOffset], data.data(), data.size());
    Answer(r, out.data(), out.size());
  }

  // Fixed for the life of the disk, so threads read it without a lock; a changed drive gets a new
  // VirtualDisk through AttachVirtualDisk.
  const Identity id_;
  const std::string instance_id_;
  const uint32_t disk_number_;
  // The disk is a device of the machine whose controller attached it.
  CommandTimeout timeout_;
  // Of these bits only read-only affects I/O here; offline is kept and reported.
  std::atomic<uint64_t> attributes_{0};  // DISK_ATTRIBUTE_* bits
  std::atomic<bool> gone_{false};
  IoGate gate_;
};

// Guards both maps, which hold the same keys and must change together.
std::mutex g_mu;
std::map<uint32_t, std::shared_ptr<VirtualDisk>> g_disks;  // by virtual-drive key
std::map<uint32_t, std::string> g_instances;

}  // namespace

// Generic codes without a case leave the switch and, like other unknown statuses, end as
// ERROR_IO_DEVICE, so a failure is never taken for success. Type 2 covers media errors: code 0x81,
// an unrecovered read error, becomes ERROR_CRC.
uint32_t WindowsErrorOfNvmeStatus(uint16_t status) {
  uint8_t type = nvme::StatusCodeType(status), code = nvme::StatusCode(status);
  if (type == 0) {
    switch (code) {
      case 0x00:
        return 0;
      case 0x02:
      case 0x0B:
        return ERROR_INVALID_PARAMETER;
      case 0x07:
      case 0x08:
        return ERROR_OPERATION_ABORTED;
      case 0x80:
        return kErrorSectorNotFound;
      case 0x82:
        return ERROR_NOT_READY;
    }
  }
  if (type == 1 && code == 0x20) return ERROR_WRITE_PROTECT;
  if (type == 2 && code == 0x80) return ERROR_WRITE_FAULT;
  if (type == 2 && code == 0x81) return ERROR_CRC;
  return ERROR_IO_DEVICE;
}

void AttachVirtualDisk(uint32_t key, const std::vector<uint8_t>& record,
                       const std::string& instance_id, uint32_t disk_number) {
  auto disk = std::make_shared<VirtualDisk>(record, instance_id, disk_number);
  std::lock_guard<std::mutex> lock(g_mu);
  // A disk already under this key is told it is gone before being replaced, so threads that still
  // hold it get an error instead of sending commands to the drive behind its successor.
  if (auto old = g_disks.find(key); old != g_disks.end()) old->second->Detach();
  g_disks[key] = disk;
  g_instances[key] = instance_id;
  sim::DeviceObjects::Instance().Register(instance_id, disk);
}

// An unknown key is ignored, so a repeated detach does no harm. The instance id is needed to
// unregister the device and is therefore erased last.
void DetachVirtualDisk(uint32_t key) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_disks.find(key);
  if (it == g_disks.end()) return;
  it->second->Detach();
  sim::DeviceObjects::Instance().Unregister(g_instances[key]);
  g_disks.erase(it);
  g_instances.erase(key);
}

// Searches all disks, because the map is keyed by virtual drive and not by disk number. The
// result, null when there is no match, stays valid after a detach, but its I/O then fails.
std::shared_ptr<VirtualDiskIo> VirtualDiskByNumber(uint32_t disk_number) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const auto& [key, disk] : g_disks) {
    if (disk->disk_number() == disk_number) return disk;
  }
  return nullptr;
}

// A snapshot of disk number and size in bytes, in the order of the virtual-drive keys; disks may
// come and go once the lock is released.
std::vector<std::pair<uint32_t, uint64_t>> VirtualDiskList() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::pair<uint32_t, uint64_t>> list;
  for (const auto& [key, disk] : g_disks) list.emplace_back(disk->disk_number(), disk->SizeBytes());
  return list;
}

}  // namespace vnvme

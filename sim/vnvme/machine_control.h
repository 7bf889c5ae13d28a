// The machine's control socket: how `simctl` reaches the process that holds
// the simulated kernel (the RAID engine) while it runs. A Unix stream socket
// "control.sock" in the machine folder, served by one thread of that
// process; one request per connection, answered once. Only a peer of the
// same user is served.
//
// Wire format, native byte order (both ends run on one host):
//   request: u32 magic, u32 op, u32 disk number, u32 0, u64 offset,
//            u64 length, then `length` data bytes: the bytes to write
//            for kWrite, the device instance id of an SSD for kPull and
//            kPlug (disk number and offset 0)
//   reply:   u32 magic, u32 Windows error (0: success), u64 length, then
//            `length` bytes: the data of kRead, or for kList one record
//            {u32 disk number, u32 0, u64 size in bytes} per disk
// kPull takes a started SSD away as a surprise removal; kPlug brings a
// pulled one back, started from its entry in machine.json (which the client
// may have changed while it was out).
// A request moves at most kMaxTransfer bytes; anything else in it that does
// not fit is refused with ERROR_INVALID_PARAMETER and nothing is done.

#ifndef TOLVA_SIM_VNVME_MACHINE_CONTROL_H_
#define TOLVA_SIM_VNVME_MACHINE_CONTROL_H_

#include <cstdint>

namespace vnvme::control {

inline constexpr const char* kSocketName = "control.sock";
constexpr uint32_t kRequestMagic = 0x434D5654;  // "TVMC"
constexpr uint32_t kReplyMagic = 0x524D5654;    // "TVMR"
constexpr uint64_t kMaxTransfer = 1u << 20;

enum Op : uint32_t { kList = 1, kRead = 2, kWrite = 3, kPull = 4, kPlug = 5 };

// The longest instance id kPull and kPlug take.
constexpr uint64_t kMaxInstanceId = 512;

struct RequestHeader {
  uint32_t magic;
  uint32_t op;
  uint32_t disk;
  uint32_t reserved;
  uint64_t offset;
  uint64_t length;
};
static_assert(sizeof(RequestHeader) == 32);

struct ReplyHeader {
  uint32_t magic;
  uint32_t error;
  uint64_t length;
};
static_assert(sizeof(ReplyHeader) == 16);

struct DiskRecord {
  uint32_t disk;
  uint32_t reserved;
  uint64_t size;
};
static_assert(sizeof(DiskRecord) == 16);

}  // namespace vnvme::control

#endif  // TOLVA_SIM_VNVME_MACHINE_CONTROL_H_

// A started virtual drive as a disk of the simulated Windows: the device
// object behind "\\.\PhysicalDriveN". Reads, writes and flushes become NVMe
// commands in the drive group's virtual queues (vd_queue.h); the size and
// identity queries are answered from the drive's IOCTL_VD_CREATE record.
//
// The drive's blocks are 4096 bytes. Offsets and lengths of any alignment
// are served: a write that covers part of a block reads the whole block
// first (read-modify-write), and such writes run one at a time on a disk,
// with no other I/O of that disk between their read and their write.
//
// A trim (IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES) deallocates the whole
// blocks inside its ranges with dataset management commands.
//
// Windows errors of the NVMe status: LBA out of range -> ERROR_SECTOR_NOT_FOUND,
// write protected -> ERROR_WRITE_PROTECT, unrecovered read -> ERROR_CRC,
// write fault -> ERROR_WRITE_FAULT, namespace not ready -> ERROR_NOT_READY,
// aborted -> ERROR_OPERATION_ABORTED, invalid field or namespace ->
// ERROR_INVALID_PARAMETER, anything else -> ERROR_IO_DEVICE; no completion in
// time -> ERROR_SEM_TIMEOUT. The time-out is the machine's
// "vnvme_timeout_ms" (default 30000).

#ifndef TOLVA_SIM_VNVME_VD_DISK_H_
#define TOLVA_SIM_VNVME_VD_DISK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vnvme {

constexpr uint32_t kVdBlockBytes = 4096;

// Windows error (0 on success) of an NVMe status field.
uint32_t WindowsErrorOfNvmeStatus(uint16_t status);

// The disk's I/O, for the device object and the machine's control socket.
// Each returns the Windows error, 0 on success.
class VirtualDiskIo {
 public:
  virtual ~VirtualDiskIo() = default;
  virtual uint64_t SizeBytes() const = 0;
  virtual uint32_t Read(uint64_t offset, std::span<uint8_t> data) = 0;
  virtual uint32_t Write(uint64_t offset, std::span<const uint8_t> data) = 0;
  virtual uint32_t Flush() = 0;
};

// Makes virtual drive `key` (dg << 16 | vd) with its 392-byte record the
// device object of disk `instance_id`, number `disk_number`.
void AttachVirtualDisk(uint32_t key, const std::vector<uint8_t>& record,
                       const std::string& instance_id, uint32_t disk_number);
// The drive is gone: its disk fails new requests with ERROR_DEVICE_NOT_CONNECTED.
void DetachVirtualDisk(uint32_t key);
// The disk with that number that this process serves, or null.
std::shared_ptr<VirtualDiskIo> VirtualDiskByNumber(uint32_t disk_number);
// Numbers and sizes of the disks this process serves.
std::vector<std::pair<uint32_t, uint64_t>> VirtualDiskList();

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_VD_DISK_H_

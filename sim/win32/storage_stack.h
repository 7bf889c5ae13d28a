// The inbox storage stacks of the simulated Windows: disks (the disk class
// driver over the machine's disks), NVMe controllers on the inbox NVMe driver
// (its protocol-specific queries) and volumes. They answer the storage, disk
// and volume control requests from machine.json, byte for byte as Windows
// lays out its answers:
//
//   "disks": [{"device": <instance id>, "size_bytes", "product_id",
//              "vendor_id", "revision", "backing" (file in the folder),
//              "identifiers": [{"code_set", "type", "association", "hex"}],
//              "attributes" (DISK_ATTRIBUTE_* bits),
//              "performance": {"bytes_read", "bytes_written", "read_time",
//                "write_time", "idle_time", "read_count", "write_count",
//                "queue_depth", "split_count", "query_time", "manager"}}]
//              the counters IOCTL_DISK_PERFORMANCE answers (tests set them;
//              missing ones read 0, a missing "query_time" is the time now)
//   "volumes": [{"name": "\\?\Volume{GUID}\", "mount": "C:\",
//                "extents": [{"disk": N, "offset", "length"}]}]
//   "storage_steps": [{"step", "target"}]   what was done to disks and volumes:
//                lock, dismount, unlock, refresh, read-only, writable,
//                offline, online, deallocate, and (with "storage_record_io"
//                true) "read <bytes>@<offset>" / "write <bytes>@<offset>"
//
// A disk below an NVMe controller takes its size, identity and data from the
// controller's "nvme" entry; other disks from their "disks" entry.

#ifndef TOLVA_SIM_WIN32_STORAGE_STACK_H_
#define TOLVA_SIM_WIN32_STORAGE_STACK_H_

#include <string>

namespace sim::win32 {

// Makes the inbox stacks answer device opens (idempotent; file opens call it).
void InstallInboxStacks();

// Appends one entry to "storage_steps".
void RecordStorageStep(const std::string& step, const std::string& target);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_STORAGE_STACK_H_

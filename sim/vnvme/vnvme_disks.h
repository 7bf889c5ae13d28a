// The disks of the virtual NVMe controller: every registered virtual drive
// is presented to the simulated Windows as a disk under the controller (a
// "disk" device with the next free disk number and an active disk interface
// "\\?\scsi#disk&ven_tolva..."), so that its disk path appears and the
// machine's device watcher reports the interface's arrival. The disk answers
// the drive's length and identifies itself by the drive's NQN. Destroying the
// virtual drive takes the disk away again.

#ifndef TOLVA_SIM_VNVME_VNVME_DISKS_H_
#define TOLVA_SIM_VNVME_VNVME_DISKS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vnvme {

// Instance id of the disk of virtual drive `key` (dg << 16 | vd).
std::string VirtualDiskInstanceId(uint32_t key);

// `record` is the drive's 392-byte IOCTL_VD_CREATE record.
void PresentVirtualDisk(uint32_t key, const std::vector<uint8_t>& record);
void RemoveVirtualDisk(uint32_t key);

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_VNVME_DISKS_H_

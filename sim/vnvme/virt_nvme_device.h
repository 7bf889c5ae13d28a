// The virtual NVMe controller's device state and its request handlers.

#ifndef TOLVA_SIM_VNVME_VIRT_NVME_DEVICE_H_
#define TOLVA_SIM_VNVME_VIRT_NVME_DEVICE_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wdk/wdm.h"

namespace vnvme {

struct DeviceState {
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  bool registered = false;

  std::mutex mu;
  std::map<uint32_t, std::vector<uint8_t>> drive_groups;    // id -> 160-byte record
  std::map<uint32_t, std::vector<uint8_t>> virtual_drives;  // dg << 16 | vd -> 392-byte record
  std::set<int32_t> blk_ids;
  std::set<int32_t> fake_ids;
  std::map<std::string, uint32_t> pd_drive_groups;  // NQN -> drive group
  std::map<uint32_t, uint32_t> forwarding_groups;   // kernel drive id -> drive group
  std::array<uint32_t, 4> counters{};               // served, failed, drive groups, virtual drives
};

// One request: its payload and the caller's output buffer (the two may be
// the same system buffer, so a handler reads its payload before writing).
struct Call {
  uint32_t code;
  std::vector<uint8_t> payload;
  uint8_t* out;
  uint32_t out_size;
  uint32_t answered = 0;  // bytes of output written
};

NTSTATUS HandleRequest(DeviceState& s, Call& call);
// An internal I/O request (40-byte header) for a registered NVMe drive.
NTSTATUS ForwardInternalIo(const Call& call);
// A security send or receive (the engine's 16-byte record, a send's data
// inside it) for a registered NVMe drive; a receive answers the output room.
NTSTATUS ForwardSecurity(Call& call, bool send);
// A drive reset (`restart`, the adapter bound to `drive_group`) or a
// controller disable for a registered NVMe drive; other drives succeed.
NTSTATUS ForwardDriveControl(uint32_t kernel_id, bool restart, uint32_t drive_group);

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_VIRT_NVME_DEVICE_H_

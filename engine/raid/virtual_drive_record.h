// The 392-byte IOCTL_VD_CREATE record with which a virtual drive is
// registered, its queue parameters per RAID mode, and the NVMe identity
// numbers (EUI-64, NGUID) derived from the drive's hexadecimal serial.

#ifndef TOLVA_ENGINE_RAID_VIRTUAL_DRIVE_RECORD_H_
#define TOLVA_ENGINE_RAID_VIRTUAL_DRIVE_RECORD_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

// Largest transfer (`limit`) and its order (`shift`, 5 to 9) of a virtual
// drive, and the record's stripe word (RAID5/6: data members - 1).
struct VdTransfer {
  uint32_t limit = 0;
  uint8_t shift = 5;
  uint32_t stripe_word = 0;
};
VdTransfer vd_transfer(int32_t mode, uint32_t members, int32_t parity_count);

// The serial read as a hexadecimal number: leading white space, an optional
// 0x, then the hexadecimal digits at the start. None without digits or when
// the value does not fit in 64 bits.
std::optional<uint64_t> serial_value(std::string_view serial);
std::array<uint8_t, 8> make_eui64(uint64_t value);
std::array<uint8_t, 16> make_nguid(uint64_t value);

struct VirtualDriveRecordFields {
  uint64_t block_offset = 0;
  uint64_t block_num = 0;
  int32_t dg_id = 0;
  int32_t vd_id = 0;
  bool ready = false;  // group optimal, initialising or resynchronising
  VdTransfer transfer;
  std::string nqn;             // 1 to 222 characters
  std::string model;           // 1 to 40
  std::string serial;          // 1 to 20
  std::string fw_rev;          // 1 to 8
  uint64_t serial_number = 0;  // serial_value of `serial`
  bool not_raid0 = false;
  bool no_kmem_member = false;
};

std::array<uint8_t, 392> build_vd_create_record(const VirtualDriveRecordFields& fields);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_VIRTUAL_DRIVE_RECORD_H_

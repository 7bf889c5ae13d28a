/*
 * Turns a drive's configuration into the fixed-layout record that registers it, together with the
 * values derived for it. The transfer parameters come from the RAID mode and member count, the
 * identity numbers from the serial read as hexadecimal. The serial must be parsed first, because
 * the record builder takes the resulting number as given.
 */
#include "engine/raid/virtual_drive_record.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// Copying bytes allows unaligned offsets and keeps the host's byte order. Nothing checks the
// bounds: offset plus the value's size must stay within 392.
template <typename T>
void Put(std::array<uint8_t, 392>& record, size_t offset, T value) {
  std::memcpy(record.data() + offset, &value, sizeof(T));
}

// `text` in a field of `size` bytes filled with blanks, no NUL.
void PutPadded(std::array<uint8_t, 392>& record, size_t offset, size_t size,
               const std::string& text) {
  std::memset(record.data() + offset, ' ', size);
  std::memcpy(record.data() + offset, text.data(), std::min(text.size(), size));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

VdTransfer vd_transfer(int32_t mode, uint32_t members, int32_t parity_count) {
  VdTransfer t;
  if (mode == tvapi::DGM_RAID5 || mode == tvapi::DGM_RAID6) {
    int64_t d = static_cast<int64_t>(members) - parity_count;
    // Without a data member the defaults stand, and the divisions below never see a zero divisor.
    if (d < 1) return t;
    uint32_t limit = static_cast<uint32_t>(std::min<int64_t>(d * 124, 2048));
    // Rounds down to a multiple of 4 per data member. Four give 496, already a multiple of 16;
    // seventeen are capped at 2048 and become 2040, a multiple of 68.
    t.limit = limit / static_cast<uint32_t>(d * 4) * static_cast<uint32_t>(d * 4);
    if (t.limit >= 256) {
      uint32_t c = 128;
      // Raises the order while the doubled size still fits: a limit of 496 gives 6, one of 2040
      // gives 8.
      while (t.shift != 9) {
        ++t.shift;
        c *= 2;
        if (2 * c > t.limit) break;
      }
    }
    t.stripe_word = static_cast<uint32_t>(d - 1);
  } else if (mode == tvapi::DGM_RAID1) {
    t.limit = 128;
  } else {
    t.limit = std::min<uint32_t>(members * 128, 2048);
    // One step per halving of the member count: 4 members give limit 512 and order 7, 16 give 2048
    // and 9.
    for (uint32_t n = members; n >= 2 && t.shift < 9; n /= 2) ++t.shift;
  }
  return t;
}

std::optional<uint64_t> serial_value(std::string_view serial) {
  size_t i = 0;
  while (i < serial.size() && std::isspace(static_cast<unsigned char>(serial[i]))) ++i;
  // The prefix is skipped only when a digit follows it; "0xZ" is read as the single digit 0.
  if (i + 1 < serial.size() && serial[i] == '0' && (serial[i + 1] == 'x' || serial[i + 1] == 'X') &&
      i + 2 < serial.size() && HexDigit(serial[i + 2]) >= 0) {
    i += 2;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < serial.size() && HexDigit(serial[i]) >= 0; ++i, ++digits) {
    // Leading zeros do not count towards the limit, since only a set bit among the top four would
    // be shifted out.
    if (value >> 60) return std::nullopt;  // one more digit would not fit
    value = value << 4 | static_cast<uint64_t>(HexDigit(serial[i]));
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// Carries only the low 40 bits, most significant byte first. make_nguid() adds the upper 24, so
// values that differ only there share an EUI-64 but not an NGUID.
std::array<uint8_t, 8> make_eui64(uint64_t v) {
  return {0x65,
          0xA1,
          0xD3,
          static_cast<uint8_t>(v >> 32),
          static_cast<uint8_t>(v >> 24),
          static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

std::array<uint8_t, 16> make_nguid(uint64_t v) {
  std::array<uint8_t, 16> g{0x00,
                            0xAB,
                            0xCD,
                            0xEF,
                            0x00,
                            static_cast<uint8_t>(v >> 56),
                            static_cast<uint8_t>(v >> 48),
                            static_cast<uint8_t>(v >> 40)};
  std::array<uint8_t, 8> eui = make_eui64(v);
  std::copy(eui.begin(), eui.end(), g.begin() + 8);
  return g;
}

std::array<uint8_t, 392> build_vd_create_record(const VirtualDriveRecordFields& f) {
  // Zeroing supplies the NQN's terminator and the bytes that are not written below.
  std::array<uint8_t, 392> r{};
  Put<uint64_t>(r, 0, f.block_offset);
  Put<uint64_t>(r, 8, f.block_num);
  Put<int32_t>(r, 16, f.dg_id);
  Put<int32_t>(r, 20, f.vd_id);
  Put<uint32_t>(r, 24, f.ready ? 1 : 0);
  Put<uint32_t>(r, 28, f.transfer.limit);
  Put<uint32_t>(r, 32, f.transfer.stripe_word);
  // The NQN always ends with a NUL inside its 223 bytes.
  std::memcpy(r.data() + 68, f.nqn.data(), std::min<size_t>(f.nqn.size(), 222));
  // From here the fields adjoin without padding: 291 + 40 = 331, + 20 = 351, + 8 = 359. Changing
  // one width moves all that follow.
  PutPadded(r, 291, 40, f.model);
  PutPadded(r, 331, 20, f.serial);
  PutPadded(r, 351, 8, f.fw_rev);
  std::array<uint8_t, 16> nguid = make_nguid(f.serial_number);
  std::array<uint8_t, 8> eui = make_eui64(f.serial_number);
  std::memcpy(r.data() + 359, nguid.data(), nguid.size());
  std::memcpy(r.data() + 375, eui.data(), eui.size());
  r[383] = f.transfer.shift;
  r[384] = f.not_raid0 ? 1 : 0;
  r[385] = 0;
  r[386] = f.no_kmem_member ? 1 : 0;
  return r;
}

}  // namespace tolva

// Byte counts as texts: the size words the create commands read ("1.5G", "100Mi") and the
// decimal size text that the list and describe commands show ("3.8 TB").
#ifndef TOLVA_CTL_COMMON_SIZE_TEXT_H_
#define TOLVA_CTL_COMMON_SIZE_TEXT_H_

#include <cstdint>
#include <string>

#include "ctl/common/status.h"

namespace tolvactl {

// The units of the engine's counts: a drive group's space is in blocks, a drive's in sectors.
inline constexpr uint64_t kBlockBytes = 4096;
inline constexpr uint64_t kSectorBytes = 512;

// Digits with optional "." decimals and "," group separators, optional blanks, then an optional
// unit (b; k/kb, m/mb, ... e/eb in powers of 1000; ki/kib ... ei/eib in powers of 1024; any
// case). The bytes are cut to a whole number and must be below 2^64.
Status ParseSizeText(const std::string& text, uint64_t* bytes);

// Base-1000 units B, kB, MB, GB, TB, PB, EB: "9 B", "1.0 kB", "3.8 TB", "800 GB".
std::string DecimalSizeText(uint64_t bytes);
// The same in base-1024 units B, KiB, MiB, GiB, TiB, PiB, EiB: "3.5 TiB".
std::string BinarySizeText(uint64_t bytes);

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_SIZE_TEXT_H_

// Diagnostic messages: at the IHV-driver error level, kernel debug output
// gets the fixed prefix, then the formatted text, in two prints.

#ifndef TOLVA_KERNEL_TOLVANVME_MESSAGES_H_
#define TOLVA_KERNEL_TOLVANVME_MESSAGES_H_

#include "wdk/wdm.h"

namespace tolvanvme {

void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Pool tags, first character in the low byte.
constexpr ULONG Tag(const char (&t)[5]) {
  return static_cast<ULONG>(static_cast<uint8_t>(t[0])) |
         static_cast<ULONG>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<ULONG>(static_cast<uint8_t>(t[2])) << 16 |
         static_cast<ULONG>(static_cast<uint8_t>(t[3])) << 24;
}

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_MESSAGES_H_

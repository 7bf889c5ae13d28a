// Text form of the configuration identity (the pair uuid_low, uuid_high).
#ifndef TOLVA_COMMON_UUID_TEXT_H_
#define TOLVA_COMMON_UUID_TEXT_H_

#include <cstdint>
#include <string>

namespace tolva {

// The 16 bytes of `low` then `high`, each least significant byte first (the order in which
// the pair stands in the on-drive header), as lower-case hex grouped 8-4-4-4-12.
std::string ConfigUuidText(uint64_t low, uint64_t high);

}  // namespace tolva

#endif  // TOLVA_COMMON_UUID_TEXT_H_

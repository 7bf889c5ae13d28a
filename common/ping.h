// The Ping handshake: the engine answers the caller's seed combined with a mask that the
// engine and its clients share, so a client can tell the engine from another program.
#ifndef TOLVA_COMMON_PING_H_
#define TOLVA_COMMON_PING_H_

#include <cstdint>

namespace tolva {

inline constexpr uint32_t kPingMask = 0x7A3C5E91;

constexpr uint32_t PingAnswer(uint32_t seed) { return seed ^ kPingMask; }

}  // namespace tolva

#endif  // TOLVA_COMMON_PING_H_

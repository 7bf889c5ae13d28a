// The one-time host token that authorises setup from the browser: 16 letters, each picked
// uniformly by the operating system's generator from the 21 letters left without h, i, o, v
// and w. Only its bcrypt hash is ever stored.
#ifndef TOLVA_MGR_CMD_HOST_TOKEN_H_
#define TOLVA_MGR_CMD_HOST_TOKEN_H_

#include <cstdint>
#include <functional>
#include <string>

#include "mgr/internal/mgrconfig/mgr_config.h"

namespace tolvamgr::cmd {

inline constexpr char kHostTokenLetters[] = "abcdefgjklmnpqrstuxyz";
inline constexpr size_t kHostTokenLength = 16;

// `random_byte` gives one uniformly random byte. Bytes from 252 up are drawn again, so that
// every letter keeps the same chance (252 is the largest multiple of 21 that a byte holds).
std::string DrawHostToken(const std::function<uint8_t()>& random_byte);
// A token from the operating system's randomness.
std::string NewHostToken();

// Draws a token, stores its hash with SetHostToken and answers it. A hashing or storing
// failure writes its line to standard error and ends the process with code 1.
std::string GenerateAndStoreHostToken(mgrconfig::MGRConfig& conf);

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_HOST_TOKEN_H_

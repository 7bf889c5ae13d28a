/*
 * Makes a random token and hands its hash to the configuration. NewHostToken feeds DrawHostToken
 * from a pool of random bytes, and GenerateAndStoreHostToken returns the plain token only once the
 * hash is stored. A failed random read, hash or store ends the process.
 */
#include "mgr/cmd/host_token.h"

#include <openssl/rand.h>

#include <array>

#include "mgr/cmd/console.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/panic.h"

namespace tolvamgr::cmd {
namespace {

constexpr size_t kLetterCount = sizeof(kHostTokenLetters) - 1;
// The integer division runs first: 256 / 21 = 12 and 12 * 21 = 252, so each letter owns 12 byte
// values.
constexpr unsigned kAcceptBelow = 256 / kLetterCount * kLetterCount;

}  // namespace

std::string DrawHostToken(const std::function<uint8_t()>& random_byte) {
  std::string token;
  while (token.size() < kHostTokenLength) {
    uint8_t byte = random_byte();
    if (byte >= kAcceptBelow) continue;
    token.push_back(kHostTokenLetters[byte % kLetterCount]);
  }
  return token;
}

std::string NewHostToken() {
  std::array<uint8_t, 64> pool{};
  // Starting at the end marks the pool as used up, so the first call fills it before handing out a
  // byte.
  size_t next = pool.size();
  return DrawHostToken([&]() -> uint8_t {
    if (next == pool.size()) {
      if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
        FatalStderr("[Quorvex\u2122 Management Console] failed reading system randomness");
      }
      next = 0;
    }
    return pool[next++];
  });
}

std::string GenerateAndStoreHostToken(mgrconfig::MGRConfig& conf) {
  std::string token = NewHostToken();
  std::string hash;
  try {
    hash = common::EncryptPassword(token);
  } catch (const log::Panic& panic) {
    FatalStderr(std::string("[Quorvex\u2122 Management Console] failed calculating hash: ") +
                panic.what());
  }
  if (common::Error err = conf.SetHostToken(hash)) {
    FatalStderr("[Quorvex\u2122 Management Console] failed to save hash into MGRConfig: " +
                err.Message());
  }
  return token;
}

}  // namespace tolvamgr::cmd

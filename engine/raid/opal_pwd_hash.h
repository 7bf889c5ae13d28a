// The password hash of SED credentials: PBKDF2 with HMAC-SHA-1, which turns
// a credential text into the HostChallenge of a TCG session start.

#ifndef TOLVA_ENGINE_RAID_OPAL_PWD_HASH_H_
#define TOLVA_ENGINE_RAID_OPAL_PWD_HASH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolva {

// The derivation of a SED credential.
inline constexpr uint32_t kOpalPwdIterations = 75000;
inline constexpr size_t kOpalPwdSaltSize = 20;  // all zero
inline constexpr size_t kOpalPwdKeySize = 32;

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // Derives as many bytes as `output` holds (its size); a capacity of at
  // least 32 bytes is reserved first.
  virtual int DeriveKey(const std::vector<uint8_t>& password, uint32_t iterations,
                        const std::vector<uint8_t>& salt, std::vector<uint8_t>* output);
  // 0 on success, -1 on any failure. An iteration count of 0 fails; then an
  // output length of 0 succeeds without writing; then a missing output
  // fails. On failure the output is left as it was.
  virtual int DeriveKeyBuffer(const uint8_t* password, size_t password_length, uint32_t iterations,
                              const uint8_t* salt, size_t salt_length, uint8_t* output,
                              size_t output_length) = 0;
};

// The derivation on the system's cryptographic library.
class COpalPwdHash_Win32 : public COpalPwdHash {
 public:
  int DeriveKeyBuffer(const uint8_t* password, size_t password_length, uint32_t iterations,
                      const uint8_t* salt, size_t salt_length, uint8_t* output,
                      size_t output_length) override;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_OPAL_PWD_HASH_H_

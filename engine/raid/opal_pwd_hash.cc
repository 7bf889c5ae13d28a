/*
 * Derives a fixed-length key from a password and salt with PBKDF2. DeriveKey takes vectors and
 * passes their data and sizes to the virtual DeriveKeyBuffer, where the Win32 class checks the
 * arguments and calls OpenSSL.
 */
#include "engine/raid/opal_pwd_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace tolva {

int COpalPwdHash::DeriveKey(const std::vector<uint8_t>& password, uint32_t iterations,
                            const std::vector<uint8_t>& salt, std::vector<uint8_t>* output) {
  if (output == nullptr) return -1;
  if (output->capacity() < kOpalPwdKeySize) output->reserve(kOpalPwdKeySize);
  return DeriveKeyBuffer(password.data(), password.size(), iterations, salt.data(), salt.size(),
                         output->data(), output->size());
}

// HMAC hashes a key longer than the SHA-1 block before use, as the
// derivation requires.
int COpalPwdHash_Win32::DeriveKeyBuffer(const uint8_t* password, size_t password_length,
                                        uint32_t iterations, const uint8_t* salt,
                                        size_t salt_length, uint8_t* output, size_t output_length) {
  if (iterations == 0) return -1;
  if (output_length == 0) return 0;
  if (output == nullptr) return -1;
  if ((password == nullptr && password_length != 0) || (salt == nullptr && salt_length != 0))
    return -1;
  // OpenSSL takes these values as int, so a larger one would be changed by the casts below.
  if (password_length > INT_MAX || salt_length > INT_MAX || output_length > INT_MAX ||
      iterations > INT_MAX)
    return -1;
  // Derived into a work buffer so that a failure leaves no partial key.
  std::vector<uint8_t> derived(output_length);
  // Stands in for a null password or salt of length 0, so that the library gets a valid pointer.
  static const uint8_t kNothing = 0;
  int ok = PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password ? password : &kNothing),
                                  static_cast<int>(password_length), salt ? salt : &kNothing,
                                  static_cast<int>(salt_length), static_cast<int>(iterations),
                                  static_cast<int>(output_length), derived.data());
  if (ok == 1) std::copy(derived.begin(), derived.end(), output);
  // The work buffer held key bytes, so it is wiped on success and failure alike. OPENSSL_cleanse
  // is used because a plain fill just before the vector is freed could be optimized away.
  OPENSSL_cleanse(derived.data(), derived.size());
  return ok == 1 ? 0 : -1;
}

}  // namespace tolva

// Account password hashes (bcrypt, cost 10) and the reversible form of the stored SMTP
// password (AES in CFB mode with full 16-byte feedback, PKCS #7 padding, lower-case hex).
#ifndef TOLVA_MGR_INTERNAL_COMMON_PASSWORDS_H_
#define TOLVA_MGR_INTERNAL_COMMON_PASSWORDS_H_

#include <string>
#include <string_view>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

// bcrypt reads at most this many bytes of a password; longer ones are refused rather than
// silently cut, since two passwords sharing those bytes would match each other.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// The bcrypt hash of the password at cost 10. A password over 72 bytes, or a failure of the
// hashing itself, is a programming error of the caller: the panic "encrypt password fail".
std::string EncryptPassword(std::string_view password);
// Whether `password` matches the bcrypt `hash`.
bool ComparePassword(std::string_view hash, std::string_view password);

// The AES key (16, 24 or 32 bytes) and initialisation vector (16 bytes) of the SMTP password.
struct AESKeyPair {
  std::string key;
  std::string iv;
};
// The shipped pair: a test vector only. An installation uses its own pair from its key file.
AESKeyPair ShippedAESKeyPair();
// "<install>\conf\tolva_mgr_smtp.key": the installation's own pair.
std::string AESKeyFilePath();
// The pair EncryptPasswordWithAES and DecryptPasswordWithAES use: the one set here, or else
// the installation's key file, made on first use. When the file can neither be read nor
// made, the pair is unusable (the operations answer "") and the next use tries again.
void SetAESKeyPair(AESKeyPair pair);
AESKeyPair CurrentAESKeyPair();

// The pair kept in the key file at `path` (a Windows path): read when the file exists,
// otherwise made from random bytes and written there first (its folder made when missing). Two
// processes that race to make it end with the same pair.
Result<AESKeyPair> LoadOrCreateAESKeyFile(const std::string& path);

// The stored form: an empty password gives 32 hex digits. An unusable key gives "".
std::string EncryptPasswordWithAES(std::string_view password);
std::string EncryptPasswordWithAES(std::string_view password, const AESKeyPair& pair);
// The inverse. Hex digits of either case are read up to the first pair that is no hex; a text
// whose last decrypted byte is no pad of 1 to 16 within the decoded bytes gives "".
std::string DecryptPasswordWithAES(std::string_view stored);
std::string DecryptPasswordWithAES(std::string_view stored, const AESKeyPair& pair);

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_PASSWORDS_H_

/*
 * Hashes account passwords with bcrypt, and encrypts the mail password with AES so that it can be
 * read back. The AES functions without a pair argument take theirs from CurrentAESKeyPair, which
 * keeps one pair for the process behind key_mutex and loads it from the key file when none is set
 * yet. Text is padded, run through RunCipher and written as hex; decryption goes the same way
 * backwards. A stored text needs the pair that made it, whereas a bcrypt hash carries its own salt
 * and cost.
 */
#include "mgr/internal/common/passwords.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mgr/internal/common/hex.h"
#include "mgr/internal/common/key_file.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/panic.h"

namespace tolvamgr::common {

namespace {

// The cost is an exponent: 10 means 2^10 = 1024 rounds of key setup.
constexpr int kBcryptCost = 10;

std::mutex key_mutex;
// The caller must hold key_mutex for as long as it uses the returned reference.
std::optional<AESKeyPair>& KeyPairLocked() {
  static std::optional<AESKeyPair> pair;
  return pair;
}

// The key length picks the AES variant; any other length, such as the empty key of a failed load,
// gives null and makes RunCipher fail.
const EVP_CIPHER* CipherFor(const std::string& key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

// AES-CFB over `in`; an empty optional-like flag in `ok` when the cipher cannot be set up.
bool RunCipher(const AESKeyPair& pair, bool encrypt, const std::vector<unsigned char>& in,
               std::vector<unsigned char>& out) {
  const EVP_CIPHER* cipher = CipherFor(pair.key);
  if (cipher == nullptr || pair.iv.size() != 16) return false;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  const auto* key = reinterpret_cast<const unsigned char*>(pair.key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(pair.iv.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return false;
  }
  // CFB output is as long as its input; the extra 16 bytes are one block of headroom, cut off
  // again by the resize.
  out.assign(in.size() + 16, 0);
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    return false;
  }
  out.resize(static_cast<size_t>(n + tail));
  return true;
}

}  // namespace

std::string EncryptPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) log::RaisePanic("encrypt password fail");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof(salt)) == nullptr) {
    log::RaisePanic("encrypt password fail");
  }
  crypt_data data{};
  std::string text(password);
  const char* hash = crypt_rn(text.c_str(), salt, &data, sizeof(data));
  // crypt_rn can report failure as a text starting with '*', which must not be stored as a hash.
  if (hash == nullptr || hash[0] == '*') log::RaisePanic("encrypt password fail");
  return hash;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes || hash.empty()) return false;
  // crypt_rn stops at the first NUL, so the bytes behind one would not be compared.
  if (password.find('\0') != std::string_view::npos) return false;
  crypt_data data{};
  std::string text(password);
  std::string setting(hash);
  // The stored hash serves as the setting: its front holds the method, cost and salt, so the right
  // password yields the same text again.
  const char* computed = crypt_rn(text.c_str(), setting.c_str(), &data, sizeof(data));
  if (computed == nullptr || computed[0] == '*') return false;
  size_t length = std::strlen(computed);
  if (length != hash.size()) return false;
  // Constant time: how much of the hash matches must not show in the time taken.
  unsigned char differ = 0;
  for (size_t i = 0; i < length; ++i) differ |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  return differ == 0;
}

AESKeyPair ShippedAESKeyPair() {
  return {"qe%+=~;:!ZRNXKW_PDmivo4836j#@?wn", "T*&M$2^H57bk9F1!"};
}

void SetAESKeyPair(AESKeyPair pair) {
  std::lock_guard<std::mutex> lock(key_mutex);
  KeyPairLocked() = std::move(pair);
}

std::string AESKeyFilePath() {
  return std::string(InstallDir) + "\\conf\\tolva_mgr_smtp.key";
}

AESKeyPair CurrentAESKeyPair() {
  std::lock_guard<std::mutex> lock(key_mutex);
  // Holding the lock while loading keeps two threads from loading at once. A failure leaves the
  // cache empty, which is what makes the next call retry.
  if (!KeyPairLocked()) {
    auto [pair, err] = LoadOrCreateAESKeyFile(AESKeyFilePath());
    if (err) {
      log::Errorf("[Common] no key for the SMTP password: %v", err);
      return AESKeyPair{};
    }
    KeyPairLocked() = pair;
  }
  return *KeyPairLocked();
}

Result<AESKeyPair> LoadOrCreateAESKeyFile(const std::string& path) {
  // The file holds the key and the IV in hex, 64 + 32 digits on one line.
  auto read = [&]() -> Result<AESKeyPair> {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return {{}, NewError("open key file " + path + ": error " + std::to_string(GetLastError()))};
    }
    char buffer[128];
    DWORD n = 0;
    BOOL ok = ReadFile(file, buffer, sizeof(buffer), &n, nullptr);
    CloseHandle(file);
    // A failed read counts as no bytes and so ends as a damaged file. The 48 bytes expected are 32
    // of key followed by 16 of IV.
    std::vector<unsigned char> bytes = Unhex(std::string_view(buffer, ok ? n : 0));
    if (bytes.size() != 48) return {{}, NewError("key file " + path + " is damaged")};
    return {{std::string(bytes.begin(), bytes.begin() + 32),
             std::string(bytes.begin() + 32, bytes.end())},
            Error()};
  };
  // An existing file is only read, even when damaged: a new pair in its place would make the
  // stored passwords unreadable.
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return read();
  // The pair unlocks every stored SMTP password.
  if (Error err = CreateRandomKeyFile(path, 48, "key file")) return {{}, err};
  // The pair is taken from the file itself, so this call returns what later ones will read.
  return read();
}

std::string EncryptPasswordWithAES(std::string_view password, const AESKeyPair& pair) {
  std::vector<unsigned char> padded(password.begin(), password.end());
  // Three bytes get 13 bytes of value 13; a full 16 get another 16, so the last byte always tells
  // the pad length.
  size_t pad = 16 - password.size() % 16;
  padded.insert(padded.end(), pad, static_cast<unsigned char>(pad));
  std::vector<unsigned char> out;
  if (!RunCipher(pair, true, padded, out)) return "";
  return Hex(out.data(), out.size());
}

std::string DecryptPasswordWithAES(std::string_view stored, const AESKeyPair& pair) {
  std::vector<unsigned char> out;
  if (!RunCipher(pair, false, Unhex(stored), out) || out.empty()) return "";
  size_t pad = out.back();
  // The size test keeps the end iterator from moving before the beginning: one decoded byte
  // holding 2 is refused.
  if (pad < 1 || pad > 16 || pad > out.size()) return "";
  return std::string(out.begin(), out.end() - static_cast<std::ptrdiff_t>(pad));
}

std::string EncryptPasswordWithAES(std::string_view password) {
  return EncryptPasswordWithAES(password, CurrentAESKeyPair());
}

std::string DecryptPasswordWithAES(std::string_view stored) {
  return DecryptPasswordWithAES(stored, CurrentAESKeyPair());
}

}  // namespace tolvamgr::common

/*
 * Converts drive keys between clear text and a stored text: a fixed prefix, then a sealed blob in
 * base64. Platform calls seal and open the blob, and opening needs the same identifier as sealing.
 */
#include "engine/host/protected_sed_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "engine/platform/data_protection.h"

namespace tolva {
namespace {

// Windows' ERROR_INVALID_DATA: what the opening call answers for a bad blob.
constexpr uint32_t kInvalidData = 13;

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes: 4 bytes need 8. The encoder also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

// False for text that is not padded base64.
bool FromBase64(std::string_view text, std::string* bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  // EVP_DecodeBlock trims white space at the ends, which would upset the length arithmetic below,
  // so such text is refused first.
  for (char c : text) {
    bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/' || c == '=';
    if (!digit) return false;
  }
  bytes->assign(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes->data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // The decoder counts the padding as zero bytes.
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // Eight characters ending in "==" decode to 6 bytes, of which 4 are kept.
  bytes->resize(static_cast<size_t>(n) - padding);
  return true;
}

}  // namespace

void ForgetSedKey(std::string* key) {
  // Wiping comes before clear(), which sets the size to 0 and would leave nothing to wipe;
  // OPENSSL_cleanse is not optimised away as a plain memset may be.
  OPENSSL_cleanse(key->data(), key->size());
  key->clear();
}

bool IsProtectedForm(std::string_view stored) {
  return stored.starts_with(kProtectedForm);
}

uint32_t ProtectSedKey(std::string_view key, std::string_view identifier, std::string* stored) {
  std::string blob;
  if (uint32_t rc = protect_for_machine(key, identifier, &blob); rc != 0) return rc;
  *stored = std::string(kProtectedForm) + Base64(blob);
  return 0;
}

uint32_t UnprotectSedKey(std::string_view stored, std::string_view identifier, std::string* key) {
  std::string blob;
  if (!IsProtectedForm(stored) || !FromBase64(stored.substr(kProtectedForm.size()), &blob))
    return kInvalidData;
  return unprotect_for_machine(blob, identifier, key);
}

}  // namespace tolva

// CryptProtectData and CryptUnprotectData over the machine's secret (see
// dpapi.h).
//
// A blob: "TVDP", format 1, scope (0 user, 1 machine), the description's
// length (2 bytes, little endian) and its UTF-8 bytes, a 12-byte nonce, the
// ciphertext and the 16-byte GCM tag. Everything before the nonce and the
// optional entropy are the additional authenticated data.

#include <dpapi.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <windows.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/machine/file_lock.h"
#include "sim/machine/machine.h"
#include "sim/win32/error_map.h"
#include "sim/win32/text.h"

namespace {

constexpr char kMagic[4] = {'T', 'V', 'D', 'P'};
constexpr uint8_t kFormat = 1;
constexpr size_t kFixedHeader = sizeof(kMagic) + 2 + 2;  // magic, format, scope, length
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kSecretBytes = 32;
constexpr DWORD kKnownFlags = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE |
                              CRYPTPROTECT_CRED_SYNC | CRYPTPROTECT_AUDIT |
                              CRYPTPROTECT_NO_RECOVERY | CRYPTPROTECT_VERIFY_PROTECTION;

// The machine's secret; cleared from memory when it goes.
struct Secret {
  std::array<unsigned char, kSecretBytes> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::filesystem::path SecretPath() {
  return sim::Machine::Current().HostPath("dpapi.key");
}

// 0 and the secret's bytes, or errno. A file of another size is not a secret
// this machine made.
int ReadSecret(const std::filesystem::path& path, Secret* secret) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // One byte more than a secret shows a longer file.
  unsigned char buffer[kSecretBytes + 1];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  int err = got < 0 ? errno : 0;
  ::close(fd);
  if (err == 0 && got != static_cast<ssize_t>(kSecretBytes)) err = EILSEQ;
  if (err == 0) std::memcpy(secret->bytes.data(), buffer, kSecretBytes);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return err;
}

// Writes a new secret in one step (a reader finds the whole file or none),
// owner-only from its first byte.
int WriteSecret(const std::filesystem::path& path) {
  Secret secret;
  if (RAND_bytes(secret.bytes.data(), static_cast<int>(secret.bytes.size())) != 1) return EIO;
  std::filesystem::path draft = path;
  draft += ".new";
  int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ssize_t put = ::write(fd, secret.bytes.data(), secret.bytes.size());
  int err = put < 0 ? errno : (put == static_cast<ssize_t>(kSecretBytes) ? 0 : EIO);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(draft.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(draft.c_str());
  return err;
}

// The machine's secret, made on first use under the machine lock so that two
// processes starting at once agree on one. ERROR_SUCCESS or the error.
DWORD LoadSecret(Secret* secret) {
  const std::filesystem::path path = SecretPath();
  int err = ReadSecret(path, secret);
  if (err == ENOENT) {
    try {
      sim::FileLock lock(sim::Machine::Current().lock_file());
      err = ReadSecret(path, secret);
      if (err == ENOENT) {
        err = WriteSecret(path);
        if (err == 0) err = ReadSecret(path, secret);
      }
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (err == EILSEQ) return ERROR_FILE_CORRUPT;
  return sim::win32::WinErrorFromErrno(err);
}

std::string_view View(const DATA_BLOB* blob) {
  if (blob == nullptr || blob->cbData == 0) return {};
  return {reinterpret_cast<const char*>(blob->pbData), blob->cbData};
}

// Copies `bytes` into memory the caller releases with LocalFree.
bool HandOut(std::string_view bytes, DATA_BLOB* out) {
  auto* copy = static_cast<BYTE*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (copy == nullptr) return false;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  out->cbData = static_cast<DWORD>(bytes.size());
  out->pbData = copy;
  return true;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One AES-256-GCM pass over `in`; `tag` is written when sealing and checked
// when opening. False when the tag does not match (or OpenSSL fails).
bool RunGcm(bool seal, const Secret& secret, std::string_view nonce, std::string_view aad,
            std::string_view in, std::string* out, unsigned char* tag) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.bytes.data(), bytes(nonce),
                        seal ? 1 : 0) != 1)
    return false;
  int length = 0;
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &length, bytes(aad), static_cast<int>(aad.size())) != 1)
    return false;
  out->assign(in.size(), '\0');
  auto* target = reinterpret_cast<unsigned char*>(out->data());
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), target, &length, bytes(in), static_cast<int>(in.size())) != 1)
    return false;
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx.get(), target + in.size(), &length) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
}

struct ParsedBlob {
  std::string_view header;  // authenticated, up to the nonce
  std::string description;
  std::string_view nonce;
  std::string_view ciphertext;
  std::string_view tag;
};

std::optional<ParsedBlob> ParseBlob(std::string_view blob) {
  if (blob.size() < kFixedHeader + kNonceBytes + kTagBytes) return std::nullopt;
  if (std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (static_cast<uint8_t>(blob[4]) != kFormat || static_cast<uint8_t>(blob[5]) > 1)
    return std::nullopt;
  size_t described = static_cast<uint8_t>(blob[6]) | static_cast<size_t>(blob[7] & 0xFF) << 8;
  if (blob.size() < kFixedHeader + described + kNonceBytes + kTagBytes) return std::nullopt;
  ParsedBlob parsed;
  parsed.header = blob.substr(0, kFixedHeader + described);
  parsed.description = std::string(blob.substr(kFixedHeader, described));
  parsed.nonce = blob.substr(parsed.header.size(), kNonceBytes);
  size_t body = parsed.header.size() + kNonceBytes;
  parsed.ciphertext = blob.substr(body, blob.size() - body - kTagBytes);
  parsed.tag = blob.substr(blob.size() - kTagBytes);
  return parsed;
}

// Clears the bytes of a string that held data in the clear before it goes.
struct ClearText {
  std::string text;
  ~ClearText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                             PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* /*pPromptStruct*/,
                             DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || pvReserved != nullptr ||
      (pDataIn->cbData != 0 && pDataIn->pbData == nullptr))
    return sim::win32::Fail(ERROR_INVALID_PARAMETER);
  if ((dwFlags & ~kKnownFlags) != 0) return sim::win32::Fail(ERROR_INVALID_FLAGS);
  if (auto fault = sim::Machine::Current().TakeFault("CryptProtectData", {}))
    return sim::win32::Fail(fault->error);
  const std::string description = sim::win32::Narrow(szDataDescr);
  if (description.size() > 0xFFFF) return sim::win32::Fail(ERROR_INVALID_PARAMETER);
  Secret secret;
  if (DWORD rc = LoadSecret(&secret); rc != ERROR_SUCCESS) return sim::win32::Fail(rc);

  std::string blob(kMagic, sizeof kMagic);
  blob.push_back(static_cast<char>(kFormat));
  blob.push_back((dwFlags & CRYPTPROTECT_LOCAL_MACHINE) != 0 ? 1 : 0);
  blob.push_back(static_cast<char>(description.size() & 0xFF));
  blob.push_back(static_cast<char>(description.size() >> 8));
  blob += description;
  const std::string aad = blob + std::string(View(pOptionalEntropy));
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return sim::win32::Fail(ERROR_GEN_FAILURE);
  const std::string_view nonce_text(reinterpret_cast<const char*>(nonce), sizeof nonce);
  std::string ciphertext;
  unsigned char tag[kTagBytes];
  if (!RunGcm(true, secret, nonce_text, aad, View(pDataIn), &ciphertext, tag))
    return sim::win32::Fail(ERROR_GEN_FAILURE);
  blob += nonce_text;
  blob += ciphertext;
  blob.append(reinterpret_cast<const char*>(tag), sizeof tag);
  if (!HandOut(blob, pDataOut)) return sim::win32::Fail(ERROR_NOT_ENOUGH_MEMORY);
  return TRUE;
}

BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                               DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                               CRYPTPROTECT_PROMPTSTRUCT* /*pPromptStruct*/, DWORD dwFlags,
                               DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || pvReserved != nullptr ||
      (pDataIn->cbData != 0 && pDataIn->pbData == nullptr))
    return sim::win32::Fail(ERROR_INVALID_PARAMETER);
  if ((dwFlags & ~kKnownFlags) != 0) return sim::win32::Fail(ERROR_INVALID_FLAGS);
  if (auto fault = sim::Machine::Current().TakeFault("CryptUnprotectData", {}))
    return sim::win32::Fail(fault->error);
  std::optional<ParsedBlob> parsed = ParseBlob(View(pDataIn));
  if (!parsed) return sim::win32::Fail(ERROR_INVALID_DATA);
  Secret secret;
  if (DWORD rc = LoadSecret(&secret); rc != ERROR_SUCCESS) return sim::win32::Fail(rc);

  const std::string aad = std::string(parsed->header) + std::string(View(pOptionalEntropy));
  unsigned char tag[kTagBytes];
  std::memcpy(tag, parsed->tag.data(), sizeof tag);
  ClearText clear;
  // Another machine's secret, a changed byte or other entropy: the tag differs.
  if (!RunGcm(false, secret, parsed->nonce, aad, parsed->ciphertext, &clear.text, tag))
    return sim::win32::Fail(ERROR_INVALID_DATA);

  if (ppszDataDescr != nullptr) {
    const std::wstring wide = sim::win32::Widen(parsed->description);
    auto* text = static_cast<LPWSTR>(std::malloc((wide.size() + 1) * sizeof(WCHAR)));
    if (text == nullptr) return sim::win32::Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(text, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *ppszDataDescr = text;
  }
  if (!HandOut(clear.text, pDataOut)) {
    if (ppszDataDescr != nullptr) {
      std::free(*ppszDataDescr);
      *ppszDataDescr = nullptr;
    }
    return sim::win32::Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return TRUE;
}

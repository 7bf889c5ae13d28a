#include "mgr/api/common/auth/signing_keys.h"

#include <openssl/rand.h>
#include <windows.h>

#include <vector>

#include "mgr/internal/common/records.h"
#include "mgr/internal/common/win_files.h"

namespace tolvamgr::api::auth {

namespace {

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

common::Result<std::string> ReadSecret(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {{},
            common::NewError("open token key file " + path + ": error " +
                             std::to_string(GetLastError()))};
  }
  char buffer[2 * kTokenSecretBytes + 8];
  DWORD n = 0;
  BOOL ok = ReadFile(file, buffer, sizeof(buffer), &n, nullptr);
  CloseHandle(file);
  std::string text(buffer, ok ? n : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string secret;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = Nibble(text[i]);
    int lo = Nibble(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    secret.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (text.size() != 2 * kTokenSecretBytes || secret.size() != kTokenSecretBytes) {
    return {{}, common::NewError("token key file " + path + " is damaged")};
  }
  return {secret, common::Error()};
}

}  // namespace

std::string_view KeyPrefix(TokenKind kind) {
  switch (kind) {
    case TokenKind::kAccess:
      return "tolva.acs";
    case TokenKind::kRefresh:
      return "tolva.rfrsh";
    case TokenKind::kAdmin:
      return "tolva.admin.tkn";
  }
  return "";
}

std::string SigningKey(TokenKind kind, std::string_view uuid, std::string_view secret) {
  std::string key(KeyPrefix(kind));
  key.append(uuid);
  key.append(secret);
  return key;
}

std::string TokenSecretPath() {
  return std::string(common::InstallDir) + "\\conf\\tolva_mgr_token.key";
}

common::Result<std::string> LoadOrCreateTokenSecret(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return ReadSecret(path);
  common::ServiceOnlyAccess access;
  size_t slash = path.find_last_of('\\');
  if (slash != std::string::npos) common::CreateFolders(path.substr(0, slash), access.get());
  unsigned char fresh[kTokenSecretBytes];
  if (RAND_bytes(fresh, sizeof(fresh)) != 1) {
    return {{}, common::NewError("no random bytes for the token key file")};
  }
  std::string text = Hex(fresh, sizeof(fresh)) + "\n";
  // Written under a temporary name and moved into place without replacing: the first process
  // to finish wins, and every other one reads its secret.
  std::string temporary = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, access.get(), CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {{},
            common::NewError("create token key file " + path + ": error " +
                             std::to_string(GetLastError()))};
  }
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok || written != text.size()) {
    DeleteFileA(temporary.c_str());
    return {{}, common::NewError("write token key file " + path)};
  }
  MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
  DeleteFileA(temporary.c_str());
  return ReadSecret(path);
}

}  // namespace tolvamgr::api::auth

/*
 * Builds the keys that tokens are signed with and keeps the secret that goes into them.
 * LoadOrCreateTokenSecret makes the key file when it is absent and then reads it back through
 * ReadSecret, so a new secret passes the same checks as an old one. SigningKey puts that secret
 * behind the kind's prefix and the uuid.
 */
#include "mgr/api/common/auth/signing_keys.h"

#include <windows.h>

#include <vector>

#include "mgr/internal/common/hex.h"
#include "mgr/internal/common/key_file.h"
#include "mgr/internal/common/records.h"

namespace tolvamgr::api::auth {

namespace {

common::Result<std::string> ReadSecret(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {{},
            common::NewError("open token key file " + path + ": error " +
                             std::to_string(GetLastError()))};
  }
  // Room for the 64 hex digits and 8 bytes more, so a line end fits and extra digits show up in
  // the size check.
  char buffer[2 * kTokenSecretBytes + 8];
  DWORD n = 0;
  BOOL ok = ReadFile(file, buffer, sizeof(buffer), &n, nullptr);
  CloseHandle(file);
  // A failed read leaves the text empty, which the size check then reports as damage.
  std::string text(buffer, ok ? n : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::vector<unsigned char> bytes = common::Unhex(text);
  std::string secret(bytes.begin(), bytes.end());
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
  // The secret signs every token the service hands out.
  if (common::Error err = common::CreateRandomKeyFile(path, kTokenSecretBytes, "token key file")) {
    return {{}, err};
  }
  // Reading the file back, instead of keeping the bytes just made, gives the caller the secret
  // that really stands on disk.
  return ReadSecret(path);
}

}  // namespace tolvamgr::api::auth

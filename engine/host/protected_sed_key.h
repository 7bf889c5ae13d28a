// The stored form of self-encrypting-drive keys: sealed with the machine's
// data-protection secret, bound to the drive's identifier, and written as
// kProtectedForm followed by the sealed bytes in base64 (the key map's
// strings must stay valid UTF-8). Only this machine opens such a key; a copy
// of the configuration taken to another machine keeps the text but cannot
// give the key.

#ifndef TOLVA_ENGINE_HOST_PROTECTED_SED_KEY_H_
#define TOLVA_ENGINE_HOST_PROTECTED_SED_KEY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tolva {

inline constexpr std::string_view kProtectedForm =
    "\x7f"
    "dpapi:";

// True when `stored` starts as the protected form does (its contents may
// still fail to open).
bool IsProtectedForm(std::string_view stored);

// Key text -> stored text. 0, or the Windows error of the sealing call.
uint32_t ProtectSedKey(std::string_view key, std::string_view identifier, std::string* stored);

// Overwrites a key text in memory and empties it: a key in the clear (or in
// the older mixed form, which is as good) is wiped before its string goes.
void ForgetSedKey(std::string* key);

// Stored text -> key text. 0, or a Windows error: ERROR_INVALID_DATA for
// text that is not the protected form, a blob of another machine or another
// drive, or a changed one.
uint32_t UnprotectSedKey(std::string_view stored, std::string_view identifier, std::string* key);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_PROTECTED_SED_KEY_H_

#include "engine/platform/data_protection.h"

#include <wincrypt.h>
#include <windows.h>

namespace tolva {
namespace {

// The calls take their input blobs by non-const pointer but do not write them.
DATA_BLOB BlobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Zeros that the compiler cannot drop as dead stores.
void Wipe(BYTE* bytes, DWORD length) {
  volatile BYTE* target = bytes;
  for (DWORD i = 0; i < length; ++i) target[i] = 0;
}

// Moves an output blob into `out` and releases it; the bytes it held are
// cleared first, as they may be a secret in the clear.
void TakeOutput(DATA_BLOB* blob, std::string* out) {
  out->assign(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
  if (blob->pbData != nullptr) Wipe(blob->pbData, blob->cbData);
  LocalFree(blob->pbData);
}

}  // namespace

uint32_t protect_for_machine(std::string_view clear, std::string_view context, std::string* blob) {
  DATA_BLOB in = BlobOf(clear);
  DATA_BLOB entropy = BlobOf(context);
  DATA_BLOB out{};
  // No user is signed in to a service: the machine's scope, and never a prompt.
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
    return GetLastError();
  TakeOutput(&out, blob);
  return 0;
}

uint32_t unprotect_for_machine(std::string_view blob, std::string_view context,
                               std::string* clear) {
  DATA_BLOB in = BlobOf(blob);
  DATA_BLOB entropy = BlobOf(context);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    return GetLastError();
  TakeOutput(&out, clear);
  return 0;
}

}  // namespace tolva

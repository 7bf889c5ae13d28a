// String security descriptors: kept as their text, read back at creation.

#include "sim/win32/security.h"

#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/win32/error_map.h"
#include "sim/win32/text.h"

namespace sim::win32 {
namespace {

// Marks a block as made by the conversion below. It has no terminator, so it is compared by length
// with memcmp.
constexpr char kMagic[8] = {'T', 'V', 'S', 'D', 'S', 'D', 'L', '1'};

// Header and text share one allocation; sddl is declared with one character but runs on to the end
// of the block.
struct Descriptor {
  char magic[8];
  char sddl[1];  // the text, NUL-terminated, follows
};

// Returns a pointer into the descriptor, valid until it is freed. Null, or a block without the
// magic, gives null; a non-null pointer must have at least eight readable bytes.
const char* TextOf(const void* descriptor) {
  const auto* d = static_cast<const Descriptor*>(descriptor);
  if (d == nullptr || std::memcmp(d->magic, kMagic, sizeof kMagic) != 0) return nullptr;
  return d->sddl;
}

// The SDDL abbreviations for LocalSystem, the built-in administrators, owner rights and creator
// owner. The match is exact, so a SID spelled out as S-1-... does not count.
bool IsOwnerSid(std::string_view sid) {
  return sid == "SY" || sid == "BA" || sid == "OW" || sid == "CO";
}

}  // namespace

bool GrantsOwnersOnly(std::string_view sddl) {
  size_t dacl = sddl.find("D:");
  if (dacl == std::string_view::npos) return false;  // no DACL: everyone has access
  std::string_view aces = sddl.substr(dacl + 2);
  // Without a SACL, find gives npos and substr keeps the whole rest.
  aces = aces.substr(0, aces.find("S:"));  // the SACL, if any, follows
  // Stays false when no allow entry is found, so an empty DACL such as "D:" returns false.
  bool any = false;
  for (size_t open = aces.find('('); open != std::string_view::npos;
       open = aces.find('(', open + 1)) {
    size_t close = aces.find(')', open);
    if (close == std::string_view::npos) return false;
    std::string_view ace = aces.substr(open + 1, close - open - 1);
    if (ace.rfind("A;", 0) != 0) continue;  // deny entries only narrow access
    // The trustee is the last field: "A;OICI;GA;;;SY" yields "SY".
    std::string_view sid = ace.substr(ace.find_last_of(';') + 1);
    if (!IsOwnerSid(sid)) return false;
    any = true;
  }
  return any;
}

// A null sa, a descriptor without the magic and a DACL that admits others end alike in `fallback`;
// the stricter bits need a positive match.
mode_t CreationMode(const SECURITY_ATTRIBUTES* sa, bool directory, mode_t fallback) {
  if (sa == nullptr) return fallback;
  const char* text = TextOf(sa->lpSecurityDescriptor);
  if (text == nullptr || !GrantsOwnersOnly(text)) return fallback;
  return directory ? 0700 : 0600;
}

}  // namespace sim::win32

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
  if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr)
    return sim::win32::Fail(ERROR_INVALID_PARAMETER);
  if (StringSDRevision != SDDL_REVISION_1) return sim::win32::Fail(ERROR_UNKNOWN_REVISION);
  size_t length = std::strlen(StringSecurityDescriptor);
  // Magic, text and terminator: "D:" takes 8 + 2 + 1 = 11 bytes.
  size_t size = sizeof(sim::win32::kMagic) + length + 1;
  // Allocated with malloc because LocalFree below releases it with free; change both together.
  auto* d = static_cast<sim::win32::Descriptor*>(std::malloc(size));
  if (d == nullptr) return sim::win32::Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(d->magic, sim::win32::kMagic, sizeof sim::win32::kMagic);
  std::memcpy(d->sddl, StringSecurityDescriptor, length + 1);
  *SecurityDescriptor = d;
  if (SecurityDescriptorSize != nullptr) *SecurityDescriptorSize = static_cast<ULONG>(size);
  return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
  if (StringSecurityDescriptor == nullptr) return sim::win32::Fail(ERROR_INVALID_PARAMETER);
  // The narrowed string may die on return, since the call below copies the text. That call also
  // checks the remaining arguments.
  std::string narrow = sim::win32::Narrow(StringSecurityDescriptor);
  return ConvertStringSecurityDescriptorToSecurityDescriptorA(
      narrow.c_str(), StringSDRevision, SecurityDescriptor, SecurityDescriptorSize);
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

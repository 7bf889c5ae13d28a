// SDDL descriptors, kept as far as the simulated file system uses them.

#include "sim/win32/security_descriptor.h"

#include <sddl.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "sim/win32/text.h"

namespace sim::win32 {
namespace {

constexpr uint32_t kDescriptorMagic = 0x53444454;  // "TDDS"

// The verdict is worked out once at conversion and stored; the SDDL text itself is not kept.
struct Descriptor {
  uint32_t magic;
  bool owner_only;
};

// "D:P(A;;FA;;;OW)(A;;FA;;;CO)": a protected DACL whose every allowed entry is for the owner.
bool IsOwnerOnly(const std::string& sddl) {
  size_t dacl = sddl.find("D:");
  // The P flag must directly follow "D:", so "D:(A;;FA;;;OW)" is refused. For a bare "D:" the
  // comparison sees an empty string and fails too.
  if (dacl == std::string::npos || sddl.compare(dacl + 2, 1, "P") != 0) return false;
  bool any = false;
  for (size_t open = sddl.find('(', dacl); open != std::string::npos;
       open = sddl.find('(', open + 1)) {
    size_t close = sddl.find(')', open);
    if (close == std::string::npos) return false;
    std::string ace = sddl.substr(open + 1, close - open - 1);
    // Entries of other types are passed over, audit entries among them: "AU;" does not begin with
    // "A;".
    if (ace.rfind("A;", 0) != 0) continue;
    std::string trustee = ace.substr(ace.rfind(';') + 1);
    if (trustee != "OW" && trustee != "CO") return false;
    any = true;
  }
  // False when no allow entry was seen, so "D:P" alone is not owner-only.
  return any;
}

}  // namespace

mode_t CreationMode(const void* descriptor) {
  const auto* d = static_cast<const Descriptor*>(descriptor);
  // The magic is read through the pointer, so a non-null descriptor must have at least four
  // readable bytes. Null or a different magic gives the default bits.
  if (d == nullptr || d->magic != kDescriptorMagic) return 0644;
  return d->owner_only ? 0600 : 0644;
}

}  // namespace sim::win32

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          LPVOID* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
  // A wrong revision is reported with the same error as a null argument, and the output pointer is
  // left untouched.
  if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr ||
      StringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* d = new sim::win32::Descriptor{
      sim::win32::kDescriptorMagic,
      sim::win32::IsOwnerOnly(sim::win32::Narrow(StringSecurityDescriptor))};
  *SecurityDescriptor = d;
  // The size of this small struct, whatever the length of the text.
  if (SecurityDescriptorSize) *SecurityDescriptorSize = sizeof *d;
  return TRUE;
}

HLOCAL LocalFree(HLOCAL hMem) {
  auto* d = static_cast<sim::win32::Descriptor*>(hMem);
  // delete pairs with the new in the conversion above; null is accepted and does nothing.
  if (d != nullptr && d->magic == sim::win32::kDescriptorMagic) delete d;
  return nullptr;
}

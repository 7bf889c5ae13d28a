// Security descriptors written in the security descriptor definition language.
//
// The simulated file system keeps POSIX permission bits: a new file is
// created owner-only (0600) when its descriptor's DACL is protected ("D:P")
// and every access-allowed entry names the owner ("OW" or "CO"); otherwise
// it gets the default bits (0644). No other part of a descriptor is kept.

#ifndef TOLVA_SIM_WIN32_SDDL_H_
#define TOLVA_SIM_WIN32_SDDL_H_

#include "minwinbase.h"
#include "minwindef.h"

#define SDDL_REVISION_1 1

// *SecurityDescriptor is freed with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          LPVOID* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);

HLOCAL LocalFree(HLOCAL hMem);

#endif  // TOLVA_SIM_WIN32_SDDL_H_

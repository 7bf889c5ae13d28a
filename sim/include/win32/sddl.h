// Security descriptors from their string form. The simulated machine keeps a
// descriptor's DACL as it was given and maps it onto the host's permission
// bits when a file or folder is created with it: a DACL that grants access
// only to LocalSystem ("SY"), the administrators ("BA"), the owner ("OW") or
// the creator owner ("CO") makes the new file or folder accessible to the
// host's owner alone (0600 or 0700); any other DACL, or none, leaves the
// defaults. Free a descriptor with LocalFree.

#ifndef TOLVA_SIM_WIN32_SDDL_H_
#define TOLVA_SIM_WIN32_SDDL_H_

#include "minwindef.h"

typedef void* PSECURITY_DESCRIPTOR;

#define SDDL_REVISION_1 1

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
HLOCAL LocalFree(HLOCAL hMem);

#endif  // TOLVA_SIM_WIN32_SDDL_H_

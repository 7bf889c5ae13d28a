// Data protection: CryptProtectData seals bytes with a secret of the machine
// (CRYPTPROTECT_LOCAL_MACHINE) or of the user, and CryptUnprotectData opens
// what it sealed. Both return TRUE, or FALSE with the reason in GetLastError:
// ERROR_INVALID_PARAMETER for a missing blob, ERROR_INVALID_FLAGS for flags
// the call does not know, ERROR_INVALID_DATA for a blob that was changed,
// made with other optional entropy, or made on another machine. The output
// blob's pbData (and the description CryptUnprotectData hands back) is
// released with LocalFree.
//
// The simulated machine keeps its secret in <machine folder>/dpapi.key (32
// random bytes, made on first use and readable by the host's owner alone),
// outside the C: drive, so no path a Windows program names reaches it. A blob
// is authenticated encryption with AES-256-GCM under a key drawn from that
// secret, a random nonce per blob; its header (scope and description) and the
// optional entropy are authenticated with it. The machine has one user: a
// blob of either scope opens on the machine that made it and nowhere else.

#ifndef TOLVA_SIM_WIN32_DPAPI_H_
#define TOLVA_SIM_WIN32_DPAPI_H_

#include "minwindef.h"
#include "winnt.h"

#ifndef TOLVA_SIM_WIN32_CRYPTOAPI_BLOB_DEFINED
#define TOLVA_SIM_WIN32_CRYPTOAPI_BLOB_DEFINED
typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, DATA_BLOB,
    *PDATA_BLOB;
#endif

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
#define CRYPTPROTECT_CRED_SYNC 0x8
#define CRYPTPROTECT_AUDIT 0x10
#define CRYPTPROTECT_NO_RECOVERY 0x20
#define CRYPTPROTECT_VERIFY_PROTECTION 0x40

// Releases memory the platform handed out (the output blobs above).
HLOCAL LocalFree(HLOCAL hMem);

BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                             PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct,
                             DWORD dwFlags, DATA_BLOB* pDataOut);
BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                               DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                               CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                               DATA_BLOB* pDataOut);

#endif  // TOLVA_SIM_WIN32_DPAPI_H_
